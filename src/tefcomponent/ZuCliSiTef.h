#pragma once
// TZuCliSiTef, the TEF component: owns the engines and the pending-response list, selects the
// engine of the requested manager kind, forwards operations to it, and is where the application
// plugs in through its events (dialogue, fiscal-printer commands, notifications).
//
//   TZuCliSiTef tef(programFolder);                  // backups default to <programFolder>/TEF
//   auto& cli = tef.CriarEngine<TZuCliSiTefCliSiTef>();   // engine of kind gpCliSiTef
//   tef.OnExibeMsg = [&](TZuCliSiTefOperacaoMensagem op, const std::string& msg, int& mr) {...};
//   ... OnComandaECF, OnComandaImpressao, OnComandaECFAbreVinculado, OnComandaECFImprimeVia,
//   ... OnInfoECF must be assigned before Inicializar.
//   tef.Inicializar(gpCliSiTef);
//   tef.CRT(12.50, "01", "123");
//
// Engines: an engine is created with the component as its owner and handed over with
// AdicionarEngine (CriarEngine does both). The first engine of a kind is the one GPAtual selects
// for that kind; the first of kind gpCliSiTef is also TEFCliSiTef(). The component knows engines
// only through TZuCliSiTefClass, so the library holding the CliSiTef engine registers it from
// the outside and this one does not depend on it.
//
// Events are std::function members. An unassigned event is "not handled": its var results keep
// their preset values (-1 for the fiscal-printer results, 0 for the modal result, empty text).
// The objects passed to handlers are the component's own, lent for the duration of the call.
//
// Everything runs on the caller's thread and blocks it (waits are plain sleeps through the
// clock); nothing takes a lock, so one thread at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Cp1252.h"
#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "tefcomponent/ZuCliSiTefClass.h"
#include "tefcomponent/ZuCliSiTefErros.h"
#include "tefcomponent/ZuCliSiTefReq.h"
#include "tefcomponent/ZuCliSiTefResp.h"
#include "tefcomponent/ZuCliSiTefTipos.h"

// Time source of the component: stamps of log lines, the request sequence, the message waits.
struct TZuCliSiTefRelogio {
  std::function<std::chrono::system_clock::time_point()> Agora;
  std::function<void(std::chrono::milliseconds)> Esperar;
  // The system clock and std::this_thread::sleep_for.
  static TZuCliSiTefRelogio Sistema();
};

// Identification of the application, sent with the manager file-exchange requests.
class TZuCliSiTefIdentificacao {
 public:
  const std::string& NomeAplicacao() const { return fNomeAplicacao; }
  void SetNomeAplicacao(const std::string& v);  // trimmed
  const std::string& VersaoAplicacao() const { return fVersaoAplicacao; }
  void SetVersaoAplicacao(const std::string& v);
  const std::string& SoftwareHouse() const { return fSoftwareHouse; }
  void SetSoftwareHouse(const std::string& v);
  const std::string& RazaoSocial() const { return fRazaoSocial; }
  void SetRazaoSocial(const std::string& v);

 private:
  std::string fNomeAplicacao, fVersaoAplicacao, fSoftwareHouse, fRazaoSocial;
};

// One payment group: the pending records of one ECF payment form and payment order.
struct TZuCliSiTefGrupoRespostasPendentes {
  std::string IndiceFPG_ECF;
  int OrdemPagamento = 0;
  Currency Total;
};
using TZuCliSiTefArrayGrupoRespostasPendentes = std::vector<TZuCliSiTefGrupoRespostasPendentes>;

// ---- event types ----------------------------------------------------------------------------
using TZuCliSiTefAguardaRespEvent =
    std::function<void(const std::string& Arquivo, int SegundosTimeOut, bool& Interromper)>;
using TZuCliSiTefExibeMsg = std::function<void(TZuCliSiTefOperacaoMensagem Operacao,
                                               const std::string& Mensagem, int& AModalResult)>;
using TZuCliSiTefBloqueiaMouseTeclado = std::function<void(bool Bloqueia, bool& Tratado)>;
using TZuCliSiTefExecutaAcao = std::function<void(bool& Tratado)>;
using TZuCliSiTefComandaECF =
    std::function<void(TZuCliSiTefOperacaoECF Operacao, TZuCliSiTefResp& Resp, int& RetornoECF)>;
