/*
 * Runs the printing stack end to end against a private CUPS daemon started once for the whole
 * suite. Tests look up the test queue and submit jobs three ways: directly through TGDIPrinter,
 * through the KELVRA_PDFPRINT executable, and through TPrintQueue. They then read back the
 * daemon's finished jobs, its error log and the submitted documents. One test compares the PDF
 * sent to CUPS pixel by pixel with the executable's own PNG preview. When the daemon cannot start,
 * every test is skipped rather than failed.
 */
#include <gtest/gtest.h>
#include <cairo-pdf.h>

#include <algorithm>
#include <mutex>

#include "../support/TempDir.h"
#include "ImageHelpers.h"
#include "PrivateCupsd.h"
#include "platform/Process.h"
#include "printing/CupsPrinters.h"
#include "printing/GDIPrinter.h"
#include "printing/PrintQueue.h"

namespace {

// A 160 by 200 point PDF holding one filled square. The cairo stream callback appends each chunk
// to the string, so the whole file ends up in memory.
std::string SmallPdf() {
  std::string pdf;
  cairo_surface_t* s = cairo_pdf_surface_create_for_stream(AppendPngBytes, &pdf, 160, 200);
  cairo_t* cr = cairo_create(s);
  cairo_rectangle(cr, 10, 10, 50, 50);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return pdf;
}

// One daemon for the suite: starting cupsd costs about a second.
class CupsPrintTest : public ::testing::Test {
 protected:
  // Runs once before the first test; a start failure is kept as text instead of being thrown so
  // each test can skip with the reason.
  static void SetUpTestSuite() {
    cupsd = new PrivateCupsd;
    startError = cupsd->Start();
  }
  static void TearDownTestSuite() {
    delete cupsd;
    cupsd = nullptr;
  }
  // GTEST_SKIP here stops the test body from running.
  void SetUp() override {
    if (!startError.empty()) GTEST_SKIP() << "no private cupsd: " << startError;
  }

  static PrivateCupsd* cupsd;
  static std::string startError;
  TempDir dir;
};
PrivateCupsd* CupsPrintTest::cupsd = nullptr;
std::string CupsPrintTest::startError;

TEST_F(CupsPrintTest, QueueIsFoundIgnoringCaseWithItsResolutionPaperAndPrintableArea) {
  // The lookup ignores case, and the queue's own spelling comes back in name.
  const auto dest = FindCupsDestination("rEcIbO");
  ASSERT_TRUE(dest.has_value());
  EXPECT_EQ(dest->name, "Recibo");
  EXPECT_EQ(dest->dpi, 300);
  // Paper and margins are in hundredths of a millimetre: 58 mm wide, 4 mm left and 3 mm right,
  // within 2 hundredths for rounding.
  EXPECT_NEAR(dest->pageWidthHundredthsMm, 5800, 2);
  EXPECT_NEAR(dest->leftMarginHundredthsMm, 400, 2);
  EXPECT_NEAR(dest->rightMarginHundredthsMm, 300, 2);
  EXPECT_EQ(dest->topMarginHundredthsMm, 0);
  EXPECT_EQ(dest->bottomMarginHundredthsMm, 0);
  // A name that merely starts with the queue's name must not match.
  EXPECT_FALSE(FindCupsDestination("Recibo2").has_value());
}

TEST_F(CupsPrintTest, ReceiptIsDrawnAndSubmittedAsOnePdfPage) {
  TGDIPrinter p("RECIBO");
  p.BeginPrint();
  p.Initialize();
  EXPECT_EQ(p.DpiY(), 300);
  // The page is the printable area: the paper less the queue's side margins.
  EXPECT_EQ(p.PageWidth(), p.MmToPixels(58 - 4 - 3) - 2);
  p.PrintLine("LOJA 1");
  p.PrintHRule();
  p.PrintImage(EncodeBase64(SolidPng(20, 10, 0, 0, 0)), 20, 0);
  p.EndPrint();
  EXPECT_FALSE(p.IsPrinting());
  // EndPrint has already returned with IsPrinting false, but CUPS finishes the job asynchronously,
  // so the test waits for it.
  const auto jobs = cupsd->WaitForFinishedJobs(1);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().title, "Cupom Fiscal");
  EXPECT_EQ(jobs.back().state, IPP_JSTATE_COMPLETED);
  // rfind at position 0 is a prefix test: the stored output must begin with a PDF header.
  EXPECT_EQ(TempDir::Read(cupsd->OutputFile()).rfind("%PDF-", 0), 0u);

