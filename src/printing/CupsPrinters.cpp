/*
 * Finds a CUPS queue by name and sends it a finished document. TDests lists the destinations for
 * the length of one call. ReadDefaults fills the queue's default resolution, media width and
 * margins into TCupsDestination. SubmitCupsJob runs the CUPS calls in a fixed order: create the
 * job, start the document, write the data, finish the document. Once the job exists, a failure to
 * start or write the document cancels it. Each error message ends with cupsLastErrorString when
 * that string is not empty.
 */
#include "printing/CupsPrinters.h"

#include <cups/cups.h>
#include <strings.h>

#include <algorithm>

namespace {

// cups_dest_t array owned for the scope.
class TDests {
 public:
  // cupsGetDests2 returns the count, and the destructor frees exactly that many entries. Copying
  // is deleted so that the array is freed only once.
  TDests() { fCount = cupsGetDests2(CUPS_HTTP_DEFAULT, &fDests); }
  ~TDests() { cupsFreeDests(fCount, fDests); }
  TDests(const TDests&) = delete;
  TDests& operator=(const TDests&) = delete;
  int Count() const { return fCount; }
  cups_dest_t* At(int i) const { return &fDests[i]; }

 private:
  cups_dest_t* fDests = nullptr;
  int fCount = 0;
};

void ReadDefaults(cups_dest_t* dest, TCupsDestination& out) {
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  if (!info) return;
  if (ipp_attribute_t* res = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution")) {
    int yres = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    const int xres = ippGetResolution(res, 0, &yres, &units);
    // The vertical resolution is preferred, and the horizontal one is used when it is missing.
    // Dots per centimetre become dots per inch, rounded: 118 gives 118 * 2.54 + 0.5 = 300.22, so
    // 300. A result of zero leaves dpi at 0.
    int dpi = yres > 0 ? yres : xres;
    if (units == IPP_RES_PER_CM) dpi = static_cast<int>(dpi * 2.54 + 0.5);
    if (dpi > 0) out.dpi = dpi;
  }
  cups_size_t size{};
  // The values are in hundredths of a millimetre. A zero width leaves every field at 0, and
  // negative margins are raised to 0.
  if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size) && size.width > 0) {
    out.pageWidthHundredthsMm = size.width;
    out.leftMarginHundredthsMm = std::max(0, size.left);
    out.rightMarginHundredthsMm = std::max(0, size.right);
    out.topMarginHundredthsMm = std::max(0, size.top);
    out.bottomMarginHundredthsMm = std::max(0, size.bottom);
  }
  cupsFreeDestInfo(info);
}

std::string LastCupsError(const std::string& what) {
  const char* reason = cupsLastErrorString();
  // ": reason" is added only when CUPS has a non-empty reason.
  return what + (reason && *reason ? std::string(": ") + reason : std::string());
}

}  // namespace

std::optional<TCupsDestination> FindCupsDestination(const std::string& name) {
  TDests dests;
  for (int i = 0; i < dests.Count(); ++i) {
    cups_dest_t* d = dests.At(i);
    // strcasecmp ignores ASCII case, so "RECIBO" matches a queue named "recibo". The queue's own
    // spelling is what gets stored.
    if (strcasecmp(d->name, name.c_str()) != 0) continue;
    TCupsDestination found;
    found.name = d->name;
    ReadDefaults(d, found);
    return found;
  }
  return std::nullopt;
}

std::string CustomMediaName(int widthHundredthsMm, int lengthHundredthsMm) {
  char name[128];
  // Builds a PWG self-describing name with the "custom" class from the two sizes. A failure is
  // reported as an invalid paper size.
  if (!pwgFormatSizeName(name, sizeof name, "custom", nullptr, widthHundredthsMm, lengthHundredthsMm, nullptr))
    throw std::runtime_error("Tamanho de papel inválido.");
  return name;
}

int SubmitCupsJob(const std::string& destination, const std::string& title, const std::string& format,
                  const std::string& data, const TCupsOptions& options) {
  cups_option_t* opts = nullptr;
  int count = 0;
  // cupsAddOption returns the new count and may reallocate opts. The array is freed right after
  // the job is created.
  for (const auto& [k, v] : options) count = cupsAddOption(k.c_str(), v.c_str(), count, &opts);

  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, destination.c_str(), title.c_str(), count, opts);
  cupsFreeOptions(count, opts);
  // These two IPP statuses mean the options themselves were refused, so they get their own
  // exception type.
  if (job <= 0) {
    const std::string message = LastCupsError("Falha ao criar o trabalho de impressão");
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES || status == IPP_STATUS_ERROR_CONFLICTING)
      throw ECupsOptionsRefused(message);
    throw std::runtime_error(message);
  }
  // The final argument marks this as the job's last and only document.
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, destination.c_str(), job, title.c_str(), format.c_str(), 1) !=
      HTTP_STATUS_CONTINUE) {
    const std::string message = LastCupsError("Falha ao enviar o documento");
    cupsCancelJob2(CUPS_HTTP_DEFAULT, destination.c_str(), job, 0);
    throw std::runtime_error(message);
  }
  // With empty data nothing is written, and the document is finished with no content.
  if (!data.empty() &&
      cupsWriteRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
    const std::string message = LastCupsError("Falha ao enviar o documento");
    // The open document request is closed first, and then the job is cancelled.
    cupsFinishDocument(CUPS_HTTP_DEFAULT, destination.c_str());
    cupsCancelJob2(CUPS_HTTP_DEFAULT, destination.c_str(), job, 0);
    throw std::runtime_error(message);
  }
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, destination.c_str()) != IPP_STATUS_OK)
    throw std::runtime_error(LastCupsError("Falha ao concluir o trabalho de impressão"));
  return job;
}
