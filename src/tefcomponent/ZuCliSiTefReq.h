#pragma once
// The TEF request being built. Each property keeps its last value and writes its key into
// Conteudo when set; Clear empties Conteudo but leaves the cached values alone.
//   TZuCliSiTefReq req;
//   req.SetHeader("CRT");
//   req.SetValorTotal(Currency::FromCents(1250));   // "003-000 = 1250"
// Text properties take UTF-8 and are written as CP1252; an empty text removes the key.
#include <string>

#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "tefcomponent/ZuCliSiTefArquivo.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"

class TZuCliSiTefReq {
 public:
  TZuCliSiTefReq();
  TZuCliSiTefReq(const TZuCliSiTefReq&) = delete;
  TZuCliSiTefReq& operator=(const TZuCliSiTefReq&) = delete;

  TZuCliSiTefArquivo& Conteudo() { return fConteudo; }
  const TZuCliSiTefArquivo& Conteudo() const { return fConteudo; }

  // Empties Conteudo, ID := 0, Header := "".
  void Clear();
  // Any further key, value as UTF-8.
  void GravaInformacao(int Identificacao, int Sequencia, const std::string& Informacao);

  const std::string& Header() const { return fHeader; }
  void SetHeader(const std::string& v);  // 000-000
  int ID() const { return fID; }
  void SetID(int v);  // 001-000, 0 removes the key
  const std::string& DocumentoVinculado() const { return fDocumentoVinculado; }
  void SetDocumentoVinculado(const std::string& v);  // 002-000, digits only
  Currency ValorTotal() const { return fValorTotal; }
  void SetValorTotal(Currency v);  // 003-000, hundredths
  int Moeda() const { return fMoeda; }
  void SetMoeda(int v);  // 004-000, 0 written as "0"
  const std::string& CMC7() const { return fCMC7; }
  void SetCMC7(const std::string& v);  // 005-000
  char TipoPessoa() const { return fTipoPessoa; }
  void SetTipoPessoa(char v);  // 006-000
  const std::string& DocumentoPessoa() const { return fDocumentoPessoa; }
  void SetDocumentoPessoa(const std::string& v);  // 007-000
  TDateTime DataCheque() const { return fDataCheque; }
  void SetDataCheque(TDateTime v);  // 008-000, DDMMYYYY
  const std::string& Rede() const { return fRede; }
  void SetRede(const std::string& v);  // 010-000
  const std::string& NSU() const { return fNSU; }
  void SetNSU(const std::string& v);  // 012-000, digits only
  TDateTime DataHoraTransacaoComprovante() const { return fDataHoraTransacaoComprovante; }
  void SetDataHoraTransacaoComprovante(TDateTime v);  // 022-000 date, 023-000 time
  const std::string& Finalizacao() const { return fFinalizacao; }
  void SetFinalizacao(const std::string& v);  // 027-000
  const std::string& Banco() const { return fBanco; }
  void SetBanco(const std::string& v);  // 033-000
  const std::string& Agencia() const { return fAgencia; }
  void SetAgencia(const std::string& v);  // 034-000
  const std::string& AgenciaDC() const { return fAgenciaDC; }
  void SetAgenciaDC(const std::string& v);  // 035-000
  const std::string& Conta() const { return fConta; }
  void SetConta(const std::string& v);  // 036-000
  const std::string& ContaDC() const { return fContaDC; }
  void SetContaDC(const std::string& v);  // 037-000
  const std::string& Cheque() const { return fCheque; }
  void SetCheque(const std::string& v);  // 038-000
  const std::string& ChequeDC() const { return fChequeDC; }
  void SetChequeDC(const std::string& v);  // 039-000

 private:
  void GravaTexto(int identificacao, const std::string& utf8);

  TZuCliSiTefArquivo fConteudo;
  TZuCliSiTefInformacao fInformacao;  // scratch converter

  std::string fHeader;
  int fID = 0;
  std::string fDocumentoVinculado;
  Currency fValorTotal;
  int fMoeda = 0;
  std::string fCMC7;
  char fTipoPessoa = ' ';
  std::string fDocumentoPessoa;
  TDateTime fDataCheque = 0;
  std::string fRede;
  std::string fNSU;
  TDateTime fDataHoraTransacaoComprovante = 0;
  std::string fFinalizacao;
  std::string fBanco;
  std::string fAgencia;
  std::string fAgenciaDC;
  std::string fConta;
  std::string fContaDC;
  std::string fCheque;
  std::string fChequeDC;
};
