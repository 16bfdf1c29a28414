/*
 * Builds a TEF request. Each setter caches its argument and writes the matching key, always at
 * sequence 0, into Conteudo. Text is converted from UTF-8 to CP1252, and numbers, amounts and
 * dates go through the fInformacao scratch value, so they get its layouts and its empty-text-for-0
 * rule.
 */
#include "tefcomponent/ZuCliSiTefReq.h"

#include "platform/Cp1252.h"

TZuCliSiTefReq::TZuCliSiTefReq() { Clear(); }

void TZuCliSiTefReq::Clear() {
  fConteudo.Clear();
  SetID(0);
  SetHeader("");
}

void TZuCliSiTefReq::GravaInformacao(int Identificacao, int Sequencia, const std::string& Informacao) {
  fConteudo.GravaInformacao(Identificacao, Sequencia, Utf8ToCp1252(Informacao));
}

void TZuCliSiTefReq::GravaTexto(int identificacao, const std::string& utf8) {
  // Every text property passes through GravaInformacao, so the CP1252 conversion happens in one
  // place.
  GravaInformacao(identificacao, 0, utf8);
}

void TZuCliSiTefReq::SetHeader(const std::string& v) {
  fHeader = v;
  GravaTexto(0, v);
}

void TZuCliSiTefReq::SetID(int v) {
  fID = v;
  fInformacao.SetAsInteger(v);
  fConteudo.GravaInformacao(1, 0, fInformacao);
}

void TZuCliSiTefReq::SetDocumentoVinculado(const std::string& v) {
  // The cached value is the filtered one: "12.345-6" is both stored and written as "123456".
  fDocumentoVinculado = tefvalue::DigitsOnly(v);
  GravaTexto(2, fDocumentoVinculado);
}

void TZuCliSiTefReq::SetValorTotal(Currency v) {
  fValorTotal = v;
  // 1250 hundredths writes "1250", 5 writes "005", and zero writes empty text.
  fInformacao.SetAsCurrency(v);
  fConteudo.GravaInformacao(3, 0, fInformacao);
}

void TZuCliSiTefReq::SetMoeda(int v) {
  fMoeda = v;
  fConteudo.GravaInformacao(4, 0, std::to_string(v));
}

void TZuCliSiTefReq::SetCMC7(const std::string& v) {
  fCMC7 = v;
  GravaTexto(5, v);
}

void TZuCliSiTefReq::SetTipoPessoa(char v) {
  fTipoPessoa = v;
  // The byte is written as given, with no UTF-8 conversion, and the getter returns that same byte.
  fConteudo.GravaInformacao(6, 0, AnsiString(1, v));
}

void TZuCliSiTefReq::SetDocumentoPessoa(const std::string& v) {
  fDocumentoPessoa = v;
  GravaTexto(7, v);
}

void TZuCliSiTefReq::SetDataCheque(TDateTime v) {
  fDataCheque = v;
  fInformacao.SetAsDate(v);
  fConteudo.GravaInformacao(8, 0, fInformacao);
}

void TZuCliSiTefReq::SetRede(const std::string& v) {
  fRede = v;
  GravaTexto(10, v);
}

void TZuCliSiTefReq::SetNSU(const std::string& v) {
  fNSU = tefvalue::DigitsOnly(v);
  GravaTexto(12, fNSU);
}

void TZuCliSiTefReq::SetDataHoraTransacaoComprovante(TDateTime v) {
  fDataHoraTransacaoComprovante = v;
  // One value fills two keys: DDMMYYYY under 022-000, then HHNNSS under 023-000. The response
  // mapping adds these two keys back together into one timestamp.
  fInformacao.SetAsDate(v);
  fConteudo.GravaInformacao(22, 0, fInformacao);
  fInformacao.SetAsTime(v);
  fConteudo.GravaInformacao(23, 0, fInformacao);
}

void TZuCliSiTefReq::SetFinalizacao(const std::string& v) {
  fFinalizacao = v;
  GravaTexto(27, v);
}

void TZuCliSiTefReq::SetBanco(const std::string& v) {
  fBanco = v;
  GravaTexto(33, v);
}

void TZuCliSiTefReq::SetAgencia(const std::string& v) {
  fAgencia = v;
  GravaTexto(34, v);
}

void TZuCliSiTefReq::SetAgenciaDC(const std::string& v) {
  fAgenciaDC = v;
  GravaTexto(35, v);
}

void TZuCliSiTefReq::SetConta(const std::string& v) {
  fConta = v;
  GravaTexto(36, v);
}

void TZuCliSiTefReq::SetContaDC(const std::string& v) {
  fContaDC = v;
  GravaTexto(37, v);
}

void TZuCliSiTefReq::SetCheque(const std::string& v) {
  fCheque = v;
  GravaTexto(38, v);
}

void TZuCliSiTefReq::SetChequeDC(const std::string& v) {
  fChequeDC = v;
  GravaTexto(39, v);
}