using TZuCliSiTefComandaImpressao =
    std::function<void(int& RetornoImpressao, TZuCliSiTefResp& Resp, bool Cancelado)>;
using TZuCliSiTefComandaECFSubtotaliza = std::function<void(Currency DescAcre, int& RetornoECF)>;
using TZuCliSiTefComandaECFPagamento =
    std::function<void(const std::string& IndiceECF, Currency Valor, int& RetornoECF)>;
using TZuCliSiTefComandaECFAbreVinculado = std::function<void(
    const std::string& COO, const std::string& IndiceECF, Currency Valor, int& RetornoECF)>;
using TZuCliSiTefComandaECFImprimeVia =
    std::function<void(TZuCliSiTefTipoRelatorio TipoRelatorio, int Via,
                       const TZuCliSiTefComprovante& ImagemComprovante, int& RetornoECF)>;
using TZuCliSiTefObterInfoECF =
    std::function<void(TZuCliSiTefInfoECF Operacao, std::string& RetornoECF)>;
using TZuCliSiTefAntesFinalizarReq = std::function<void(TZuCliSiTefReq& Req)>;
using TZuCliSiTefProcessarTransacoesPendentes =
    std::function<void(TZuCliSiTefRespostasPendentes& RespostasPendentes)>;
using TZuCliSiTefAntesCancelarTransacao = std::function<void(TZuCliSiTefResp& RespostaPendente)>;
using TZuCliSiTefMudaEstadoReq = std::function<void(TZuCliSiTefReqEstado EstadoReq)>;
using TZuCliSiTefMudaEstadoResp = std::function<void(TZuCliSiTefRespEstado EstadoResp)>;
// CliSiTef dialogue. Titulo and the options are UTF-8; Resposta is CP1252 as the library takes it.
using TZuCliSiTefCliSiTefExibeMenu =
    std::function<void(const std::string& Titulo, const std::vector<std::string>& Opcoes,
                       int& ItemSelecionado, bool& VoltarMenu)>;
using TZuCliSiTefCliSiTefObtemCampo = std::function<void(
    const std::string& Titulo, int TamanhoMinimo, int TamanhoMaximo, int TipoCampo,
    TZuCliSiTefCliSiTefOperacaoCampo Operacao, AnsiString& Resposta, bool& Digitado,
    bool& VoltarMenu)>;
using TZuCliSiTefCliSiTefObtemCheque = std::function<void(
    const std::string& Titulo, int TipoCampo, TZuCliSiTefCliSiTefOperacaoCampo Operacao,
    AnsiString& Resposta, bool& Digitado, bool& VoltarMenu)>;
using TZuCliSiTefSenhaConfirmacao = std::function<void(const std::string& Titulo, bool& VoltarMenu)>;
using TZuClisiTefCliSiTefExibeQRCode = std::function<void(const std::string& QRCode)>;

class TZuCliSiTef {
 public:
  // ProgramFolder: the folder the default backup folder "TEF" lives in. An empty clock part
  // falls back to the system clock.
  explicit TZuCliSiTef(std::string ProgramFolder, TZuCliSiTefRelogio Relogio = {});
  ~TZuCliSiTef();
  TZuCliSiTef(const TZuCliSiTef&) = delete;
  TZuCliSiTef& operator=(const TZuCliSiTef&) = delete;

  const std::string& Name() const { return fName; }  // "ZuCliSiTef"
  void SetName(const std::string& v) { fName = v; }
  const TZuCliSiTefRelogio& Relogio() const { return fRelogio; }
  // The writer of this component's and its engines' log lines.
  const TZuCliSiTefLog& Log() const { return fLog; }

  // ---- engines --------------------------------------------------------------------------------
  // Takes over an engine created with this component as its owner (EZuCliSiTefErro for an
  // engine of another component).
  TZuCliSiTefClass& AdicionarEngine(std::unique_ptr<TZuCliSiTefClass> engine);
  template <class E, class... Args>
  E& CriarEngine(Args&&... args) {
    auto engine = std::make_unique<E>(this, std::forward<Args>(args)...);
    E& ref = *engine;
    AdicionarEngine(std::move(engine));
    return ref;
  }
  TZuCliSiTefClassList& Engines() { return fEngines; }
  // Current engine (nullptr until a kind with an engine is selected) and the CliSiTef engine.
  TZuCliSiTefClass* TEF() const { return fTEF; }
  TZuCliSiTefClass* TEFCliSiTef() const { return fTEFCliSiTef; }
  // The current engine, or EZuCliSiTefErro "Nenhum gerenciador padrão selecionado".
  TZuCliSiTefClass& TEFAtual() const;

