#pragma once
// TEF response records. The lines of a response live in Conteudo; the properties are derived
// from them by the ConteudoToProperty of the concrete record class.
//   TZuCliSiTefRespTXT resp;
//   resp.LeArquivo("/var/lib/tef/resp.001");   // Clear + read + ConteudoToProperty
//   if (resp.TransacaoAprovada()) ... resp.NSU() ... resp.ImagemComprovante1aVia() ...
// Text properties are UTF-8 (converted from the CP1252 lines); receipt images are UTF-8 lines.
// Derived records (one per manager kind) fill the protected fields directly.
#include <memory>
#include <string>
#include <vector>

#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "tefcomponent/ZuCliSiTefArquivo.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"
#include "tefcomponent/ZuCliSiTefTipos.h"

class TZuCliSiTefRespParcela {
 public:
  TDateTime Vencimento = 0;
  Currency Valor;
  std::string NSUParcela;
};

// Owning list of installments.
class TZuCliSiTefRespParcelas {
 public:
  int Count() const { return static_cast<int>(fItens.size()); }
  void Clear() { fItens.clear(); }
  // Returns the index of the new item.
  int Add(std::unique_ptr<TZuCliSiTefRespParcela> parcela);
  void Insert(int Index, std::unique_ptr<TZuCliSiTefRespParcela> parcela);
  void Delete(int Index);
  // std::out_of_range outside 0..Count-1.
  TZuCliSiTefRespParcela& GetObject(int Index) const;
  void SetObject(int Index, std::unique_ptr<TZuCliSiTefRespParcela> parcela);

 private:
  void CheckIndex(int Index, int limite) const;
  std::vector<std::unique_ptr<TZuCliSiTefRespParcela>> fItens;
};

using TZuCliSiTefComprovante = std::vector<std::string>;

class TZuCliSiTefResp {
 public:
  TZuCliSiTefResp();
  virtual ~TZuCliSiTefResp();
  TZuCliSiTefResp(const TZuCliSiTefResp&) = delete;
  TZuCliSiTefResp& operator=(const TZuCliSiTefResp&) = delete;

  // Empties the lines, installments and receipt images and resets the properties the response
  // lines describe; the fields only an engine mapping fills, Pendente, TipoGP and
  // ComprovanteRecebido keep their values.
  void Clear();
  // Clear, read the file into Conteudo, ConteudoToProperty.
  void LeArquivo(const std::string& NomeArquivo);
  // Takes the source's lines and derives this record's properties from them with this record's
  // own ConteudoToProperty; copies ArqBackup and TipoGP. Nothing else is copied or reset.
  void Assign(const TZuCliSiTefResp& Source);
  TZuCliSiTefInformacao& LeInformacao(int Identificacao, int Sequencia);

  virtual bool GetTransacaoAprovada() const;  // always true here
  virtual void ConteudoToProperty();           // does nothing here
  bool TransacaoAprovada() const { return GetTransacaoAprovada(); }

  TZuCliSiTefArquivo& Conteudo() { return fConteudo; }
  const TZuCliSiTefArquivo& Conteudo() const { return fConteudo; }
  TZuCliSiTefRespParcelas& Parcelas() { return fParcelas; }
  const TZuCliSiTefRespParcelas& Parcelas() const { return fParcelas; }
  const TZuCliSiTefComprovante& ImagemComprovante1aVia() const { return fImagemComprovante1aVia; }
  const TZuCliSiTefComprovante& ImagemComprovante2aVia() const { return fImagemComprovante2aVia; }

