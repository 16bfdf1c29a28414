/*
 * Draws a receipt with cairo and Pango. The pen position FCurX/FCurY is moved by each Print call,
 * and the wrapped text, rows, rules, QR codes and images are laid out with it. For printing,
 * BeginPrint finds the queue and BeginPaper opens an unbounded recording surface. EndPrint then
 * has EndPaper rasterise it into a white RGB page exactly as long as the ink, wraps that page in a
 * one-page PDF and submits it with a custom media size and no scaling. BeginPreview/EndPreview
 * draw into a bitmap of fixed height and return a copy cut down to the pen's height. DropSurface
 * releases the layout, canvas and surfaces and clears FIsPrinting; CancelPrint and the destructor
 * rely on it.
 */
#include "printing/GDIPrinter.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "printing/Base64.h"
#include "printing/CupsPrinters.h"

// GCC says it with __SANITIZE_ADDRESS__, clang (the fuzz build) with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KELVRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVRA_ASAN 1
#endif
#endif
#if defined(KELVRA_ASAN)
// Fontconfig keeps its font caches for the life of the process (Pango's default font map holds
// them); the leak checker would report them at every exit of a program that drew text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

void TCairoSurfaceDeleter::operator()(cairo_surface_t* s) const {
  if (s) cairo_surface_destroy(s);
}

