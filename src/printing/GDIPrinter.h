#pragma once
// Draws a receipt on a narrow roll printer, in device pixels, with a cursor and a current text
// style. Text goes through Pango, shapes and pictures through cairo; a job is one page as tall
// as what was drawn, sent to the CUPS queue as a PDF when it ends.
//
//   TGDIPrinter p("recibo");
//   p.BeginPrint();  p.Initialize();
//   p.SetAlignment(taCenter);  p.PrintLine("LOJA 1");  p.SetAlignment(taLeft);
//   p.PrintRow("Total", "10,00", true);  p.PrintHRule();
//   p.EndPrint();
//
// Preview draws on an image instead (BeginPreview / EndPreview), which is also how the tests see
// what was drawn.
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoLayout PangoLayout;
struct TCupsDestination;

enum TTextAlign { taLeft, taCenter, taRight };
enum TFontSize { fsNormal, fsLarge, fsDblHeight, fsDblWidth };

struct TCairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const;
};
using TSurfacePtr = std::unique_ptr<cairo_surface_t, TCairoSurfaceDeleter>;

class TGDIPrinter {
 public:
  static constexpr int kDefaultDpi = 203;
  static constexpr int kDefaultPaperWidthMm = 80;
  static constexpr int kPreviewHeight = 6000;

  explicit TGDIPrinter(std::string APrinterName);
  // Aborts an open job.
  virtual ~TGDIPrinter();
  TGDIPrinter(const TGDIPrinter&) = delete;
  TGDIPrinter& operator=(const TGDIPrinter&) = delete;

  // Finds the CUPS queue (ignoring case) and opens a job on it. Throws "Impressora nao
  // encontrada..." when there is no such queue.
  void BeginPrint();
  void Initialize();
  // Renders the page to PDF and submits it with the title "Cupom Fiscal". Throws when CUPS
  // refuses it; the job is dropped either way.
  void EndPrint();
  void CancelPrint();
  bool SendToPrinter();

  // A job's page without a queue: drawn on paper of `dest`'s size, resolution and margins, exactly
  // as BeginPrint and EndPrint draw it for that queue. EndPaper gives the paper as the device's
  // dots (what EndPrint would send, before it becomes a PDF page); null when no page is open.
  void BeginPaper(const TCupsDestination& dest);
  TSurfacePtr EndPaper();

  void BeginPreview(int AWidthPx);
  // Preview as a device of `ADpi` would draw it.
  void BeginPreview(int AWidthPx, int ADpi);
  // The preview cut to the used height; null when no preview is open.
  TSurfacePtr EndPreview();

  // Style and drawing are virtual so that a layout can be checked call by call.
  virtual void SetAlignment(TTextAlign AAlign) { FCurrentAlign = AAlign; }
  virtual void SetBold(bool ABold) { FCurrentBold = ABold; }
  virtual void SetFontSize(TFontSize ASize) { FCurrentSize = ASize; }
  virtual void SetInverse(bool AInverse) { FCurrentInv = AInverse; }

  virtual void PrintText(const std::string& Text);
  virtual void PrintLine(const std::string& AText = "");
  virtual void PrintRow(const std::string& ALeft, const std::string& ARight, bool ABold);
  virtual void PrintHRule();
  virtual void PrintLineFeed(int ALines);
  virtual void PrintQRCode(const std::string& ABase64Data, const std::string& ATitle);
  virtual void PrintImage(const std::string& ABase64Data, int AWidthMm, int AHeightMm);
  virtual void Cut(bool APartial);

  const std::string& PrinterName() const { return FPrinterName; }
  void SetPrinterName(const std::string& v) { FPrinterName = v; }
  int NormalFontPt() const { return FNormalPt; }
  void SetNormalFontPt(int v) { FNormalPt = v; }
  int LargeFontPt() const { return FLargePt; }
  void SetLargeFontPt(int v) { FLargePt = v; }
  int CurrentY() const { return FCurY; }
  int CurrentX() const { return FCurX; }
  TFontSize CurrentFontSize() const { return FCurrentSize; }
  bool CurrentBold() const { return FCurrentBold; }
  TTextAlign CurrentAlign() const { return FCurrentAlign; }
  bool CurrentInverse() const { return FCurrentInv; }
  bool IsPrinting() const { return FIsPrinting; }

  // Measures in device pixels.
  int PageWidth() const { return FPageWidth; }
  int DpiY() const { return FDpiY; }
  int MarginLeft() const { return FMarginLeft; }
  int MarginRight() const { return FMarginRight; }
  int MarginTop() const { return FMarginTop; }
  int LeftEdge() const { return FMarginLeft; }
  int RightEdge() const { return FPageWidth - FMarginRight; }
  int PrintableWidth() const { return FPageWidth - FMarginLeft - FMarginRight; }
  int PointsToPixels(int APoints) const;
  int MmToPixels(double AMm) const;
  // Character height of the current size; the font is asked for exactly this many pixels.
  int FontHeight() const;
  // Height of "Mgy" in the current font; 20 without a surface.
  int LineHeight();
  // Width of `AText` in the current font; 0 without a surface.
  int TextWidth(const std::string& AText);

 private:
  void ComputeMargins();
  void DropSurface();
  void ApplyFont();
  void DrawText(int X, int Y, const std::string& AText, bool AWhite);
  void FillBlack(int X, int Y, int W, int H);
  void StrokeLine(double X1, double Y1, double X2, double Y2);
  std::vector<std::string> WordWrap(const std::string& AText);
  void DrawPng(const std::string& APng, int X, int Y, int W, int H, const char* AInvalidText);

  cairo_t* FCanvas = nullptr;
  int FCurY = 0;
  int FCurX = 0;
  int FPageWidth = 0;
  int FMarginLeft = 0;
  int FMarginRight = 0;
  int FMarginTop = 0;
  int FDpiX = 96;
  int FDpiY = 96;
  TSurfacePtr FPreviewBmp;
  bool FIsPrinting = false;
  std::string FPrinterName;
  bool FCurrentBold = false;
  TFontSize FCurrentSize = fsNormal;
  TTextAlign FCurrentAlign = taLeft;
  bool FCurrentInv = false;
  int FNormalPt = 9;
  int FLargePt = 10;

  TSurfacePtr fPage;         // the job's page while printing (a recording surface)
  // Where the page lies on the paper of the open job, in device pixels.
  int fPaperWidth = 0;
  int fOriginX = 0;
  int fOriginY = 0;
  int fBottomMargin = 0;
  std::string fQueueName;    // the CUPS queue of the open job, as CUPS spells it
  PangoLayout* fLayout = nullptr;
  double fPenWidth = 1;
};