  TGDIPrinter missing("Nenhuma");
  try {
    missing.BeginPrint();
    ADD_FAILURE() << "unknown printer accepted";
  } catch (const std::runtime_error& e) {
    // The lookup failure surfaces from BeginPrint, with the printer's name quoted and a CRLF
    // before the hint.
    EXPECT_STREQ(e.what(), "Impressora nao encontrada: \"Nenhuma\"\r\nVerifique se ela esta instalada e online.");
  }
}

TEST_F(CupsPrintTest, PdfPrintExitCodes) {
  const std::string pdf = dir.File("doc.pdf");
  TempDir::Write(pdf, SmallPdf());
  const std::string notPdf = dir.File("x.pdf");
  TempDir::Write(notPdf, "hello");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // Exit code 0 is success, 3 follows the unsupported "poster" setting, and 1 follows any failure
  // to find the printer or read a usable PDF, including no file argument.
  const Case cases[] = {
      {{"-print-to", "recibo", "-print-settings", "noscale", "-silent", "-exit-when-done", "-data-dir", dir.File("d"), pdf}, 0},
      {{"-print-to", "Recibo", "-silent", "-exit-when-done", pdf}, 0},
      {{"-print-to", "Recibo", "-print-settings", "poster", pdf}, 3},
      {{"-print-to", "Nenhuma", pdf}, 1},
      {{"-print-to", "Recibo", notPdf}, 1},
      {{"-print-to", "Recibo", dir.File("missing.pdf")}, 1},
      {{"-print-to", "Recibo"}, 1},
  };
  // Jobs left by earlier tests in the shared daemon are counted first, so only this test's jobs
  // are checked.
  const auto before = cupsd->WaitForFinishedJobs(0).size();
  for (const Case& c : cases) {
    std::vector<std::string> argv{KELVRA_PDFPRINT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ProcessResult r = RunProcess(argv, std::chrono::seconds(30));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
  // Exactly two new jobs, one for each run that exited 0, so the failing runs must not submit
  // anything.
  const auto jobs = cupsd->WaitForFinishedJobs(before + 2);
  ASSERT_EQ(jobs.size(), before + 2);
  // The job is titled with the file's base name, not its full path.
  EXPECT_EQ(jobs[before].title, "doc.pdf");
  EXPECT_EQ(jobs[before].state, IPP_JSTATE_COMPLETED);
  // The scaling choice reached the filter with the job's options.
  EXPECT_NE(cupsd->ErrorLog().find("print-scaling=none"), std::string::npos);
}

TEST_F(CupsPrintTest, PreviewIsThePageTheQueueSendsToCupsDotForDot) {
  // The demo's sample receipt printed through the queue, as "/print" hands it over.
  const size_t before = cupsd->WaitForFinishedJobs(0).size();
  {
    // Messages from the queue are dropped here; only the daemon's record is checked.
    TPrintQueue q(KELVRA_PDFPRINT, "recibo", [](const std::string&) {});
    q.SetTimeLimits(std::chrono::seconds(30), std::chrono::seconds(5), std::chrono::milliseconds(0));
    q.Start();
    // Copies the demo's sample receipt into a file named as the queue expects its inputs.
    const std::string gdi = dir.File("3_Temp.gdi");
    TempDir::Write(gdi, TempDir::Read(KELVRA_SAMPLE_RECEIPT));
    q.AddToQueue(gdi);
    ASSERT_EQ(cupsd->WaitForFinishedJobs(before + 1).size(), before + 1);
  }
  const auto jobs = cupsd->WaitForFinishedJobs(before + 1);
  // The exact bytes CUPS received are saved so pdfimages can extract the page picture.
  TempDir::Write(dir.File("job.pdf"), cupsd->SubmittedDocument(jobs.back().id));
  // The page is one picture of the paper's dots; pdfimages takes it out of the PDF unchanged.
  const ProcessResult extracted =
      RunProcess({"/usr/bin/pdfimages", "-png", dir.File("job.pdf"), dir.File("page")}, std::chrono::seconds(30));
  ASSERT_EQ(extracted.exitCode, 0);
  // The executable renders the same receipt for the same queue straight to a PNG, without CUPS.
  const ProcessResult preview = RunProcess(
      {KELVRA_PDFPRINT, "-preview", KELVRA_SAMPLE_RECEIPT, dir.File("preview.png"), "-print-to", "Recibo"},
      std::chrono::seconds(30));
  ASSERT_EQ(preview.exitCode, 0);

  TSurfacePtr printed(cairo_image_surface_create_from_png(dir.File("page-000.png").c_str()));
  TSurfacePtr drawn(cairo_image_surface_create_from_png(dir.File("preview.png").c_str()));
  ASSERT_EQ(cairo_surface_status(printed.get()), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_surface_status(drawn.get()), CAIRO_STATUS_SUCCESS);
  const int width = cairo_image_surface_get_width(drawn.get()), height = cairo_image_surface_get_height(drawn.get());
  ASSERT_EQ(cairo_image_surface_get_width(printed.get()), width);
  ASSERT_EQ(cairo_image_surface_get_height(printed.get()), height);
  // 58 mm at 300 dpi, and the receipt's ink on it.
  EXPECT_EQ(width, 685);
  int differing = 0, inked = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb a = PixelAt(printed.get(), x, y), b = PixelAt(drawn.get(), x, y);
      differing += a.r != b.r || a.g != b.g || a.b != b.b;
      inked += IsDark(b);
    }
  }
  EXPECT_EQ(differing, 0);
  // The ink count keeps two blank pages from passing the zero-difference check.
  EXPECT_GT(inked, 1000);
}