namespace {

constexpr const char* kJobTitle = "Cupom Fiscal";

// Cursor over the PNG bytes, used by cairo's stream reader.
struct TPngReader {
  const std::string* data;
  size_t pos;
};

cairo_status_t ReadPngBytes(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<TPngReader*>(closure);
  // pos never passes size, so this subtraction cannot wrap. A request past the end fails the read
  // instead of returning fewer bytes.
  if (r->data->size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data->data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// The PNG as an image surface; null when it cannot be read or has no area.
TSurfacePtr LoadPng(const std::string& bytes) {
  TPngReader reader{&bytes, 0};
  TSurfacePtr png(cairo_image_surface_create_from_png_stream(ReadPngBytes, &reader));
  if (!png || cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  if (cairo_image_surface_get_width(png.get()) <= 0 || cairo_image_surface_get_height(png.get()) <= 0) return nullptr;
  return png;
}

// `source` painted over white on an opaque surface of `width` x `height`: transparent areas
// become paper.
TSurfacePtr OnWhite(cairo_surface_t* source, int width, int height) {
  // RGB24 has no alpha, so the source is painted over white first. A half-transparent black pixel
  // ends up mid grey.
  TSurfacePtr flat(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  cairo_t* cr = cairo_create(flat.get());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return flat;
}

cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  // Collects the PDF bytes that cairo streams out. It never reports an error.
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
size_t Utf8Length(unsigned char lead) {
  // Continuation bytes 0x80–0xBF count as 1. Lead bytes 0xF8 and above fail the first test and
  // count as 3.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Returns the end offset of each character, so the last entry is s.size(). "aé" (61 C3 A9) gives
// {1, 3}. A sequence cut short at the end is clamped to the string's size.
std::vector<size_t> CharacterEnds(const std::string& s) {
  std::vector<size_t> ends;
  for (size_t i = 0; i < s.size();) {
    i = std::min(s.size(), i + Utf8Length(static_cast<unsigned char>(s[i])));
    ends.push_back(i);
  }
  return ends;
}

// Rows from the top down to the last one holding a dot that is not white.
int InkedRows(cairo_surface_t* image) {
  // The pixel data is flushed before it is read. Rows are scanned from the bottom, and the unused
  // top byte of each RGB24 pixel is masked off. If the last non-white dot is on row 57, the result
  // is 58.
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const int width = cairo_image_surface_get_width(image);
  for (int y = cairo_image_surface_get_height(image) - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      if ((row[x] & 0xFFFFFF) != 0xFFFFFF) return y + 1;
    }
  }
  return 0;
}

// Splits only at single spaces and keeps empty words. "a  b" gives {"a", "", "b"}. The result
// always has at least one element.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t blank = text.find(' ', start);
    if (blank == std::string::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

}  // namespace

TGDIPrinter::TGDIPrinter(std::string APrinterName) : FPrinterName(std::move(APrinterName)) {}

TGDIPrinter::~TGDIPrinter() {
  CancelPrint();
  DropSurface();
}

// At 203 dpi, 10 pt gives (2030 + 36) / 72 = 28, and -10 pt gives -28.
int TGDIPrinter::PointsToPixels(int APoints) const {
  // MulDiv: the product is taken in 64 bits and rounded half away from zero.
  const long long num = static_cast<long long>(APoints) * FDpiY;
  const long long q = (std::llabs(num) + 36) / 72;
  return static_cast<int>(num < 0 ? -q : q);
}

// Rounds to the nearest dot: 4 mm at 203 dpi is 31.97, so 32.
int TGDIPrinter::MmToPixels(double AMm) const { return static_cast<int>(std::nearbyint(FDpiY * AMm / 25.4)); }

int TGDIPrinter::FontHeight() const {
  return PointsToPixels(FCurrentSize == fsNormal ? FNormalPt : FLargePt);
}

// The margins depend on FDpiY, so this must run after the resolution is set.
void TGDIPrinter::ComputeMargins() {
  FMarginLeft = MmToPixels(1);
  FMarginRight = MmToPixels(4);
  FMarginTop = MmToPixels(0);
}

void TGDIPrinter::DropSurface() {
  // The layout is released before the canvas it was created on.
  if (fLayout) {
    g_object_unref(fLayout);
    fLayout = nullptr;
  }
  if (FCanvas) {
    cairo_destroy(FCanvas);
    FCanvas = nullptr;
  }
  fPage.reset();
  FPreviewBmp.reset();
  FIsPrinting = false;
}

void TGDIPrinter::BeginPrint() {
  const auto dest = FindCupsDestination(FPrinterName);
  if (!dest)
    throw std::runtime_error("Impressora nao encontrada: \"" + FPrinterName +
                             "\"\r\nVerifique se ela esta instalada e online.");
  // BeginPaper clears fQueueName, so the name is set only after it returns.
  BeginPaper(*dest);
  fQueueName = dest->name;
}

void TGDIPrinter::BeginPaper(const TCupsDestination& dest) {
  DropSurface();
  fQueueName.clear();
  FDpiX = FDpiY = dest.dpi > 0 ? dest.dpi : kDefaultDpi;
  const double widthMm = dest.pageWidthHundredthsMm > 0 ? dest.pageWidthHundredthsMm / 100.0 : kDefaultPaperWidthMm;
  // The page is the printable area, as a printer's drawing surface is: its origin sits at the
  // queue's left and top margins, and its width leaves out both side margins.
  const double leftMm = dest.leftMarginHundredthsMm / 100.0, rightMm = dest.rightMarginHundredthsMm / 100.0;
  fPaperWidth = MmToPixels(widthMm);
  fOriginX = MmToPixels(leftMm);
  fOriginY = MmToPixels(dest.topMarginHundredthsMm / 100.0);
  fBottomMargin = MmToPixels(dest.bottomMarginHundredthsMm / 100.0);
  // At 203 dpi, 80 mm paper with 3 mm side margins gives MmToPixels(74) = 591, minus 2 = 589.
  // EndPaper adds the 2 back for the area's width.
  FPageWidth = MmToPixels(widthMm - leftMm - rightMm) - 2;
  ComputeMargins();
  // The page grows as the receipt is drawn; its height is known only when the job ends.
  fPage.reset(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
  FCanvas = cairo_create(fPage.get());
  fLayout = pango_cairo_create_layout(FCanvas);
  // At 72 dpi one Pango unit is one dot of this surface, which lets FontHeight's pixel size be
  // used directly.
  pango_cairo_context_set_resolution(pango_layout_get_context(fLayout), 72);
  // Receipt printers print one dot or none: no grey edges on text.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  pango_cairo_context_set_font_options(pango_layout_get_context(fLayout), options);
  cairo_font_options_destroy(options);
  cairo_set_antialias(FCanvas, CAIRO_ANTIALIAS_NONE);
  FIsPrinting = true;
}

void TGDIPrinter::Initialize() {
  // Resets the pen and the style. Call it after BeginPaper or BeginPreview, since the margins come
  // from those.
  FCurX = FMarginLeft;
  FCurY = FMarginTop;
  FCurrentBold = false;
  FCurrentSize = fsNormal;
  FCurrentAlign = taLeft;
  FCurrentInv = false;
}

TSurfacePtr TGDIPrinter::EndPaper() {
  if (!FIsPrinting) return nullptr;
  // The printable area as the device's dots. The recording's ink extents only bound the drawing
  // (text counts with its font's whole box), so the rows of dots tell where the ink really ends;
  // nothing outside the area reaches the paper, as on the device itself.
  double x0 = 0, y0 = 0, w = 0, h = 0;
  cairo_recording_surface_ink_extents(fPage.get(), &x0, &y0, &w, &h);
  const int areaWidth = std::max(1, FPageWidth + 2);
  // Worked example: FCurY is 400 and the ink extents reach 412.3. Then bound is 413. If the lowest
  // dark row is 395, usedHeight is max(1, 400, 396) = 400, so the pen's height is never cut.
  const int bound = std::max({1, FCurY, static_cast<int>(std::ceil(y0 + h))});
  TSurfacePtr area = OnWhite(fPage.get(), areaWidth, bound);
  const int usedHeight = std::max({1, FCurY, InkedRows(area.get())});

  // The paper: the area where it lies on the media, and exactly as long as the receipt.
  const int paperWidth = std::max(fPaperWidth, fOriginX + areaWidth);
  const int paperHeight = fOriginY + usedHeight + fBottomMargin;
  TSurfacePtr dots(cairo_image_surface_create(CAIRO_FORMAT_RGB24, paperWidth, paperHeight));
  cairo_t* raster = cairo_create(dots.get());
  cairo_set_source_rgb(raster, 1, 1, 1);
  cairo_paint(raster);
  cairo_rectangle(raster, fOriginX, fOriginY, areaWidth, usedHeight);
  cairo_clip(raster);
  cairo_set_source_surface(raster, area.get(), fOriginX, fOriginY);
  cairo_paint(raster);
  cairo_destroy(raster);
  cairo_surface_flush(dots.get());
  // area and the recording are no longer needed, but dots is a separate image and outlives
  // DropSurface.
  DropSurface();
  return dots;
}

void TGDIPrinter::EndPrint() {
  if (!FIsPrinting) return;
  const std::string queue = fQueueName;
  // The job is dropped whatever happens from here on.
  const TSurfacePtr dots = EndPaper();
  const int paperWidth = cairo_image_surface_get_width(dots.get());
  const int paperHeight = cairo_image_surface_get_height(dots.get());
  // PDF points per dot: 576 dots at 203 dpi become 576 * 72 / 203 = 204.3 pt.
  const double scale = 72.0 / FDpiY;
  std::string pdf;
  {
    // The PDF surface writes into pdf. Finishing it inside this block completes the bytes before
    // the status check and before submission.
    TSurfacePtr surface(
        cairo_pdf_surface_create_for_stream(AppendToString, &pdf, paperWidth * scale, paperHeight * scale));
    cairo_t* cr = cairo_create(surface.get());
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, dots.get(), 0, 0);
    cairo_paint(cr);
    cairo_show_page(cr);
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface.get());
    if (status != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error(std::string("Falha ao gerar a página: ") + cairo_status_to_string(status));
  }
  // Paper of the page's own size and no scaling: the queue's default paper would centre a short
  // receipt on a long page and shrink a long one.
  const auto hundredthsMm = [this](int pixels) { return static_cast<int>(std::lround(pixels * 2540.0 / FDpiY)); };
  SubmitCupsJob(queue, kJobTitle, "application/pdf", pdf,
                {{"media", CustomMediaName(hundredthsMm(paperWidth), hundredthsMm(paperHeight))},
                 {"print-scaling", "none"}});
}

void TGDIPrinter::CancelPrint() {
  // Nothing reaches CUPS before EndPrint, so dropping the page aborts the job.
  if (FIsPrinting) DropSurface();
}

bool TGDIPrinter::SendToPrinter() {
  // Always returns true. Errors from building or submitting the job are thrown by EndPrint.
  EndPrint();
  return true;
}

// Uses 96 dpi.
void TGDIPrinter::BeginPreview(int AWidthPx) { BeginPreview(AWidthPx, 96); }

void TGDIPrinter::BeginPreview(int AWidthPx, int ADpi) {
  DropSurface();
  FDpiX = FDpiY = ADpi;
  // The bitmap has a fixed height of kPreviewHeight and is painted white first. Anything drawn
  // below that height is clipped. FIsPrinting stays false, and EndPreview checks FPreviewBmp
  // instead.
  FPreviewBmp.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(1, AWidthPx), kPreviewHeight));
  FCanvas = cairo_create(FPreviewBmp.get());
  cairo_set_source_rgb(FCanvas, 1, 1, 1);
  cairo_paint(FCanvas);
  fLayout = pango_cairo_create_layout(FCanvas);
  pango_cairo_context_set_resolution(pango_layout_get_context(fLayout), 72);
  FPageWidth = AWidthPx;
  ComputeMargins();
}

TSurfacePtr TGDIPrinter::EndPreview() {
  if (!FPreviewBmp) return nullptr;
  // The height is the pen plus 8 mm, kept between 10 and kPreviewHeight. At 96 dpi with FCurY =
  // 500 this gives 500 + 30 = 530.
  const int height = std::max(10, std::min(FCurY + MmToPixels(8), kPreviewHeight));
  const int width = cairo_image_surface_get_width(FPreviewBmp.get());
  TSurfacePtr copy(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  cairo_t* cr = cairo_create(copy.get());
  cairo_set_source_surface(cr, FPreviewBmp.get(), 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(copy.get());
  DropSurface();
  return copy;
}

void TGDIPrinter::ApplyFont() {
  if (!fLayout) return;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, "Arial");
  // The size is absolute, in dots, and Pango works in units of 1/PANGO_SCALE.
  pango_font_description_set_absolute_size(desc, FontHeight() * PANGO_SCALE);
  // Normal text is already heavy, as thermal receipts are usually printed.
  pango_font_description_set_weight(desc, FCurrentBold ? PANGO_WEIGHT_HEAVY : PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(fLayout, desc);
  pango_font_description_free(desc);
}

int TGDIPrinter::TextWidth(const std::string& AText) {
  // Measures with whatever font the layout has, so ApplyFont must come first. It replaces the
  // layout's text.
  if (!fLayout) return 0;
  pango_layout_set_text(fLayout, AText.data(), static_cast<int>(AText.size()));
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(fLayout, nullptr, &logical);
  return logical.width;
}

int TGDIPrinter::LineHeight() {
  // "Mgy" covers a capital and descenders, so the logical height spans a whole line. Without a
  // layout the fallback is 20.
  if (!fLayout) return 20;
  ApplyFont();
  pango_layout_set_text(fLayout, "Mgy", -1);
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(fLayout, nullptr, &logical);
  return logical.height;
}

void TGDIPrinter::DrawText(int X, int Y, const std::string& AText, bool AWhite) {
  if (!FCanvas) return;
  pango_layout_set_text(fLayout, AText.data(), static_cast<int>(AText.size()));
  // AWhite draws white text for inverted lines on a black fill. The source goes back to black
  // afterwards.
  cairo_set_source_rgb(FCanvas, AWhite ? 1 : 0, AWhite ? 1 : 0, AWhite ? 1 : 0);
  cairo_move_to(FCanvas, X, Y);
  pango_cairo_show_layout(FCanvas, fLayout);
  cairo_set_source_rgb(FCanvas, 0, 0, 0);
}

void TGDIPrinter::FillBlack(int X, int Y, int W, int H) {
  if (!FCanvas || W <= 0 || H <= 0) return;
  cairo_set_source_rgb(FCanvas, 0, 0, 0);
  cairo_rectangle(FCanvas, X, Y, W, H);
  cairo_fill(FCanvas);
}

void TGDIPrinter::StrokeLine(double X1, double Y1, double X2, double Y2) {
  cairo_set_source_rgb(FCanvas, 0, 0, 0);
  // Butt caps end the stroke exactly at its endpoints, so a rule does not run past RightEdge.
  cairo_set_line_width(FCanvas, fPenWidth);
  cairo_set_line_cap(FCanvas, CAIRO_LINE_CAP_BUTT);
  cairo_move_to(FCanvas, X1, Y1);
  cairo_line_to(FCanvas, X2, Y2);
  cairo_stroke(FCanvas);
}

// Text that fits is returned as one line. Otherwise words are packed greedily. A single word wider
// than the line gets a line of its own and overflows it.
std::vector<std::string> TGDIPrinter::WordWrap(const std::string& AText) {
  ApplyFont();
  const int maxWidth = PrintableWidth();
  if (TextWidth(AText) <= maxWidth) return {AText};
  std::vector<std::string> lines;
  std::string current;
  for (const std::string& word : SplitAtBlanks(AText)) {
    const std::string candidate = current.empty() ? word : current + " " + word;
    if (TextWidth(candidate) > maxWidth) {
      if (!current.empty()) lines.push_back(current);
      current = word;
    } else {
      current = candidate;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// Continues from FCurX on the current line. Text is broken at character boundaries, not words, and
// bisection keeps the width measurements near log2 of the character count per piece.
void TGDIPrinter::PrintText(const std::string& Text) {
  if (Text.empty() || !FCanvas) return;
  ApplyFont();
  const int lineHeight = LineHeight();
  auto draw = [&](const std::string& piece, int width) {
    if (FCurrentInv) FillBlack(FCurX, FCurY, width, lineHeight);
    DrawText(FCurX, FCurY, piece, FCurrentInv);
    FCurX += width;
  };
  const int whole = TextWidth(Text);
  if (FCurX + whole <= RightEdge()) {
    draw(Text, whole);
    return;
  }
  std::string rest = Text;
  while (!rest.empty()) {
    const std::vector<size_t> ends = CharacterEnds(rest);
    // Longest prefix that fits in `room`, by bisection over character boundaries (widths grow
    // with the prefix); 0 when not even one character fits.
    auto longestFitting = [&](int room) {
      size_t lo = 0, hi = ends.size();
      while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (TextWidth(rest.substr(0, ends[mid - 1])) <= room) lo = mid;
        else hi = mid - 1;
      }
      return lo;
    };
    size_t count = longestFitting(RightEdge() - FCurX);
    // When nothing fits in the space left, the pen moves to a fresh line. If even a whole line
    // holds no character, one character is drawn anyway so the loop always shrinks rest.
    if (count == 0) {
      FCurY += lineHeight;
      FCurX = LeftEdge();
      count = std::max<size_t>(1, longestFitting(PrintableWidth()));
    }
    const std::string piece = rest.substr(0, ends[count - 1]);
    draw(piece, TextWidth(piece));
    rest.erase(0, piece.size());
    // After the last piece the pen stays on that line, so the next PrintText continues after it.
    if (!rest.empty()) {
      FCurY += lineHeight;
      FCurX = LeftEdge();
    }
  }
}

void TGDIPrinter::PrintLine(const std::string& AText) {
  if (!FCanvas) return;
  ApplyFont();
  const int lineHeight = LineHeight();
  // An empty text still advances one line.
  if (AText.empty()) {
    FCurY += lineHeight;
  } else {
    for (const std::string& line : WordWrap(AText)) {
      if (FCurrentInv) FillBlack(LeftEdge(), FCurY, PrintableWidth(), lineHeight);
      const int width = TextWidth(line);
      int x = LeftEdge();
      // The x position is clamped to LeftEdge, so a line wider than the area starts at the left,
      // not before it.
      if (FCurrentAlign == taCenter) x = LeftEdge() + (PrintableWidth() - width) / 2;
      else if (FCurrentAlign == taRight) x = RightEdge() - width;
      DrawText(std::max(x, LeftEdge()), FCurY, line, FCurrentInv);
      FCurY += lineHeight;
    }
  }
  FCurX = LeftEdge();
}

// The left text starts at LeftEdge and the right text ends at RightEdge. The caller's bold setting
// is restored afterwards.
void TGDIPrinter::PrintRow(const std::string& ALeft, const std::string& ARight, bool ABold) {
  if (!FCanvas) return;
  const bool previousBold = FCurrentBold;
  FCurrentBold = ABold;
  ApplyFont();
  const int lineHeight = LineHeight();
  if (FCurrentInv) FillBlack(LeftEdge(), FCurY, PrintableWidth(), lineHeight);
  DrawText(LeftEdge(), FCurY, ALeft, FCurrentInv);
  DrawText(RightEdge() - TextWidth(ARight), FCurY, ARight, FCurrentInv);
  FCurY += lineHeight;
  FCurX = LeftEdge();
  FCurrentBold = previousBold;
}

void TGDIPrinter::PrintHRule() {
  if (!FCanvas) return;
  const int lineHeight = LineHeight();
  fPenWidth = 3;
  // A 3-dot rule sits in the middle of one line height, using the font last applied.
  const double y = FCurY + lineHeight / 2;
  StrokeLine(LeftEdge(), y, RightEdge(), y);
  FCurY += lineHeight;
  FCurX = LeftEdge();
}

void TGDIPrinter::PrintLineFeed(int ALines) {
  if (!FCanvas) return;
  for (int i = 0; i < ALines; ++i) {
    // Each fed line is 30 dots, whatever the resolution or font.
    FCurY += 30;
    // A dot at the left edge, so that the page reaches down to the fed space.
    StrokeLine(0, FCurY - 0.5, 1, FCurY - 0.5);
  }
}

// The PNG is loaded and flattened before the size check, so bad bytes throw even when W or H is
// zero. It is scaled into the W x H box under a clip. PAD extension stops filtering at the edges
// from blending in transparency.
void TGDIPrinter::DrawPng(const std::string& APng, int X, int Y, int W, int H, const char* AInvalidText) {
  TSurfacePtr png = LoadPng(APng);
  if (!png) throw std::runtime_error(AInvalidText);
  const int pw = cairo_image_surface_get_width(png.get());
  const int ph = cairo_image_surface_get_height(png.get());
  TSurfacePtr flat = OnWhite(png.get(), pw, ph);
  if (W <= 0 || H <= 0) return;

  cairo_save(FCanvas);
  cairo_rectangle(FCanvas, X, Y, W, H);
  cairo_clip(FCanvas);
  cairo_translate(FCanvas, X, Y);
  cairo_scale(FCanvas, static_cast<double>(W) / pw, static_cast<double>(H) / ph);
  cairo_set_source_surface(FCanvas, flat.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(FCanvas), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(FCanvas), CAIRO_EXTEND_PAD);
  cairo_paint(FCanvas);
  cairo_restore(FCanvas);
}

// A title is printed centred and bold. Base64 or PNG errors are printed as a centred line instead
// of being thrown. Alignment is left at taLeft, whatever it was before.
void TGDIPrinter::PrintQRCode(const std::string& ABase64Data, const std::string& ATitle) {
  if (!FCanvas) return;
  if (!ATitle.empty()) {
    SetAlignment(taCenter);
    SetBold(true);
    PrintLine(ATitle);
    SetBold(false);
    SetAlignment(taLeft);
  }
  const std::string data = RemoveLineBreaksAndBlanks(ABase64Data);
  if (data.empty()) {
    SetAlignment(taCenter);
    PrintLine("[SEM DADOS DE QR CODE]");
    SetAlignment(taLeft);
    return;
  }
  try {
    const std::string png = DecodeBase64(data);
    // Draws a 35 mm square centred in the printable area. The pen then moves down by the square's
    // side plus one line.
    const int side = MmToPixels(35);
    const int x = LeftEdge() + (PrintableWidth() - side) / 2;
    DrawPng(png, x, FCurY, side, side, "PNG inválido ou sem dimensões");
    FCurY += LineHeight() + side;
    FCurX = LeftEdge();
  } catch (const std::exception& e) {
    SetAlignment(taCenter);
    PrintLine(std::string("[QR CODE — ERRO: ") + e.what() + "]");
    SetAlignment(taLeft);
  }
}

void TGDIPrinter::PrintImage(const std::string& ABase64Data, int AWidthMm, int AHeightMm) {
  if (!FCanvas) return;
  const std::string data = RemoveLineBreaksAndBlanks(ABase64Data);
  if (data.empty()) return;
  try {
    const std::string bytes = DecodeBase64(data);
    TSurfacePtr png = LoadPng(bytes);
    if (!png) throw std::runtime_error("Imagem inv\\u00e1lida ou vazia");
    const int pw = cairo_image_surface_get_width(png.get());
    const int ph = cairo_image_surface_get_height(png.get());
    // A width below 1 mm means the full printable width. A height below 1 mm keeps the aspect
    // ratio: a 200 x 100 PNG drawn 576 dots wide becomes 288 dots tall.
    const int width = AWidthMm < 1 ? PrintableWidth() : MmToPixels(AWidthMm);
    const int height = AHeightMm < 1 ? static_cast<int>(std::nearbyint(static_cast<double>(width) * ph / pw))
                                     : MmToPixels(AHeightMm);
    int x = LeftEdge();
    if (FCurrentAlign == taCenter) x = LeftEdge() + (PrintableWidth() - width) / 2;
    else if (FCurrentAlign == taRight) x = RightEdge() - width;
    DrawPng(bytes, std::max(x, LeftEdge()), FCurY, width, height, "Imagem inv\\u00e1lida ou vazia");
    // The pen moves below the image plus half a line.
    FCurY += LineHeight() / 2 + height;
    FCurX = LeftEdge();
  } catch (const std::exception& e) {
    SetAlignment(taCenter);
    PrintLine(std::string("[IMAGEM — ERRO: ") + e.what() + "]");
    SetAlignment(taLeft);
  }
}

// Does nothing, whichever cut is asked for.
void TGDIPrinter::Cut(bool /*APartial*/) {}