  // ---- published properties ---------------------------------------------------------------
  std::string About() const { return "ZuCliSiTef Ver: 4.3.4"; }
  void SetAbout(const std::string&) {}
  TZuCliSiTefIdentificacao& Identificacao() { return fIdentificacao; }
  std::string ImpressoraCupom;
  bool Televenda = false;
  bool MultiplosCartoes() const { return fMultiplosCartoes; }
  void SetMultiplosCartoes(bool v);  // refused while pending responses exist
  int NumeroMaximoCartoes() const { return fNumeroMaximoCartoes; }
  void SetNumeroMaximoCartoes(int v);  // negative stores 0
  bool AutoAtivarGP = true;
  bool ExibirMsgAutenticacao = true;
  bool AutoEfetuarPagamento() const { return fAutoEfetuarPagamento; }
  void SetAutoEfetuarPagamento(bool v);  // refused while pending responses exist
  bool AutoFinalizarCupom() const { return fAutoFinalizarCupom; }
  void SetAutoFinalizarCupom(bool v);  // refused while pending responses exist
  // Propagated to every engine whose own value still equals the component's old one.
  int NumVias() const { return fNumVias; }
  void SetNumVias(int v);
  int EsperaSTS() const { return fEsperaSTS; }
  void SetEsperaSTS(int v);
  const std::string& ArqLOG() const { return fArqLOG; }
  void SetArqLOG(const std::string& v);
  int EsperaSleep() const { return fEsperaSleep; }
  void SetEsperaSleep(int v);  // 10 to 500 ms
  // <program folder>/TEF while unset. Trimmed, one trailing "/" dropped; cannot change while
  // the current engine is initialised.
  std::string PathBackup();
  void SetPathBackup(const std::string& v);
  bool CHQEmGerencial = false;
  double TrocoMaximo = 0;
  std::string CNPJLoja;
  std::string CNPJZeVede;
  bool ModoServico = false;

  // ---- public properties --------------------------------------------------------------------
  TZuCliSiTefTipo GPAtual() const { return fGPAtual; }
  void SetGPAtual(TZuCliSiTefTipo v);
  TZuCliSiTefReq& Req() const { return TEFAtual().Req(); }
  TZuCliSiTefResp& Resp() const { return TEFAtual().Resp(); }
  TZuCliSiTefRespostasPendentes& RespostasPendentes() { return fRespostasPendentes; }
  bool AguardandoResposta() const { return fTEF && fTEF->AguardandoResposta(); }
  std::string ArqReq() const { return fTEF ? fTEF->ArqReq() : std::string(); }
  std::string ArqResp() const { return fTEF ? fTEF->ArqResp() : std::string(); }
  std::string ArqSTS() const { return fTEF ? fTEF->ArqSTS() : std::string(); }
  std::string ArqTemp() const { return fTEF ? fTEF->ArqTemp() : std::string(); }
  std::string GPExeName() const { return fTEF ? fTEF->GPExeName() : std::string(); }
  TZuCliSiTefReqEstado EstadoReq() const { return fEstadoReq; }
  void SetEstadoReq(TZuCliSiTefReqEstado v);  // a different value raises OnMudaEstadoReq
  TZuCliSiTefRespEstado EstadoResp() const { return fEstadoResp; }
  void SetEstadoResp(TZuCliSiTefRespEstado v);  // a different value raises OnMudaEstadoResp
  bool TransacaoConfirmada = false;
  bool TecladoBloqueado() const { return false; }
  // Filled by the CliSiTef dialogue; the Codigo* texts only while empty, never emptied here.
  std::string IDAmigo;
  std::string CodigoRede, CodigoBandeira, CodigoNsu, CodigoNSUHost, CodigoAutorizacao;
  bool FornecerTaxaDeEmbarque = false;
  bool FornecerTaxaDeServico = false;
  bool VisaElectonSaque = false;

