// pdfprint: prints one PDF file on a CUPS queue. Installed in the service's program folder, where
// the print queue runs it with SumatraPDF's command line (see PdfPrintArgs.h).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "PdfPrintArgs.h"
#include "printing/CupsPrinters.h"

int main(int argc, char** argv) {
  TPdfPrintArgs args;
  TCupsOptions options;
  try {
    args = ParsePdfPrintArgs(std::vector<std::string>(argv + 1, argv + argc));
    options = PrintSettingsToCupsOptions(args.printSettings);
  } catch (const EPrintSettingsRefused& e) {
    std::cerr << "pdfprint: " << e.what() << "\n";
    return kExitSettingsRefused;
  } catch (const std::exception& e) {
    std::cerr << "pdfprint: " << e.what() << "\n"
              << "uso: pdfprint -print-to IMPRESSORA [-print-settings CONFIG] [-silent] [-exit-when-done]"
                 " [-data-dir PASTA] ARQUIVO.pdf\n";
    return kExitFailed;
  }

  std::ifstream in(args.file, std::ios::binary);
  if (!in) {
    std::cerr << "pdfprint: arquivo não encontrado: " << args.file << "\n";
    return kExitFailed;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string pdf = content.str();
  if (pdf.compare(0, 5, "%PDF-") != 0) {
    std::cerr << "pdfprint: o arquivo não é um PDF: " << args.file << "\n";
    return kExitFailed;
  }

  try {
    const auto dest = FindCupsDestination(args.printer);
    if (!dest) {
      std::cerr << "pdfprint: impressora não encontrada: " << args.printer << "\n";
      return kExitFailed;
    }
    const std::string title = args.file.substr(args.file.find_last_of('/') + 1);
    SubmitCupsJob(dest->name, title, "application/pdf", pdf, options);
    return kExitPrinted;
  } catch (const ECupsOptionsRefused& e) {
    std::cerr << "pdfprint: " << e.what() << "\n";
    return options.empty() ? kExitFailed : kExitSettingsRefused;
  } catch (const std::exception& e) {
    std::cerr << "pdfprint: " << e.what() << "\n";
    return kExitFailed;
  }
}