  const std::string& Header() const { return fHeader; }
  int ID() const { return fID; }
  const std::string& DocumentoVinculado() const { return fDocumentoVinculado; }
  Currency ValorTotal() const { return fValorTotal; }
  Currency ValorOriginal() const { return fValorOriginal; }
  Currency Saque() const { return fSaque; }
  Currency Desconto() const { return fDesconto; }
  int Moeda() const { return fMoeda; }
  const std::string& CMC7() const { return fCMC7; }
  char TipoPessoa() const { return fTipoPessoa; }  // CP1252 byte, ' ' when none
  const std::string& DocumentoPessoa() const { return fDocumentoPessoa; }
  TDateTime DataCheque() const { return fDataCheque; }
  const std::string& Rede() const { return fRede; }
  const std::string& CodigoEstabelecimento() const { return fCodigoEstabelecimento; }
  const std::string& NSUComprovante() const { return fNSUComprovante; }
  const std::string& CodigoHASH() const { return fCodigoHASH; }
  const std::string& Estabelecimento() const { return fEstabelecimento; }
  const std::string& NumeroCartao() const { return fNumeroCartao; }
  const std::string& Bandeira() const { return fBandeira; }
  const std::string& NSU() const { return fNSU; }
  const std::string& Finalizacao() const { return fFinalizacao; }
  const std::string& StatusTransacao() const { return fStatusTransacao; }
  int TipoTransacao() const { return fTipoTransacao; }
  const std::string& CodigoAutorizacaoTransacao() const { return fCodigoAutorizacaoTransacao; }
  int NumeroLoteTransacao() const { return fNumeroLoteTransacao; }
  TDateTime DataHoraTransacaoHost() const { return fDataHoraTransacaoHost; }
  TDateTime DataHoraTransacaoLocal() const { return fDataHoraTransacaoLocal; }
  int TipoParcelamento() const { return fTipoParcelamento; }
  int QtdParcelas() const { return fQtdParcelas; }
  TDateTime DataPreDatado() const { return fDataPreDatado; }
  const std::string& NSUTransacaoCancelada() const { return fNSUTransacaoCancelada; }
  TDateTime DataHoraTransacaoCancelada() const { return fDataHoraTransacaoCancelada; }
  int QtdLinhasComprovante() const { return fQtdLinhasComprovante; }
  const std::string& TextoEspecialOperador() const { return fTextoEspecialOperador; }
  const std::string& TextoEspecialCliente() const { return fTextoEspecialCliente; }
  const std::string& Autenticacao() const { return fAutenticacao; }
  const std::string& Banco() const { return fBanco; }
  const std::string& Agencia() const { return fAgencia; }
  const std::string& AgenciaDC() const { return fAgenciaDC; }
  const std::string& Conta() const { return fConta; }
  const std::string& ContaDC() const { return fContaDC; }
  const std::string& Cheque() const { return fCheque; }
  const std::string& ChequeDC() const { return fChequeDC; }
  const std::string& NomeAdministradora() const { return fNomeAdministradora; }
  TDateTime DataHoraTransacaoComprovante() const { return fDataHoraTransacaoComprovante; }
  const std::string& Trailer() const { return fTrailer; }
  TDateTime DataVencimento() const { return fDataVencimento; }
  const std::string& Instituicao() const { return fInstituicao; }
  const std::string& ModalidadePagto() const { return fModalidadePagto; }
  const std::string& ModalidadePagtoDescrita() const { return fModalidadePagtoDescrita; }
  const std::string& ModalidadeExtenso() const { return fModalidadeExtenso; }
  const std::string& CodigoRedeAutorizada() const { return fCodigoRedeAutorizada; }
  bool Debito() const { return fDebito; }
  bool Credito() const { return fCredito; }
  TZuCliSiTefRespParceladoPor ParceladoPor() const { return fParceladoPor; }
  Currency ValorEntradaCDC() const { return fValorEntradaCDC; }
  TDateTime DataEntradaCDC() const { return fDataEntradaCDC; }
  TZuCliSiTefRespTipoOperacao TipoOperacao() const { return fTipoOperacao; }

