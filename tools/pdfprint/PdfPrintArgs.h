#pragma once
// The command line of pdfprint, which stands in for SumatraPDF in the program folder and takes
// the same command line the print queue gives SumatraPDF:
//
//   pdfprint -print-to "recibo" [-print-settings "noscale"] -silent -exit-when-done
//            -data-dir "/tmp/SumatraPDF_..." "/opt/kelvra/123_Temp.pdf"
//
// Exit codes: 0 printed, 3 print settings refused, 1 any other failure.
//
// It also draws a receipt layout ("gdi" document) into a PNG exactly as the print queue would
// print it, without printing, so that receipts can be designed where no receipt printer is:
//
//   pdfprint -preview receipt.xml receipt.png [-print-to "recibo" | -paper-mm 58 -dpi 203]
//
// The paper is the named CUPS queue's (width, resolution, printable area), else -paper-mm and
// -dpi (80 mm and 203 dpi when not given). Exit codes: 0 drawn, 1 failure.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

constexpr int kExitPrinted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitSettingsRefused = 3;

struct TPdfPrintArgs {
  std::string printer;
  std::string printSettings;
  bool hasPrintSettings = false;
  bool silent = false;
  bool exitWhenDone = false;
  std::string dataDir;
  std::string file;
  // -preview LAYOUT OUT.png
  std::string previewLayout;
  std::string previewPng;
  int paperMm = 0;  // 0: the default
  int dpi = 0;      // 0: the default
  bool Preview() const { return !previewLayout.empty(); }
};

class EPdfPrintUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EPrintSettingsRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws EPdfPrintUsage for an unknown option, an option without its value, no file or more
// than one, or no -print-to; with -preview, -print-to is optional, no PDF file is taken, and
// -paper-mm and -dpi must be positive integers.
TPdfPrintArgs ParsePdfPrintArgs(const std::vector<std::string>& args);

// The CUPS job options for SumatraPDF's comma-separated print settings: "noscale", "fit",
// "shrink", "portrait", "landscape" and copies as "<n>x". Throws EPrintSettingsRefused for
// anything else.
std::vector<std::pair<std::string, std::string>> PrintSettingsToCupsOptions(const std::string& settings);
