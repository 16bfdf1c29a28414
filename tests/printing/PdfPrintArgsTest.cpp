/*
 * Exercises ParsePdfPrintArgs on print and preview command lines, checks that malformed command
 * lines throw EPdfPrintUsage, and checks how PrintSettingsToCupsOptions turns a comma-separated
 * settings string into ordered CUPS option pairs or refuses it with EPrintSettingsRefused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PdfPrintArgs.h"

namespace {

using Args = std::vector<std::string>;
using Options = std::vector<std::pair<std::string, std::string>>;

TEST(PdfPrintArgs, TheQueuesCommandLines) {
  // A full print command line: every flag comes before the single positional argument, and that
  // argument becomes `file`.
  const TPdfPrintArgs a = ParsePdfPrintArgs({"-print-to", "Recibo", "-print-settings", "noscale", "-silent",
                                             "-exit-when-done", "-data-dir", "/tmp/d", "/opt/k/1_Temp.pdf"});
  EXPECT_EQ(a.printer, "Recibo");
  EXPECT_TRUE(a.hasPrintSettings);
  EXPECT_EQ(a.printSettings, "noscale");
  EXPECT_TRUE(a.silent);
  EXPECT_TRUE(a.exitWhenDone);
  EXPECT_EQ(a.dataDir, "/tmp/d");
  EXPECT_EQ(a.file, "/opt/k/1_Temp.pdf");

  // Printer names and paths that contain spaces survive because each one is a single argument, and
  // leaving out -print-settings leaves hasPrintSettings false.
  const TPdfPrintArgs b =
      ParsePdfPrintArgs({"-print-to", "Recibo 2", "-silent", "-exit-when-done", "-data-dir", "/tmp/d", "a b.pdf"});
  EXPECT_FALSE(b.hasPrintSettings);
  EXPECT_EQ(b.printer, "Recibo 2");
  EXPECT_EQ(b.file, "a b.pdf");
}

TEST(PdfPrintArgs, UsageErrors) {
  // Rejected inputs include an empty list, a missing printer or file, two files, an unknown flag,
  // a flag with no value, an empty printer or layout path, a preview missing its png, a zero dpi
  // and a paper width with a unit suffix.
  const Args cases[] = {
      {},
      {"-print-to", "R"},
      {"a.pdf"},
      {"-print-to"},
      {"-print-to", "R", "a.pdf", "b.pdf"},
      {"-print-to", "R", "-bogus", "a.pdf"},
      {"-print-to", "R", "a.pdf", "-data-dir"},
      {"-print-to", "", "a.pdf"},
      {"-preview", "a.xml"},
      {"-preview", "a.xml", "a.png", "b.pdf"},
      {"-preview", "a.xml", "a.png", "-dpi", "0"},
      {"-preview", "a.xml", "a.png", "-paper-mm", "80mm"},
      {"-preview", "", "a.png"},
  };
  for (const Args& args : cases) {
    std::string joined;
    // Bracketing each argument keeps empty strings visible in the trace; for example {"-print-to",
    // "", "a.pdf"} shows as [-print-to][][a.pdf].
    for (const auto& s : args) joined += "[" + s + "]";
    SCOPED_TRACE(joined);
    EXPECT_THROW(ParsePdfPrintArgs(args), EPdfPrintUsage);
  }
}

TEST(PdfPrintArgs, PreviewNeedsNoPrinter) {
  const TPdfPrintArgs a = ParsePdfPrintArgs({"-preview", "r.xml", "r.png", "-paper-mm", "58", "-dpi", "203"});
  EXPECT_TRUE(a.Preview());
  EXPECT_EQ(a.previewLayout, "r.xml");
  EXPECT_EQ(a.previewPng, "r.png");
  EXPECT_EQ(a.paperMm, 58);
  EXPECT_EQ(a.dpi, 203);
  EXPECT_TRUE(a.printer.empty());
  // The double-dash spelling is accepted too, a printer may still be given alongside a preview,
  // and paperMm stays 0 when -paper-mm is absent.
  const TPdfPrintArgs b = ParsePdfPrintArgs({"--preview", "r.xml", "r.png", "-print-to", "Recibo"});
  EXPECT_EQ(b.printer, "Recibo");
  EXPECT_EQ(b.paperMm, 0);
  EXPECT_FALSE(ParsePdfPrintArgs({"-print-to", "R", "a.pdf"}).Preview());
}

TEST(PdfPrintArgs, PrintSettingsBecomeCupsOptions) {
  struct Case {
    std::string settings;
    Options options;
  };
  // " FIT " shows that the words are trimmed and case-folded, an empty item between two commas is
  // skipped, "2x" becomes copies 2, and the options follow the order of the words.
  const Case cases[] = {
      {"", {}},
      {"noscale", {{"print-scaling", "none"}}},
      {"fit", {{"print-scaling", "fit"}}},
      {" FIT ", {{"print-scaling", "fit"}}},
      {"shrink,landscape,2x", {{"print-scaling", "auto-fit"}, {"orientation-requested", "4"}, {"copies", "2"}}},
      {"noscale,,portrait", {{"print-scaling", "none"}, {"orientation-requested", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(PrintSettingsToCupsOptions(c.settings), c.options);
  }
  // Refused inputs are an unknown word, a key=value item, a count of zero, no count, a five-digit
  // count, and a separator other than a comma.
  for (const std::string refused : {"bogus", "noscale,paper=A4", "0x", "x", "12345x", "fit;rm"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(PrintSettingsToCupsOptions(refused), EPrintSettingsRefused);
  }
}

}  // namespace