  // ---- operations ---------------------------------------------------------------------------
  // GP other than gpNenhum is made the current kind first.
  void Inicializar(TZuCliSiTefTipo GP = gpNenhum);
  void DesInicializar(TZuCliSiTefTipo GP = gpNenhum);
  bool Inicializado(TZuCliSiTefTipo GP = gpNenhum);
  void AtivarGP(TZuCliSiTefTipo GP = gpNenhum);
  void ATV(TZuCliSiTefTipo GP = gpNenhum);
  bool ADM(TZuCliSiTefTipo GP = gpNenhum);
  // Amounts as double become currency (x 10000, rounded to a whole number).
  bool CRT(double Valor, const std::string& IndiceFPG_ECF, const std::string& DocumentoVinculado = "",
           int Moeda = 0, const std::string& NumeroCartaoDigitado = "",
           const std::string& DataVencimentoDigitado = "", const std::string& CVVDigitado = "",
           const std::string& QtdParcela = "", TZuCliSiTefTipo GP = gpNenhum);
  bool CHQ(double Valor, const std::string& IndiceFPG_ECF, const std::string& DocumentoVinculado = "",
           const std::string& CMC7 = "", char TipoPessoa = ' ', const std::string& DocumentoPessoa = "",
           TDateTime DataCheque = 0, const std::string& Banco = "", const std::string& Agencia = "",
           const std::string& AgenciaDC = "", const std::string& Conta = "",
           const std::string& ContaDC = "", const std::string& Cheque = "",
           const std::string& ChequeDC = "", const std::string& Compensacao = "",
           TZuCliSiTefTipo GP = gpNenhum);
  bool CNC(const std::string& Rede, const std::string& NSU, TDateTime DataHoraTransacao, double Valor,
           TZuCliSiTefTipo GP = gpNenhum);
  void CNF(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
           const std::string& DocumentoVinculado, TZuCliSiTefTipo GP = gpNenhum);
  void NCN(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
           double Valor, const std::string& DocumentoVinculado, TZuCliSiTefTipo GP = gpNenhum);
  // The text the current engine's LerTrilha3 produced.
  AnsiString LerTrilha3(TZuCliSiTefTipo GP = gpNenhum);
  // Runs the current engine's LerCartaoSeguro; always returns empty text.
  std::string LerCartaoSeguro(TZuCliSiTefTipo GP = gpNenhum);

  // Pending transactions.
  // Confirms every pending record, deletes its files, reports the list, empties it. A record
  // whose confirmation fails keeps its files; the first such error is raised at the end.
  void ConfirmarTransacoesPendentes();
  // Outside service mode: undo sweep of every enabled engine, reports the list, empties it.
  void CancelarTransacoesPendentes();
  // Confirms or undoes one fiscal document through the CliSiTef engine; false on any error.
  bool ConfirmarTransacao(bool Confirma, const std::string& DocumentoVinculado);
  void ConfirmarESolicitarImpressaoTransacoesPendentes() {}

  // Fiscal-printer commands. Failures raise EZuCliSiTefECF after logging.
  int ComandarECF(TZuCliSiTefOperacaoECF Operacao);
  int ECFSubtotaliza(Currency DescAcres);
  int ECFPagamento(const std::string& Indice, Currency Valor);
  int ECFAbreVinculado(const std::string& COO, const std::string& Indice, Currency Valor);
  int ECFImprimeVia(TZuCliSiTefTipoRelatorio TipoRelatorio, int Via,
                    const TZuCliSiTefComprovante& ImagemComprovante);
  std::string InfoECFAsString(TZuCliSiTefInfoECF Operacao);
  double InfoECFAsDouble(TZuCliSiTefInfoECF Operacao, double DefaultValue);
  // One of C, G, L, N, O, P, R, V.
  char EstadoECF();
  void AgruparRespostasPendentes(TZuCliSiTefArrayGrupoRespostasPendentes& Grupo);
  void ImprimirTransacoesPendentes();
  void FinalizarCupom(bool DesbloquearMouseTecladoNoTermino);