  // Read-write properties.
  const std::string& ArqBackup() const { return fArqBackup; }
  void SetArqBackup(const std::string& v);  // trims blanks
  const std::string& ArqRespPendente() const { return fArqRespPendente; }
  void SetArqRespPendente(const std::string& v) { fArqRespPendente = v; }
  TZuCliSiTefTipo TipoGP() const { return fTipoGP; }
  void SetTipoGP(TZuCliSiTefTipo v) { fTipoGP = v; }
  bool Pendente() const { return fPendente; }
  void SetPendente(bool v) { fPendente = v; }
  // These three also write their keys (899-002, 899-001 "S"/"N", 899-003) into Conteudo, so a
  // backup file written from the record keeps them.
  const std::string& IndiceFPG_ECF() const { return fIndiceFPG_ECF; }
  void SetIndiceFPG_ECF(const std::string& v);
  bool CNFEnviado() const { return fCNFEnviado; }
  void SetCNFEnviado(bool v);
  int OrdemPagamento() const { return fOrdemPagamento; }
  void SetOrdemPagamento(int v);

  // Set by an engine mapping when a receipt arrives; false when created, untouched by Clear.
  bool ComprovanteRecebido = false;

 protected:
  TZuCliSiTefArquivo fConteudo;
  TZuCliSiTefRespParcelas fParcelas;
  TZuCliSiTefComprovante fImagemComprovante1aVia;
  TZuCliSiTefComprovante fImagemComprovante2aVia;

  std::string fHeader;
  int fID = 0;
  std::string fDocumentoVinculado;
  Currency fValorTotal;
  Currency fValorOriginal;
  Currency fSaque;
  Currency fDesconto;
  int fMoeda = 0;
  std::string fCMC7;
  char fTipoPessoa = ' ';
  std::string fDocumentoPessoa;
  TDateTime fDataCheque = 0;
  std::string fRede;
  std::string fCodigoEstabelecimento;
  std::string fNSUComprovante;
  std::string fCodigoHASH;
  std::string fEstabelecimento;
  std::string fNumeroCartao;
  std::string fBandeira;
  std::string fNSU;
  std::string fFinalizacao;
  std::string fStatusTransacao;
  int fTipoTransacao = 0;
  std::string fCodigoAutorizacaoTransacao;
  int fNumeroLoteTransacao = 0;
  TDateTime fDataHoraTransacaoHost = 0;
  TDateTime fDataHoraTransacaoLocal = 0;
  int fTipoParcelamento = 0;
  int fQtdParcelas = 0;
  TDateTime fDataPreDatado = 0;
  std::string fNSUTransacaoCancelada;
  TDateTime fDataHoraTransacaoCancelada = 0;
  int fQtdLinhasComprovante = 0;
  std::string fTextoEspecialOperador;
  std::string fTextoEspecialCliente;
  std::string fAutenticacao;
  std::string fBanco;
  std::string fAgencia;
  std::string fAgenciaDC;
  std::string fConta;
  std::string fContaDC;
  std::string fCheque;
  std::string fChequeDC;
  std::string fNomeAdministradora;
  TDateTime fDataHoraTransacaoComprovante = 0;
  std::string fTrailer;
  std::string fArqBackup;
  std::string fArqRespPendente;
  TZuCliSiTefTipo fTipoGP = gpNenhum;
  std::string fIndiceFPG_ECF;
  bool fCNFEnviado = false;
  int fOrdemPagamento = 0;
  TDateTime fDataVencimento = 0;
  std::string fInstituicao;
  std::string fModalidadePagto;
  std::string fModalidadePagtoDescrita;
  std::string fModalidadeExtenso;
  std::string fCodigoRedeAutorizada;
  bool fDebito = false;
  bool fCredito = false;
  TZuCliSiTefRespParceladoPor fParceladoPor = parcNenhum;
  Currency fValorEntradaCDC;
  TDateTime fDataEntradaCDC = 0;
  TZuCliSiTefRespTipoOperacao fTipoOperacao = opOutras;
  bool fPendente = false;
};

// Response read from a TEF manager's text file.
class TZuCliSiTefRespTXT : public TZuCliSiTefResp {
 public:
  // Approved when the trimmed status is the integer 0 or, upper-cased, "P1".
  bool GetTransacaoAprovada() const override;
  void ConteudoToProperty() override;
  bool TrailerOk() const { return !fTrailer.empty(); }

  // Installments read from more sequences than a key can hold are ignored.
  static constexpr int kMaxParcelas = 999;
};
