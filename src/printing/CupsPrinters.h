#pragma once
// The CUPS side of printing: finding a queue by name and handing it a finished document. The
// server is the one the CUPS client library chooses (CUPS_SERVER, client.conf, the local socket).
//
//   auto dest = FindCupsDestination("recibo");             // case-insensitive
//   if (dest) SubmitCupsJob(dest->name, "Cupom Fiscal", "application/pdf", pdf, {});
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct TCupsDestination {
  std::string name;  // as CUPS spells it
  int dpi = 0;       // default resolution of the queue; 0 when it does not say
  int pageWidthHundredthsMm = 0;  // default media width; 0 when it does not say
  // Where the print head cannot reach on the default media, in hundredths of a millimetre.
  int leftMarginHundredthsMm = 0;
  int rightMarginHundredthsMm = 0;
  int topMarginHundredthsMm = 0;
  int bottomMarginHundredthsMm = 0;
};

// The first destination whose name equals `name` ignoring the case of ASCII letters.
std::optional<TCupsDestination> FindCupsDestination(const std::string& name);

// Refused by CUPS because of the job options (an attribute or value it does not support).
class ECupsOptionsRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TCupsOptions = std::vector<std::pair<std::string, std::string>>;

// The "media" value naming paper of exactly this size (a self-describing custom size).
std::string CustomMediaName(int widthHundredthsMm, int lengthHundredthsMm);

// Creates a job on `destination`, sends `data` as one document of MIME type `format` and closes
// it; returns the job id. Throws ECupsOptionsRefused or std::runtime_error with CUPS's reason.
int SubmitCupsJob(const std::string& destination, const std::string& title, const std::string& format,
                  const std::string& data, const TCupsOptions& options);