  // Dialogue.
  int DoExibeMsg(TZuCliSiTefOperacaoMensagem Operacao, const std::string& Mensagem);
  void RestaurarFocoAplicacao();
  void LimparTeclado();
  void BloquearMouseTeclado(bool) {}
  // Waits until 5 whole seconds have passed since `inicio`, then removes the lasting operator
  // and customer messages.
  void EsperarMensagensExibidas(std::chrono::system_clock::time_point inicio);
  // Removes both lasting messages at once.
  void RemoverMensagensExibidas();

  // Log line through the current engine (or straight to ArqLOG when none is current).
  void GravaLog(const std::string& texto) const noexcept;
  // Receipt copies of a response: NumVias of the current engine, 1 without a second image,
  // 0 without a first one.
  int NumeroDeVias(const TZuCliSiTefResp& resp) const;

  // ---- events -------------------------------------------------------------------------------
  TZuCliSiTefAguardaRespEvent OnAguardaResp;
  TZuCliSiTefExibeMsg OnExibeMsg;
  TZuCliSiTefBloqueiaMouseTeclado OnBloqueiaMouseTeclado;
  TZuCliSiTefExecutaAcao OnRestauraFocoAplicacao;
  TZuCliSiTefExecutaAcao OnLimpaTeclado;
  TZuCliSiTefComandaECF OnComandaECF;
  TZuCliSiTefComandaImpressao OnComandaImpressao;
  TZuCliSiTefComandaECFSubtotaliza OnComandaECFSubtotaliza;
  TZuCliSiTefComandaECFPagamento OnComandaECFPagamento;
  TZuCliSiTefComandaECFAbreVinculado OnComandaECFAbreVinculado;
  TZuCliSiTefComandaECFImprimeVia OnComandaECFImprimeVia;
  TZuCliSiTefObterInfoECF OnInfoECF;
  TZuCliSiTefAntesFinalizarReq OnAntesFinalizarRequisicao;
  TZuCliSiTefProcessarTransacoesPendentes OnDepoisConfirmarTransacoes;
  TZuCliSiTefAntesCancelarTransacao OnAntesCancelarTransacao;
  TZuCliSiTefProcessarTransacoesPendentes OnDepoisCancelarTransacoes;
  TZuCliSiTefMudaEstadoReq OnMudaEstadoReq;
  TZuCliSiTefMudaEstadoResp OnMudaEstadoResp;
  TZuCliSiTefCliSiTefExibeMenu OnExibeMenu;
  TZuCliSiTefCliSiTefObtemCampo OnObtemCampo;
  TZuCliSiTefCliSiTefObtemCheque OnObtemCheque;
  TZuCliSiTefSenhaConfirmacao OnObterSenha;
  TZuClisiTefCliSiTefExibeQRCode OnExibeQRCode;

 private:
  // Makes GP current when it is not gpNenhum and returns the current engine.
  TZuCliSiTefClass& Selecionar(TZuCliSiTefTipo GP);
  void VerificaAlteracaoComPendentes(const char* propriedade) const;
  // Prints the pending records in linked-receipt (first pass) or management-report mode.
  void ImprimirPassada(bool modoGerencial, const TZuCliSiTefArrayGrupoRespostasPendentes& grupos,
                       std::string& autenticacao, bool& mensagensExibidas);

  std::string fName = "ZuCliSiTef";
  std::string fProgramFolder;
  TZuCliSiTefRelogio fRelogio;
  TZuCliSiTefLog fLog;
  TZuCliSiTefIdentificacao fIdentificacao;
  TZuCliSiTefClassList fEngines;
  TZuCliSiTefRespostasPendentes fRespostasPendentes;
  TZuCliSiTefClass* fTEF = nullptr;
  TZuCliSiTefClass* fTEFCliSiTef = nullptr;
  TZuCliSiTefTipo fGPAtual = gpNenhum;
  bool fMultiplosCartoes = false;
  int fNumeroMaximoCartoes = 0;
  bool fAutoEfetuarPagamento = false;
  bool fAutoFinalizarCupom = true;
  int fNumVias = 2;
  int fEsperaSTS = 7;
  std::string fArqLOG;
  int fEsperaSleep = 250;
  std::string fPathBackup;
  TZuCliSiTefReqEstado fEstadoReq = reqNenhum;
  TZuCliSiTefRespEstado fEstadoResp = respNenhum;
};
