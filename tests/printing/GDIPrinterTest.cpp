/*
 * Tests TGDIPrinter's drawing on an in-memory preview page. Pixels are read back with the image
 * helpers, and the spy subclass records the whole lines the printer is asked to print. Most tests
 * use a 300-pixel-wide preview at the default resolution, draw one thing and check the cursor
 * movement and the ink that landed between LeftEdge and RightEdge. Other tests set their own width
 * or dpi to check margins, font sizes, picture scaling and alignment, QR codes and error lines.
 * Also covered: drawing with no surface, word wrapping, and the height at which the preview page
 * is cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageHelpers.h"
#include "printing/GDIPrinter.h"

namespace {

// Records the whole lines it is asked to print and draws them as usual.
class LineSpy : public TGDIPrinter {
 public:
  LineSpy() : TGDIPrinter("spy") {}
  // The line is recorded before drawing, and the base class still draws it, so pixels and recorded
  // lines can be checked together.
  void PrintLine(const std::string& AText) override {
    lines.push_back(AText);
    TGDIPrinter::PrintLine(AText);
  }
  std::vector<std::string> lines;
};

class GDIPrinterTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 300;
  void SetUp() override {
    // BeginPreview needs to come before Initialize for the margins and cursor to be set up for
    // this page.
    p.BeginPreview(kWidth);
    p.Initialize();
  }
  // Ends the preview; the fixture's pages are read only after that.
  TSurfacePtr Page() { return p.EndPreview(); }

  LineSpy p;
};

TEST(GDIPrinterMeasures, MarginsAndFontHeightFollowTheResolution) {
  struct Case {
    int dpi, left, right, top, font9;
  };
  // The values are 1 mm on the left, 4 mm on the right and a 9-point font, rounded to pixels. For
  // example, 4 mm at 203 dpi is 31.97 px, so 32, and 9 pt at 600 dpi is 75 px.
  for (const Case& c : {Case{600, 24, 94, 0, 75}, Case{203, 8, 32, 0, 25}, Case{96, 4, 15, 0, 12}}) {
    SCOPED_TRACE(c.dpi);
    TGDIPrinter p("x");
    p.BeginPreview(500, c.dpi);
    p.Initialize();
    EXPECT_EQ(p.MarginLeft(), c.left);
    EXPECT_EQ(p.MarginRight(), c.right);
    EXPECT_EQ(p.MarginTop(), c.top);
    EXPECT_EQ(p.FontHeight(), c.font9);
    // After Initialize the cursor starts at the left margin.
    EXPECT_EQ(p.CurrentX(), c.left);
    p.SetFontSize(fsDblHeight);
    EXPECT_EQ(p.FontHeight(), p.PointsToPixels(10));
  }
}

TEST(GDIPrinterMeasures, WithoutSurfaceNothingMovesOrDraws) {
  TGDIPrinter p("x");
  // Initialize with no BeginPreview or BeginPrint still sets a line height of 20, but every
  // drawing call then does nothing and the cursor stays put.
  p.Initialize();
  EXPECT_EQ(p.LineHeight(), 20);
  p.PrintLine("abc");
  p.PrintText("abc");
  p.PrintHRule();
  p.PrintLineFeed(3);
  p.PrintImage(EncodeBase64(SolidPng(4, 4, 1, 0, 0)), 10, 10);
  p.PrintQRCode("", "x");
  EXPECT_EQ(p.CurrentY(), 0);
  EXPECT_EQ(p.EndPreview(), nullptr);
}

TEST_F(GDIPrinterTest, InverseLineIsAWhiteOnBlackBandAcrossThePrintableWidth) {
  const int lh = p.LineHeight();
  p.SetAlignment(taCenter);
  p.SetInverse(true);
  p.PrintLine("PAGO");
  EXPECT_EQ(p.CurrentY(), lh);
  const int left = p.LeftEdge(), right = p.RightEdge();
  auto page = Page();
  const int mid = lh / 2;
  // The band covers columns LeftEdge to RightEdge − 1 and is exactly one line high: the columns
  // just outside it and the row just below it stay white.
  EXPECT_TRUE(IsDark(PixelAt(page.get(), left, mid)));
  EXPECT_TRUE(IsDark(PixelAt(page.get(), right - 1, mid)));
  EXPECT_TRUE(IsWhite(PixelAt(page.get(), left - 1, mid)));
  EXPECT_TRUE(IsWhite(PixelAt(page.get(), right, mid)));
  EXPECT_TRUE(IsWhite(PixelAt(page.get(), left, lh)));
  // The text itself is white inside the band, around the centre.
  const Box white = BoundingBox(page.get(), [](const Rgb& c) { return IsWhite(c); }, 1, lh - 1);
  int whiteInBand = 0;
  for (int x = left; x < right; ++x) whiteInBand += IsWhite(PixelAt(page.get(), x, mid)) ? 1 : 0;
  EXPECT_GT(whiteInBand, 0);
  EXPECT_GT(white.Width(), 0);
}

TEST_F(GDIPrinterTest, RuleSpansFromLeftToRightEdgeAtHalfTheLineHeight) {
  const int lh = p.LineHeight();
  p.PrintHRule();
  EXPECT_EQ(p.CurrentY(), lh);
  const int left = p.LeftEdge(), right = p.RightEdge();
  auto page = Page();
  const int y = lh / 2;
  // Every dark pixel in that row lies between the edges, so the rule spans exactly right − left
  // pixels.
  EXPECT_EQ(CountInRow(page.get(), y, IsDark), right - left);
  EXPECT_TRUE(IsDark(PixelAt(page.get(), left, y)));
  EXPECT_TRUE(IsDark(PixelAt(page.get(), right - 1, y)));
  // Nothing dark three rows above or below, so the rule is at most five rows thick.
  EXPECT_EQ(CountInRow(page.get(), y - 3, IsDark), 0);
  EXPECT_EQ(CountInRow(page.get(), y + 3, IsDark), 0);
}

TEST(GDIPrinterPicture, PngIsDecodedAndStretchedToTheRequestedSize) {
  struct Case {
    int widthMm, heightMm;
    TTextAlign align;
    int expectW, expectH;
  };
  // 203 dpi: 40 mm = 320 px; 20 mm = 160 px; margins 8 and 32, so 576 px leave 536.
  const Case cases[] = {
      {40, 0, taLeft, 320, 160},
      {40, 20, taLeft, 320, 160},
      {40, 40, taRight, 320, 320},
      {0, 0, taCenter, 536, 268},
  };
  // The source picture is 200 by 100. A zero height keeps that 2:1 shape, and a zero width fills
  // the printable width (536 px, giving 268 px high). Both sizes given stretch it, so 40 by 40 mm
  // comes out square.
  const std::string red = EncodeBase64(SolidPng(200, 100, 1, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.widthMm) + "x" + std::to_string(c.heightMm));
    TGDIPrinter p("x");
    p.BeginPreview(576, 203);
    p.Initialize();
    p.SetAlignment(c.align);
    const int lh = p.LineHeight();
    // A CR, LF and blank are spliced into the Base64 text; the picture must still decode.
    p.PrintImage(red.substr(0, 10) + "\r\n " + red.substr(10), c.widthMm, c.heightMm);
    // The picture starts at the cursor, top row 0, and the cursor then moves past it plus half a
    // line.
    EXPECT_EQ(p.CurrentY(), lh / 2 + c.expectH);
    const int left = p.LeftEdge(), right = p.RightEdge(), printable = p.PrintableWidth();
    auto page = p.EndPreview();
    const Box box = BoundingBox(page.get(), IsRed);
    EXPECT_EQ(box.Width(), c.expectW);
    EXPECT_EQ(box.Height(), c.expectH);
    EXPECT_EQ(box.top, 0);
    const int expectLeft = c.align == taLeft ? left : c.align == taRight ? right - c.expectW
                                                                         : left + (printable - c.expectW) / 2;
    EXPECT_EQ(box.left, expectLeft);
  }
}

TEST_F(GDIPrinterTest, TransparentPngAreasComeOutWhite) {
  // Drawn over a black band: the transparent picture must cover it with white.
  p.SetInverse(true);
  p.PrintLine("XXXXXXXXXXXXXXXXXXXXXXXXX");
  p.SetInverse(false);
  const int bandBottom = p.CurrentY();
  // Initialize again sends the cursor back to the top, so the picture is drawn over the band just
  // printed.
  p.Initialize();
  // Width and height 0 stretch the transparent square to the full printable width, covering the
  // band.
  p.PrintImage(EncodeBase64(SolidPng(10, 10, 0, 0, 0, 0)), 0, 0);
  auto page = Page();
  EXPECT_EQ(BoundingBox(page.get(), IsDark, 0, bandBottom).Width(), 0);
}

TEST_F(GDIPrinterTest, PictureFailuresBecomeBracketedLines) {
  struct Case {
    std::string data;
    std::string line;  // empty: nothing printed
  };
  const Case cases[] = {
      {"  \r\n", ""},
      {"@@@@", "[IMAGEM — ERRO: Base64 inválido: caractere não permitido na posição 1.]"},
      {EncodeBase64("not a png"), "[IMAGEM — ERRO: Imagem inv\\u00e1lida ou vazia]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    p.lines.clear();
    const int y = p.CurrentY();
    p.PrintImage(c.data, 10, 0);
    if (c.line.empty()) {
      EXPECT_TRUE(p.lines.empty());
      EXPECT_EQ(p.CurrentY(), y);
    } else {
      EXPECT_EQ(p.lines, std::vector<std::string>{c.line});
      // The error line is left-aligned.
      EXPECT_EQ(p.CurrentAlign(), taLeft);
    }
  }
}

TEST(GDIPrinterQRCode, TitleThenPictureOrError) {
  LineSpy p;
  p.BeginPreview(800);  // wide enough for the error line to stay on one line
  p.Initialize();
  const int lh = p.LineHeight();
  // The title prints as its own line before the data is decoded, so it appears even when the code
  // fails.
  p.PrintQRCode("%%%", "PIX");
  EXPECT_EQ(p.lines, (std::vector<std::string>{"PIX", "[QR CODE — ERRO: Base64 inválido: caractere não permitido na posição 1.]"}));
  EXPECT_EQ(p.CurrentY(), 2 * lh);

  p.lines.clear();
  // An empty title prints no title line, and data that is only blanks prints a placeholder line
  // instead of an error.
  p.PrintQRCode(" \n", "");
  EXPECT_EQ(p.lines, std::vector<std::string>{"[SEM DADOS DE QR CODE]"});

  p.lines.clear();
  p.Initialize();
  p.PrintQRCode(EncodeBase64(SolidPng(50, 50, 1, 0, 0)), "");
  EXPECT_TRUE(p.lines.empty());
  // A valid QR picture is drawn 35 mm square and centred in the printable width, whatever the
  // PNG's own size.
  const int side = p.MmToPixels(35);
  // Even with no title, the cursor moves one line height on top of the picture's side.
  EXPECT_EQ(p.CurrentY(), lh + side);
  const int expectLeft = p.LeftEdge() + (p.PrintableWidth() - side) / 2;
  auto page = p.EndPreview();
  const Box box = BoundingBox(page.get(), IsRed);
  EXPECT_EQ(box.Width(), side);
  EXPECT_EQ(box.Height(), side);
  EXPECT_EQ(box.left, expectLeft);
}

TEST_F(GDIPrinterTest, WordWrapOfWholeLines) {
  const int lh = p.LineHeight();
  const int right = p.RightEdge();
  const std::string word(18, 'W');  // about half the printable width each
  // Two half-width words do not fit on one line, so the break falls at the blank and two lines are
  // printed.
  p.PrintLine(word + " " + word);
  EXPECT_EQ(p.CurrentY(), 2 * lh);

  const std::string longWord(80, 'W');
  const int y = p.CurrentY();
  p.SetAlignment(taCenter);
  p.PrintLine(longWord);
  // A single word wider than the line is not broken: it stays on one line.
  EXPECT_EQ(p.CurrentY(), y + lh);
  const int left = p.LeftEdge();
  auto page = Page();
  const Box box = BoundingBox(page.get(), IsDark, y, y + lh);
  EXPECT_GE(box.left, left);
  EXPECT_LE(box.left, left + 3);  // centred but too wide: starts at the left margin
  EXPECT_EQ(box.right, kWidth - 1);  // runs past the right edge, unbroken
  EXPECT_GT(kWidth - 1, right);
}

TEST_F(GDIPrinterTest, InlineTextBreaksLongWordsByCharacter) {
  const int lh = p.LineHeight();
  const int right = p.RightEdge();
  p.PrintText("ab ");
  const int x = p.CurrentX();
  EXPECT_GT(x, p.LeftEdge());
  // Unlike PrintLine, PrintText splits a word wider than the line between characters, so the ink
  // never passes the right edge and spans more than two lines.
  p.PrintText(std::string(120, 'M'));
  EXPECT_GE(p.CurrentY(), 2 * lh);
  auto page = Page();
  const Box box = BoundingBox(page.get(), IsDark);
  EXPECT_LE(box.right, right);
  EXPECT_GT(box.Height(), 2 * lh);
}

TEST_F(GDIPrinterTest, RowPutsTheRightTextFlushRightAndRestoresBold) {
  const int lh = p.LineHeight();
  p.PrintRow("Total", "10,00", true);
  // The bold flag passed to PrintRow applies only to that row; the previous setting is back
  // afterwards.
  EXPECT_FALSE(p.CurrentBold());
  EXPECT_EQ(p.CurrentY(), lh);
  const int left = p.LeftEdge(), right = p.RightEdge();
  auto page = Page();
  const Box box = BoundingBox(page.get(), IsDark);
  EXPECT_GE(box.left, left);
  EXPECT_LE(box.left, left + 3);
  EXPECT_LE(box.right, right);
  // The left text starts within 3 pixels of the left edge and the right text ends within 4 pixels
  // of the right edge.
  EXPECT_GE(box.right, right - 4);
}

TEST_F(GDIPrinterTest, FeedMovesThirtyPixelsAndMarksTheLeftEdge) {
  p.PrintLineFeed(2);
  // Each feed moves 30 pixels at this resolution, and a count of 0 moves nothing.
  EXPECT_EQ(p.CurrentY(), 60);
  p.PrintLineFeed(0);
  EXPECT_EQ(p.CurrentY(), 60);
  auto page = Page();
  // Each feed leaves a dark mark in column 0 on its last row, here rows 29 and 59, one pixel wide.
  EXPECT_TRUE(IsDark(PixelAt(page.get(), 0, 29)));
  EXPECT_TRUE(IsDark(PixelAt(page.get(), 0, 59)));
  EXPECT_TRUE(IsWhite(PixelAt(page.get(), 1, 59)));
  // The preview is cut 8 mm below the cursor.
  EXPECT_EQ(cairo_image_surface_get_height(page.get()), 60 + 30);
}

TEST(GDIPrinterPreview, CutHeightHasAFloorAndACeiling) {
  TGDIPrinter p("x");
  p.BeginPreview(100);
  p.Initialize();
  auto shortPage = p.EndPreview();
  // With nothing printed, the cut is 8 mm below the top: 30 pixels at the default resolution.
  EXPECT_EQ(cairo_image_surface_get_height(shortPage.get()), 30);
  p.BeginPreview(100, 25);  // 8 mm is 8 pixels here
  p.Initialize();
  auto tinyPage = p.EndPreview();
  // Here 8 mm rounds to 8 pixels, below the floor of 10, so the page is 10 high.
  EXPECT_EQ(cairo_image_surface_get_height(tinyPage.get()), 10);
  p.BeginPreview(100);
  p.Initialize();
  // 250 feeds of 30 pixels put the cursor 7500 pixels down, and the page height is clamped to
  // kPreviewHeight.
  p.PrintLineFeed(250);
  auto tallPage = p.EndPreview();
  EXPECT_EQ(cairo_image_surface_get_height(tallPage.get()), TGDIPrinter::kPreviewHeight);
}

}  // namespace
