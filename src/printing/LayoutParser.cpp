/*
 * Reads a layout document from a file or a string, checks it, and draws it by calling a
 * TGDIPrinter's style setters and Print methods element by element. ParseFile and ParseXML both
 * end in ParseBuffer. ParseBuffer turns a declared Windows-1252 document into UTF-8 and parses it
 * with pugixml. It rejects text that is not valid UTF-8, a second root element and repeated
 * attributes, and only then hands the root element to TRenderer. TRenderer dispatches each block
 * element by its lower-cased name. Most block kinds set a style, print, and put the style back to
 * left, normal size and not bold, so no style leaks into the next element.
 */
#include "printing/LayoutParser.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <glib.h>
#include <pugixml.hpp>

#include "platform/Cp1252.h"
#include "printing/GDIPrinter.h"

namespace {

// Element names and attribute values are compared after this, so they match in any case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Without the control characters and blanks at both ends.
std::string Trim(const std::string& s) {
  // Every byte up to and including the blank (0x00 to 0x20) is trimmed. The unsigned cast keeps
  // UTF-8 bytes of 0x80 and above from being read as negative and trimmed too.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Line breaks become blanks, runs of blanks one blank, and the ends are trimmed.
std::string NormalizeText(const std::string& raw) {
  const std::string trimmed = Trim(raw);
  std::string out;
  out.reserve(trimmed.size());
  // "\r\n" counts as one break, so "A\r\n  B" becomes "A B". Tabs inside the text are not blanks
  // here and stay as they are.
  for (size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c == '\r') {
      if (i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
      c = ' ';
    } else if (c == '\n') {
      c = ' ';
    }
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return Trim(out);
}

// Text of nested elements is appended depth first, so <line>Pago com <bold>PIX</bold></line> gives
// "Pago com PIX". Comments and processing instructions add nothing.
void CollectText(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    else if (child.type() == pugi::node_element) CollectText(child, out);
  }
}

std::string ElementText(const pugi::xml_node& node) {
  std::string raw;
  CollectText(node, raw);
  return NormalizeText(raw);
}

// Used where the text is data rather than words; its callers only trim the ends.
std::string ElementTextRaw(const pugi::xml_node& node) {
  std::string raw;
  CollectText(node, raw);
  return raw;
}

std::string NameOf(const pugi::xml_node& node) { return Lower(node.name()); }

// A missing attribute, or any value other than true, 1 or yes (any case, ends trimmed), reads as
// false.
bool BoolAttr(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  const std::string v = Lower(Trim(a.value()));
  return v == "true" || v == "1" || v == "yes";
}

// Accepts an optional sign followed by digits only. " 3 " gives 3 and "+7" gives 7, while "", "-",
// "3mm" or "2.5" give the fallback. A number too large for int makes stoi throw out_of_range,
// which also yields the fallback.
int IntAttr(const pugi::xml_node& node, const char* name, int fallback) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return fallback;
  const std::string v = Trim(a.value());
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (i == v.size()) return fallback;
  for (size_t j = i; j < v.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(v[j]))) return fallback;
  }
  try {
    return std::stoi(v);
  } catch (const std::exception&) {
    return fallback;
  }
}

// "double" maps to fsLarge and "large" to fsDblHeight. Any other value, including a missing size
// attribute read as "normal", gives fsNormal.
TFontSize SizeOf(const std::string& value) {
  const std::string v = Lower(value);
  if (v == "double") return fsLarge;
  if (v == "large") return fsDblHeight;
  return fsNormal;
}

TFontSize SizeAttr(const pugi::xml_node& node) { return SizeOf(node.attribute("size").as_string("normal")); }

class TRenderer {
 public:
  explicit TRenderer(TGDIPrinter& p) : p(p) {}