TEST_F(CupsPrintTest, QueuePrintsBothKindsThroughCups) {
  std::vector<std::string> log;
  // The queue's callback writes to the log while the test later reads it, so every access takes
  // the lock.
  std::mutex lock;
  const size_t before = cupsd->WaitForFinishedJobs(0).size();
  {
    TPrintQueue q(KELVRA_PDFPRINT, "recibo", [&](const std::string& m) {
      std::lock_guard<std::mutex> g(lock);
      log.push_back(m);
    });
    q.SetTimeLimits(std::chrono::seconds(30), std::chrono::seconds(5), std::chrono::milliseconds(0));
    q.Start();
    const std::string pdf = dir.File("1_Temp.pdf"), gdi = dir.File("2_Temp.gdi");
    TempDir::Write(pdf, SmallPdf());
    TempDir::Write(gdi, "<receipt><title>LOJA</title><row><left>Total</left><right>1,00</right></row></receipt>");
    q.SetPrintSettings("noscale");
    q.AddToQueue(pdf);
    q.AddToQueue(gdi);
    // Titles come back in submission order: the PDF under its file name, then the layout file
    // under the receipt title.
    const auto jobs = cupsd->WaitForFinishedJobs(before + 2);
    ASSERT_EQ(jobs.size(), before + 2);
    EXPECT_EQ(jobs[before].title, "1_Temp.pdf");
    EXPECT_EQ(jobs[before + 1].title, "Cupom Fiscal");
    // Polls up to 200 times 20 ms, four seconds, for the queue to delete the layout file after its
    // job.
    for (int i = 0; i < 200 && std::filesystem::exists(gdi); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(pdf));
    EXPECT_FALSE(std::filesystem::exists(gdi));
  }
  std::lock_guard<std::mutex> g(lock);
  int errors = 0;
  // Any message containing "Erro" counts as a failure.
  for (const auto& line : log) errors += line.find("Erro") != std::string::npos ? 1 : 0;
  EXPECT_EQ(errors, 0);
  EXPECT_NE(std::find(log.begin(), log.end(), "Impresso com sucesso em: recibo"), log.end());
}

TEST_F(CupsPrintTest, FilesOfFailedJobsAreDeletedToo) {
  std::vector<std::string> log;
  std::mutex lock;
  // Counts log lines that begin with the prefix; rfind at 0 is a prefix test.
  auto count = [&](const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock);
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  struct Case {
    std::string printer, file, content, error;
  };
  // Each file fails in its own way: an unknown printer, an unclosed element, and Latin-1 bytes
  // with no encoding declaration.
  const Case cases[] = {
      {"Nenhuma", "1_Temp.gdi", "<receipt><title>LOJA</title></receipt>", " - Impressora nao encontrada: \"Nenhuma\""},
      {"Recibo", "2_Temp.gdi", "<receipt><title>LOJA</title>", " - XML inválido: "},
      {"Recibo", "3_Temp.gdi", "<receipt><title>A\xE7\xE3o</title></receipt>", " - XML inválido: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TPrintQueue q(KELVRA_PDFPRINT, c.printer, [&](const std::string& m) {
      std::lock_guard<std::mutex> g(lock);
      log.push_back(m);
    });
    q.SetTimeLimits(std::chrono::seconds(30), std::chrono::seconds(5), std::chrono::milliseconds(0));
    q.Start();
    const std::string file = dir.File(c.file);
    TempDir::Write(file, c.content);
    q.AddToQueue(file);
    // Waits up to 2000 times 10 ms, twenty seconds, for the first error line about this file.
    for (int i = 0; i < 2000 && count("Erro ao imprimir " + file) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The error line is the file path followed by the specific reason, and it must appear exactly
    // once per file.
    EXPECT_EQ(count("Erro ao imprimir " + file + c.error), 1);
    // The input is deleted even though its job failed.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // No job in any case may be reported as printed.
  EXPECT_EQ(count("Impresso com sucesso"), 0);
}

}  // namespace
