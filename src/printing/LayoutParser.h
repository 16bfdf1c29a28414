#pragma once
// Walks a receipt written in the layout language and draws it on a TGDIPrinter. The parser keeps
// no layout state: style is set on the printer before each element and reset after it.
//
//   <receipt>
//     <title size="double">LOJA 1</title>
//     <hr/>
//     <row bold="true"><left>Total</left><right>10,00</right></row>
//     <line>Pago com <bold>PIX</bold></line>
//     <qrcode title="Pague aqui">iVBORw0KGgo...</qrcode>
//     <feed lines="3"/>
//     <cut/>
//   </receipt>
//
//   TLayoutParser parser(printer);
//   parser.ParseFile("/opt/kelvra/123_Temp.gdi");
#include <string>

class TGDIPrinter;

class TLayoutParser {
 public:
  explicit TLayoutParser(TGDIPrinter& ABuilder);

  // Throws "Arquivo de leiaute nao encontrado: <path>" for a missing file and an error for XML
  // that does not parse; what was drawn before a failure stays drawn.
  void ParseFile(const std::string& AArquivo);
  // Throws "Conteudo XML vazio." for a blank text.
  void ParseXML(const std::string& AXml);

 private:
  void ParseBuffer(std::string ABytes);

  TGDIPrinter& FBuilder;
};