  // Text and comment nodes between blocks are skipped, and an element of any other name is ignored
  // together with everything inside it.
  void Block(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element) return;
    const std::string name = NameOf(node);
    if (name == "receipt" || name == "header" || name == "section") {
      for (pugi::xml_node child : node.children()) Block(child);
    } else if (name == "title") {
      // A title is always bold and centred; afterwards the style goes back to fixed defaults, not
      // to what was set before.
      p.SetAlignment(taCenter);
      p.SetFontSize(SizeAttr(node));
      p.SetBold(true);
      p.PrintLine(ElementText(node));
      p.SetBold(false);
      p.SetFontSize(fsNormal);
      p.SetAlignment(taLeft);
    } else if (name == "center") {
      Center(node);
    } else if (name == "line") {
      // Bold comes only from the attribute here; <bold> children are handled piece by piece in
      // Inline, and the empty PrintLine then ends the line.
      const bool bold = BoolAttr(node, "bold");
      p.SetAlignment(taLeft);
      p.SetFontSize(SizeAttr(node));
      if (bold) p.SetBold(true);
      Inline(node);
      p.PrintLine();
      if (bold) p.SetBold(false);
      p.SetFontSize(fsNormal);
    } else if (name == "row") {
      Row(node);
    } else if (name == "inverse") {
      const bool bold = BoolAttr(node, "bold");
      p.SetAlignment(taCenter);
      p.SetInverse(true);
      if (bold) p.SetBold(true);
      p.PrintLine(ElementText(node));
      if (bold) p.SetBold(false);
      p.SetInverse(false);
      p.SetAlignment(taLeft);
    } else if (name == "qrcode") {
      // Only the ends of the payload are trimmed and the text is not normalised, so line breaks
      // inside a base64 payload are passed on as they are.
      p.PrintQRCode(Trim(ElementTextRaw(node)), node.attribute("title").as_string(""));
    } else if (name == "image") {
      Image(node);
    } else if (name == "hr") {
      p.PrintHRule();
    } else if (name == "feed") {
      // A missing or unreadable lines attribute feeds one line.
      p.PrintLineFeed(IntAttr(node, "lines", 1));
    } else if (name == "cut") {
      p.Cut(true);
    }
  }

 private:
  // A centred line. When it holds a <bold> element its whole text is printed bold, since a
  // centred line is drawn in one style.
  void Center(const pugi::xml_node& node) {
    // Only direct <bold> children count, besides the bold attribute; a <bold> nested deeper does
    // not make the line bold.
    bool bold = BoolAttr(node, "bold");
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_element && NameOf(child) == "bold") bold = true;
    }
    p.SetAlignment(taCenter);
    p.SetFontSize(SizeAttr(node));
    if (bold) p.SetBold(true);
    p.PrintLine(ElementText(node));
    if (bold) p.SetBold(false);
    p.SetFontSize(fsNormal);
    p.SetAlignment(taLeft);
  }

  // A missing <left> or <right> prints as empty text, and when one is given twice the last wins.
  // Bold is passed as PrintRow's argument rather than through SetBold.
  void Row(const pugi::xml_node& node) {
    std::string left, right;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string name = NameOf(child);
      if (name == "left") left = ElementText(child);
      else if (name == "right") right = ElementText(child);
    }
    p.SetFontSize(SizeAttr(node));
    p.PrintRow(left, right, BoolAttr(node, "bold"));
    p.SetFontSize(fsNormal);
  }

  void Image(const pugi::xml_node& node) {
    p.PrintImage(Trim(ElementTextRaw(node)), IntAttr(node, "width", 0), IntAttr(node, "height", 0));
  }

  // Each non-empty text piece gets a trailing blank, standing in for the gap that normalisation
  // trimmed. "Pago com <bold>PIX</bold>" gives PrintText("Pago com "), then "PIX " in bold.
  void Inline(const pugi::xml_node& node) {
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_pcdata) {
        const std::string text = NormalizeText(child.value());
        if (!text.empty()) p.PrintText(text + " ");
      } else if (child.type() == pugi::node_element) {
        const std::string name = NameOf(child);
        if (name == "bold") {
          // The size is saved and restored, so a bold run inside a large line returns to the
          // line's size. Only size "double" or "large" changes it; any other value keeps the
          // current size.
          const TFontSize previous = p.CurrentFontSize();
          const std::string size = Lower(child.attribute("size").as_string(""));
          if (size == "double" || size == "large") p.SetFontSize(SizeOf(size));
          p.SetBold(true);
          Inline(child);
          p.SetBold(false);
          p.SetFontSize(previous);
        } else if (name == "image") {
          // Ends the text so far, so the picture starts on a line of its own.
          p.PrintLine();
          Image(child);
        } else {
          // Inline elements of any other name are transparent: their text prints in the current
          // style.
          Inline(child);
        }
      }
    }
  }

  TGDIPrinter& p;
};

