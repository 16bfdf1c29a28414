// pdfprint: prints one PDF file on a CUPS queue. Installed in the service's program folder, where
// the print queue runs it with SumatraPDF's command line (see PdfPrintArgs.h). With -preview it
// draws a receipt layout into a PNG instead, as the print queue would print it.
#include <cairo.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "PdfPrintArgs.h"
#include "printing/CupsPrinters.h"
#include "printing/GDIPrinter.h"
#include "printing/LayoutParser.h"

namespace {

// The same steps as the print queue's for a "gdi" file, on paper instead of a job.
int Preview(const TPdfPrintArgs& args) {
  // Without -print-to, the paper keeps TCupsDestination's default-constructed values.
  TCupsDestination paper;
  if (!args.printer.empty()) {
    const auto dest = FindCupsDestination(args.printer);
    if (!dest) {
      std::cerr << "pdfprint: impressora não encontrada: " << args.printer << "\n";
      return kExitFailed;
    }
    paper = *dest;
  }
  // These options override even a named queue's values; -paper-mm 58 becomes 5800.
  if (args.paperMm > 0) paper.pageWidthHundredthsMm = args.paperMm * 100;
  if (args.dpi > 0) paper.dpi = args.dpi;
  TGDIPrinter printer(args.printer);
  printer.BeginPaper(paper);
  printer.Initialize();
  // The layout is drawn between BeginPaper and EndPaper, and the surface that EndPaper returns is
  // what gets written as the PNG.
  TLayoutParser(printer).ParseFile(args.previewLayout);
  const TSurfacePtr dots = printer.EndPaper();
  const cairo_status_t status = cairo_surface_write_to_png(dots.get(), args.previewPng.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    std::cerr << "pdfprint: " << args.previewPng << ": " << cairo_status_to_string(status) << "\n";
    return kExitFailed;
  }
  std::cout << args.previewPng << ": " << cairo_image_surface_get_width(dots.get()) << " x "
            << cairo_image_surface_get_height(dots.get()) << " pontos a " << printer.DpiY() << " dpi\n";
  return kExitPrinted;
}

}  // namespace

int main(int argc, char** argv) {
  TPdfPrintArgs args;
  TCupsOptions options;
  try {
    args = ParsePdfPrintArgs(std::vector<std::string>(argv + 1, argv + argc));
    // This also runs when there is no -print-settings or in preview mode. An empty string yields
    // no options, but a refused item still ends a preview with exit code 3.
    options = PrintSettingsToCupsOptions(args.printSettings);
  } catch (const EPrintSettingsRefused& e) {
    std::cerr << "pdfprint: " << e.what() << "\n";
    return kExitSettingsRefused;
  } catch (const std::exception& e) {
    std::cerr << "pdfprint: " << e.what() << "\n"
              << "uso: pdfprint -print-to IMPRESSORA [-print-settings CONFIG] [-silent] [-exit-when-done]"
                 " [-data-dir PASTA] ARQUIVO.pdf\n"
                 "     pdfprint -preview LEIAUTE.xml IMAGEM.png [-print-to IMPRESSORA | -paper-mm 80 -dpi 203]\n";
    return kExitFailed;
  }
  if (args.Preview()) {
    try {
      return Preview(args);
    } catch (const std::exception& e) {
      std::cerr << "pdfprint: " << e.what() << "\n";
      return kExitFailed;
    }
  }

  std::ifstream in(args.file, std::ios::binary);
  if (!in) {
    std::cerr << "pdfprint: arquivo não encontrado: " << args.file << "\n";
    return kExitFailed;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string pdf = content.str();
  // A file shorter than five bytes, including an empty one, compares unequal and is refused.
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
    // When the name has no '/', npos + 1 wraps to 0 and the whole name becomes the title;
    // "/opt/kelvra/123_Temp.pdf" gives "123_Temp.pdf".
    const std::string title = args.file.substr(args.file.find_last_of('/') + 1);
    SubmitCupsJob(dest->name, title, "application/pdf", pdf, options);
    return kExitPrinted;
  } catch (const ECupsOptionsRefused& e) {
    std::cerr << "pdfprint: " << e.what() << "\n";
    // A refusal counts as refused settings only when options were actually sent; with none, it is
    // an ordinary failure and exits with 1.
    return options.empty() ? kExitFailed : kExitSettingsRefused;
  } catch (const std::exception& e) {
    std::cerr << "pdfprint: " << e.what() << "\n";
    return kExitFailed;
  }
}
