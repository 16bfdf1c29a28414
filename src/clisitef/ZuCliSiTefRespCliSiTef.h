#pragma once
// The response record of the CliSiTef engine. Every result field the library reports during a
// function is kept in Conteudo under its field code, escaped so that receipts with line breaks
// and accented bytes fit on one key-value line; ConteudoToProperty maps the codes to properties.
//   TZuCliSiTefRespCliSiTef resp;
//   resp.GravaInformacao(133, "000123");        // "133-000 = 000123"
//   resp.GravaInformacao(121, "LINHA 1\nLINHA 2");
//   resp.ConteudoToProperty();                  // NSU() == "000123", two receipt lines
#include <string>
#include <string_view>

#include "platform/Cp1252.h"
#include "tefcomponent/ZuCliSiTefResp.h"

class TZuCliSiTefRespCliSiTef : public TZuCliSiTefResp {
 public:
  TZuCliSiTefRespCliSiTef();

  // Approval is decided by the library's result code, never by a field.
  bool GetTransacaoAprovada() const override;
  void ConteudoToProperty() override;

  // Stores one result field (CP1252 text as the library wrote it). Installments (141, 142) take
  // the next free sequence from 1; every other code sequence 0. An empty text removes the entry.
  void GravaInformacao(int Identificacao, const AnsiString& Informacao);

  // Bytes below 32 or above 127 become "\x" + two upper-case hex digits.
  static std::string EscaparTexto(std::string_view bytes);
  // Replaces each "\xhh" by its byte (a blank when hh is not hex), repeating until none is left.
  static std::string DesescaparTexto(std::string_view texto);

  // Installments beyond the last sequence a key can hold are not read.
  static constexpr int kMaxSequencia = 999;
};
