/*
 * Tests TLayoutParser, which reads a receipt layout in XML and turns it into calls on a
 * TGDIPrinter. A recording subclass replaces every drawing call with a text entry, tagged with the
 * alignment, bold, size and inverse in force. Each document is then checked against the expected
 * list of calls. Other tests check that malformed or blank documents raise before anything is
 * drawn, that files are read in the encoding they declare, and that images and QR codes reach a
 * real preview page at the right size and place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/TempDir.h"
#include "ImageHelpers.h"
#include "printing/GDIPrinter.h"
#include "printing/LayoutParser.h"

namespace {

// Records every drawing call with the style in force, e.g. "line(Loja)@cBL": alignment l/c/r,
// then B for bold, L for fsLarge, H for fsDblHeight, W for fsDblWidth, I for inverse.
class CallRecorder : public TGDIPrinter {
 public:
  // No preview is begun and every drawing method is overridden, so nothing is drawn; only the
  // calls are recorded.
  CallRecorder() : TGDIPrinter("rec") {}
  void PrintText(const std::string& t) override { calls.push_back("text(" + t + ")@" + Style()); }
  void PrintLine(const std::string& t) override { calls.push_back("line(" + t + ")@" + Style()); }
  void PrintRow(const std::string& l, const std::string& r, bool b) override {
    calls.push_back("row(" + l + "|" + r + "|" + (b ? "1" : "0") + ")@" + Style());
  }
  void PrintHRule() override { calls.push_back("hr@" + Style()); }
  void PrintLineFeed(int n) override { calls.push_back("feed(" + std::to_string(n) + ")"); }
  void PrintQRCode(const std::string& d, const std::string& t) override { calls.push_back("qr(" + d + "|" + t + ")"); }
  void PrintImage(const std::string& d, int w, int h) override {
    calls.push_back("image(" + d + "|" + std::to_string(w) + "|" + std::to_string(h) + ")@" + Style());
  }
  void Cut(bool) override { calls.push_back("cut"); }

  std::string Style() const {
    // The letters are taken by indexing the strings with the enum values. Normal size, value 0, is
    // skipped, so '?' is never used.
    std::string s(1, "lcr"[CurrentAlign()]);
    if (CurrentBold()) s += "B";
    if (CurrentFontSize() != fsNormal) s += "?LHW"[CurrentFontSize()];
    if (CurrentInverse()) s += "I";
    return s;
  }
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  // Each UTF-16 code unit is written low byte first; the caller supplies the byte-order mark.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

Calls Render(const std::string& xml) {
  CallRecorder rec;
  rec.Initialize();
  // The parser is a temporary that drives the recorder; the calls it made are returned.
  TLayoutParser(rec).ParseXML(xml);
  return rec.calls;
}

TEST(LayoutParser, ElementsDriveThePrinter) {
  struct Case {
    std::string name, xml;
    Calls calls;
  };
  // Among the rules shown: titles are always bold and centred, with their text trimmed and runs of
  // blanks collapsed. Inline text is printed word by word with a trailing space, and line() closes
  // the line. Style resets after each element. Bad or missing feed counts mean 1. Rows keep their
  // last right cell. Images inside a line end that line first.
  const Case cases[] = {
      {"title is bold whatever bold says; style reset after",
       "<receipt><title size='DOUBLE' bold='false'>  Loja\r\n   1 \n</title><hr/></receipt>",
       {"line(Loja 1)@cBL", "hr@l"}},
      {"unknown size is normal", "<receipt><title size='huge'>X</title></receipt>", {"line(X)@cB"}},
      {"large is double height", "<receipt><center size='large'>X</center></receipt>", {"line(X)@cH"}},
      {"line with text, bold and text", "<receipt><line>a <bold>b</bold> c</line></receipt>",
       {"text(a )@l", "text(b )@lB", "text(c )@l", "line()@l"}},
      {"bold yes with blanks and capitals", "<receipt><line bold=' YES '>x</line><hr/></receipt>",
       {"text(x )@lB", "line()@lB", "hr@l"}},
      {"bold other word", "<receipt><line bold='on'>x</line></receipt>", {"text(x )@l", "line()@l"}},
      {"feed counts", "<receipt><feed lines='abc'/><feed lines='0'/><feed/><feed lines='3'/></receipt>",
       {"feed(1)", "feed(0)", "feed(1)", "feed(3)"}},
      {"stray text in header", "<receipt><header>stray<hr/></header></receipt>", {"hr@l"}},
      {"unknown root", "<doc><hr/></doc>", {}},
      {"root may be a section", "<section><hr/></section>", {"hr@l"}},
      {"element names ignore case", "<RECEIPT><Hr/><CUT/></RECEIPT>", {"hr@l", "cut"}},
      {"row keeps the last cell", "<receipt><row bold='1' size='double'><left>A</left><right>1</right>"
                                  "<right> 2 </right><x>q</x></row><hr/></receipt>",
       {"row(A|2|1)@lL", "hr@l"}},
      {"inverse", "<receipt><inverse bold='true'>PAGO</inverse><hr/></receipt>", {"line(PAGO)@cBI", "hr@l"}},
      {"qrcode", "<receipt><qrcode title='PIX'>\n abc= \n</qrcode></receipt>", {"qr(abc=|PIX)"}},
      {"image sizes", "<receipt><image width='40' height='x'> DATA </image></receipt>", {"image(DATA|40|0)@l"}},
      {"image inside a line ends the line first",
       "<receipt><line>a<image width='10'>D</image>b</line></receipt>",
       {"text(a )@l", "line()@l", "image(D|10|0)@l", "text(b )@l", "line()@l"}},
      {"center holding bold prints one bold centred line",
       "<receipt><center>Total <bold>10,00</bold></center></receipt>", {"line(Total 10,00)@cB"}},
      {"CDATA counts in element text", "<receipt><title><![CDATA[A&B]]></title></receipt>", {"line(A&B)@cB"}},
      {"CDATA and comments are skipped inline", "<receipt><line><![CDATA[x]]><!-- c -->y</line></receipt>",
       {"text(y )@l", "line()@l"}},
      {"sizes inside a line", "<receipt><line size='double'>a<bold size='large'>b</bold><bold>c</bold></line><hr/></receipt>",
       {"text(a )@lL", "text(b )@lBH", "text(c )@lBL", "line()@lL", "hr@l"}},
      {"other inline elements are transparent", "<receipt><line><i>a<u>b</u></i></line></receipt>",
       {"text(a )@l", "text(b )@l", "line()@l"}},
      {"unknown block elements are ignored", "<receipt><para>x</para><hr/></receipt>", {"hr@l"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole call list is compared, so order, extra calls and style letters all count.
    EXPECT_EQ(Render(c.xml), c.calls);
  }
}

TEST(LayoutParser, MalformedDocumentsRaise) {
  const std::string cases[] = {
      "<receipt>", "<receipt><line></receipt>", "texto", "<a></a><b></b>", "<r a='1' a='2'/>",
      // Latin-1 bytes read as UTF-8, with no declaration or under a UTF-8 one
      "<receipt><title>A\xE7\xE3o</title></receipt>",
      "<?xml version='1.0' encoding='UTF-8'?><receipt><line>ok</line><title>A\xE7\xE3o</title></receipt>",
      "<receipt><title a='\xE7'>x</title></receipt>",
  };
  // Each case must fail with a message starting "XML inválido: ".
  for (const std::string& xml : cases) {
    SCOPED_TRACE(xml);
    CallRecorder rec;
    try {
      TLayoutParser(rec).ParseXML(xml);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("XML inválido: ", 0), 0u) << e.what();
    }
    // No calls at all, even for the document whose valid <line> comes before the bad title, so the
    // whole text is checked before drawing starts.
    EXPECT_TRUE(rec.calls.empty());
  }
  for (const std::string blank : {"", " \r\n\t "}) {
    CallRecorder rec;
    try {
      TLayoutParser(rec).ParseXML(blank);
      ADD_FAILURE() << "no error for a blank text";
    } catch (const std::runtime_error& e) {
      // Empty or all-blank input gets its own message instead of the XML error.
      EXPECT_STREQ(e.what(), "Conteudo XML vazio.");
    }
  }
}

TEST(LayoutParser, FilesAreReadInTheEncodingTheyDeclare) {
  TempDir dir;
  struct Case {
    std::string name, bytes;
  };
  // Each file spells the same title in a different encoding, and all must reach the printer as the
  // same UTF-8 bytes. The UTF-16 file has only a byte-order mark, no declaration, and a title as
  // its root.
  const Case cases[] = {
      {"utf8", "<?xml version='1.0' encoding='UTF-8'?><receipt><title>A\xC3\xA7\xC3\xA3o</title></receipt>"},
      {"latin1", "<?xml version='1.0' encoding='ISO-8859-1'?><receipt><title>A\xE7\xE3o</title></receipt>"},
      {"cp1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><receipt><title>A\xE7\xE3o</title></receipt>"},
      {"utf16 with BOM", Utf16Le(u"\uFEFF<title>A\u00E7\u00E3o</title>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File(c.name + ".gdi");
    TempDir::Write(file, c.bytes);
    CallRecorder rec;
    TLayoutParser(rec).ParseFile(file);
    EXPECT_EQ(rec.calls, Calls{"line(A\xC3\xA7\xC3\xA3o)@cB"});
  }
}

TEST(LayoutParser, MissingFileNamesThePath) {
  CallRecorder rec;
  try {
    TLayoutParser(rec).ParseFile("/nonexistent/x.gdi");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The message carries the path exactly as given.
    EXPECT_STREQ(e.what(), "Arquivo de leiaute nao encontrado: /nonexistent/x.gdi");
  }
}

// Pictures indented with tabs, as an editor leaves them, are drawn like any other.
TEST(LayoutParser, IndentedPicturesAreDrawn) {
  const std::string red = EncodeBase64(SolidPng(10, 10, 1, 0, 0));
  // The Base64 is split across lines and indented with tabs inside the element text.
  const std::string indented = "\n\t\t" + red.substr(0, 12) + "\n\t\t" + red.substr(12) + "\n\t";
  struct Case {
    std::string xml;
    int sideMm;
  };
  // The image asks for a 20 mm width, and the QR code is always 35 mm. The source picture is
  // square, so height equals width.
  const Case cases[] = {
      {"<receipt>\n\t<image width='20'>" + indented + "</image>\n</receipt>", 20},
      {"<receipt>\n\t<qrcode>" + indented + "</qrcode>\n</receipt>", 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    TGDIPrinter p("x");
    p.BeginPreview(600);
    p.Initialize();
    TLayoutParser(p).ParseXML(c.xml);
    const int side = p.MmToPixels(c.sideMm);
    auto page = p.EndPreview();
    const Box box = BoundingBox(page.get(), IsRed);
    EXPECT_EQ(box.Width(), side);
    EXPECT_EQ(box.Height(), side);
  }
}

// The whole path on a real drawing: an inverse band, a rule and a picture land on the page.
TEST(LayoutParser, DrawsOnThePreview) {
  TGDIPrinter p("x");
  p.BeginPreview(300);
  p.Initialize();
  const int lh = p.LineHeight();
  // PAGO takes the first line, the rule the second and the picture starts at the third.
  TLayoutParser(p).ParseXML("<receipt><inverse>PAGO</inverse><hr/><image width='20'>" +
                            EncodeBase64(SolidPng(10, 10, 1, 0, 0)) + "</image></receipt>");
  const int left = p.LeftEdge(), right = p.RightEdge(), side = p.MmToPixels(20);
  auto page = p.EndPreview();
  // Row 1 is inside the inverse band, which runs the full printable width.
  EXPECT_TRUE(IsDark(PixelAt(page.get(), left, 1)));
  EXPECT_TRUE(IsDark(PixelAt(page.get(), right - 1, 1)));
  // The rule sits half a line into the second line and spans right − left pixels exactly.
  EXPECT_EQ(CountInRow(page.get(), lh + lh / 2, IsDark), right - left);
  const Box red = BoundingBox(page.get(), IsRed);
  // The picture's top is exactly at the cursor, with no gap before it.
  EXPECT_EQ(red.top, 2 * lh);
  EXPECT_EQ(red.Width(), side);
  EXPECT_EQ(red.Height(), side);
}

}  // namespace