// What pugixml lets through but a well-formed document cannot hold: a second root element, or an
// attribute given twice on one element. Empty when there is none.
std::string WellFormednessFault(const pugi::xml_document& doc) {
  // Only element children of the document node count; a declaration or comment beside the root
  // does not.
  int roots = 0;
  for (pugi::xml_node child : doc.children()) roots += child.type() == pugi::node_element ? 1 : 0;
  if (roots > 1) return "mais de um elemento raiz";
  struct Walker : pugi::xml_tree_walker {
    std::string fault;
    bool for_each(pugi::xml_node& node) override {
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
          if (std::string(a.name()) == b.name()) {
            fault = std::string("atributo repetido: ") + a.name();
            return false;
          }
        }
      }
      return true;
    }
  } walker;
  // pugixml's traverse is not a const member, hence the cast. Returning false stops at the first
  // repeated attribute, so only that one is reported.
  const_cast<pugi::xml_document&>(doc).traverse(walker);
  return walker.fault;
}

// The one 8-bit encoding pugixml does not read itself: the Windows code page Brazilian
// front ends often declare.
bool DeclaresWindows1252(const std::string& bytes) {
  // Only a text that starts with "<?xml" at once is checked, so a byte-order mark or a leading
  // blank means no declaration is seen. The names are searched anywhere in the declaration, in any
  // case.
  if (bytes.compare(0, 5, "<?xml") != 0) return false;
  const size_t end = bytes.find("?>");
  if (end == std::string::npos) return false;
  const std::string decl = Lower(bytes.substr(0, end));
  return decl.find("windows-1252") != std::string::npos || decl.find("cp1252") != std::string::npos;
}

}  // namespace

TLayoutParser::TLayoutParser(TGDIPrinter& ABuilder) : FBuilder(ABuilder) {}

void TLayoutParser::ParseFile(const std::string& AArquivo) {
  std::error_code ec;
  // The error-code overload turns a missing path, a directory or an unreachable path into the same
  // "not found" error instead of a filesystem exception.
  if (!std::filesystem::is_regular_file(AArquivo, ec))
    throw std::runtime_error("Arquivo de leiaute nao encontrado: " + AArquivo);
  std::ifstream in(AArquivo, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A file that fails to open leaves failbit set without eof, which throws here.
  if (!in && !in.eof()) throw std::runtime_error("Falha ao ler o arquivo de leiaute: " + AArquivo);
  ParseBuffer(bytes.str());
}

void TLayoutParser::ParseXML(const std::string& AXml) {
  // Unlike ParseFile, the text is trimmed first, so blanks before "<?xml" do not hide a
  // Windows-1252 declaration.
  const std::string text = Trim(AXml);
  if (text.empty()) throw std::runtime_error("Conteudo XML vazio.");
  ParseBuffer(text);
}

void TLayoutParser::ParseBuffer(std::string ABytes) {
  pugi::xml_encoding encoding = pugi::encoding_auto;
  // The converted bytes are UTF-8, so pugixml is told that rather than left to go by the
  // declaration.
  if (DeclaresWindows1252(ABytes)) {
    ABytes = Cp1252ToUtf8(ABytes);
    encoding = pugi::encoding_utf8;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer(ABytes.data(), ABytes.size(), pugi::parse_default | pugi::parse_declaration, encoding);
  if (!result)
    throw std::runtime_error(std::string("XML inválido: ") + result.description() + " (posição " +
                             std::to_string(result.offset) + ")");
  // pugixml takes UTF-8 as it comes; bytes of another encoding (Latin-1 with no declaration)
  // would reach the paper as boxes.
  const char* invalid = nullptr;
  // The position reported is a byte index into ABytes, after any Windows-1252 conversion, so it
  // can differ from the position in the file.
  if (result.encoding == pugi::encoding_utf8 &&
      !g_utf8_validate(ABytes.data(), static_cast<gssize>(ABytes.size()), &invalid)) {
    throw std::runtime_error("XML inválido: texto que não é UTF-8 válido (posição " +
                             std::to_string(invalid - ABytes.data()) + ")");
  }
  const std::string fault = WellFormednessFault(doc);
  if (!fault.empty()) throw std::runtime_error("XML inválido: " + fault);
  // Nothing is drawn until every check above passes. A failure thrown by the printer while
  // rendering leaves what was drawn so far.
  TRenderer(FBuilder).Block(doc.document_element());
}
