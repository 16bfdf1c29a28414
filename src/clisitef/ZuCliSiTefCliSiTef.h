#pragma once
// TZuCliSiTefCliSiTef, the TEF engine of kind gpCliSiTef: runs every operation through the
// CliSiTef library (libclisitef.so), loaded at run time from PathDLL.
//
//   TZuCliSiTef tef(programFolder);
//   auto& cli = RegisterCliSiTefEngine(tef);   // the component's TEFCliSiTef()
//   cli.PathDLL = programFolder + "/dll/";
//   cli.EnderecoIP = "127.0.0.1"; cli.CodigoLoja = "00000000"; cli.NumeroTerminal = "SE000001";
//   cli.SetModoServico(true);
//   tef.Inicializar(gpCliSiTef);          // selects this engine and configures the library
//   tef.CRT(12.50, "01");                 // dialogue through the component's events
//
// Texts of the properties and of the component's events are UTF-8, except the answers
// (Resposta) and the preset answers, which are CP1252 as the library takes them; the engine
// converts at the library boundary. Everything runs on the caller's thread; no locks.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clisitef/CliSiTefFuncoes.h"
#include "clisitef/ZuCliSiTefRespCliSiTef.h"
#include "platform/Cp1252.h"
#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "tefcomponent/ZuCliSiTefClass.h"

class DynamicLibrary;

class TZuCliSiTefCliSiTef : public TZuCliSiTefClass {
 public:
  // File name of the library inside PathDLL; also the name the binding errors give.
  static constexpr const char* kNomeBiblioteca = "libclisitef.so";
  // Result codes of the library calls that mean "a dialogue command is waiting".
  static constexpr int kContinuar = 10000;

  explicit TZuCliSiTefCliSiTef(TZuCliSiTef* AOwner);
  ~TZuCliSiTefCliSiTef() override;

  // The library file for a folder: trimmed folder + "/" (unless present) + libclisitef.so, or
  // the bare file name (platform search order) when the folder is blank.
  static std::string CaminhoBiblioteca(const std::string& PathDLL);
  std::string CaminhoBiblioteca() const { return CaminhoBiblioteca(PathDLL); }

  // ---- settings -----------------------------------------------------------------------------
  std::string EnderecoIP;
  std::string CodigoLoja;
  std::string NumeroTerminal;
  std::string Operador;                          // sent with every function start
  std::vector<std::string> ParametrosAdicionais; // one parameter per line
  std::string Restricoes;                        // empty: each operation's default
  int OperacaoATV = 111;
  int OperacaoADM = 110;
  int OperacaoCRT = 0;
  int OperacaoCHQ = 1;
  int OperacaoCNC = 200;
  std::string PathDLL;                           // folder of the library

  // Preset answers of the dialogue: lines "<field code>=<CP1252 value>". Operations write them;
  // FinalizarTransacao clears them.
  const std::vector<std::string>& Respostas() const { return fRespostas; }

  // The payment being cancelled: while CancelandoTransacaoTEF is set the dialogue answers the
  // fields 146, 515 and 516 from these.
  std::string CancelandoTransacaoNSU;
  TDateTime CancelandoTransacaoDATA = 0;
  Currency CancelandoTransacaoVALOR;
  bool CancelandoTransacaoTEF = false;

  // The first hash (field 800) any dialogue reported since the engine was created.
  const std::string& CodigoHASH() const { return FCodigoHASH; }
  void SetCodigoHASH(const std::string& v) { FCodigoHASH = v; }

  bool Carregada() const { return static_cast<bool>(fBiblioteca); }

  // The fiscal document number of the next function, given the moment of its start; unset, it
  // is the seconds since midnight. The application sets it to keep numbers from repeating
  // after a restart; an exception keeps the function from starting.
  std::function<int(TDateTime Momento)> NumeroDocumento;
  // Fiscal date ("YYYYMMDD") and time ("HHNNSS") the last function was started with.
  const std::string& DataFiscal() const { return fDataFiscal; }
  const std::string& HoraFiscal() const { return fHoraFiscal; }

  // ---- engine operations ----------------------------------------------------------------------
  void SetNumVias(int v) override;  // always 2 copies
  void ProcessarResposta() override;
  bool ProcessarRespostaPagamento(const std::string& IndiceFPG_ECF, Currency Valor) override;
  void VerificaRequisicaoIniciada() override;
  // Binds the library and configures it (ConfiguraIntSiTefInterativoEx). Does nothing when
  // already initialised. EZuCliSiTefErro with the library's reason when the configuration is
  // refused; the binding errors name the missing export.
  void Inicializar() override;
  void DesInicializar() override;
  int LerTrilha3(AnsiString& AResposta) override;
  int LerCartaoSeguro() override;
  void AtivarGP() override;      // not possible: the library runs inside this process
  void VerificaAtivo() override; // nothing to check

  void ATV() override;
  bool ADM() override;
  bool CRT(Currency Valor, const std::string& IndiceFPG_ECF, const std::string& NumeroCartao,
           const std::string& DataVencimento, const std::string& CVV, const std::string& QtdParcela,
           const std::string& DocumentoVinculado, int Moeda) override;
  bool CHQ(Currency Valor, const std::string& IndiceFPG_ECF, const std::string& DocumentoVinculado,
           const std::string& CMC7, char TipoPessoa, const std::string& DocumentoPessoa,
           TDateTime DataCheque, const std::string& Banco, const std::string& Agencia,
           const std::string& AgenciaDC, const std::string& Conta, const std::string& ContaDC,
           const std::string& Cheque, const std::string& ChequeDC,
           const std::string& Compensacao) override;
  using TZuCliSiTefClass::CNC;
  using TZuCliSiTefClass::CNF;
  using TZuCliSiTefClass::NCN;
  bool CNC(const std::string& Rede, const std::string& NSU, TDateTime DataHoraTransacao,
           Currency Valor) override;
  // Confirms the last function, in service mode only.
  void CNF(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
           const std::string& DocumentoVinculado) override;
  // Undoes the last function.
  void NCN(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
           Currency Valor, const std::string& DocumentoVinculado) override;
  // Confirms (true) or undoes the last function of the library; nothing after a reprint.
  void FinalizarTransacao(bool Confirma, const std::string& DocumentoVinculado) override;
  // Confirms or undoes a function of an earlier run, known to the library by its document and
  // the fiscal date and time of its start. Returns the library's answer (0 = done); throws when
  // the library is not bound.
  int FinalizarFuncaoPendente(bool Confirma, const std::string& Documento, const std::string& DataFiscal,
                              const std::string& HoraFiscal);

  std::unique_ptr<TZuCliSiTefResp> NovaResposta() const override;
  TZuCliSiTefRespCliSiTef& RespCliSiTef() const;

  // ---- pinpad and card utilities --------------------------------------------------------------
  // These raise "Erro ao iniciar "TEF"" while the library is not bound.
  int DefineMensagemPermanentePinPad(const AnsiString& Mensagem);
  std::string VerificarPresencaPinPad();
  int ObtemQuantidadeTransacoesPendentes(TDateTime Data, const AnsiString& CupomFiscal);

 private:
  // Dialogue with the library.
  int IniciarFuncao(int Modalidade, const std::string& Header, Currency Valor,
                    const std::string& Restricoes);
  int ContinuarFuncao(bool LerIDAmigo, const std::string& NumeroCartao,
                      const std::string& DataVencimento, const std::string& CVV,
                      std::string QtdParcela);
  void AvaliaErro(int STS);
  // Runs one function: start, dialogue, and on failure AvaliaErro. True when approved.
  bool ExecutarFuncao(int Modalidade, const std::string& Header, Currency Valor,
                      const std::string& Restricoes, const std::string& NumeroCartao = "",
                      const std::string& DataVencimento = "", const std::string& CVV = "",
                      const std::string& QtdParcela = "0");

  void CarregarFuncoes();
  void DescarregarFuncoes();
  std::string MontarParametrosAdicionais() const;

  // Preset answers: the value of the line of that code (empty when none); an empty value
  // removes the line.
  AnsiString ValorResposta(int codigo) const;
  void DefinirResposta(int codigo, const AnsiString& valor);

  TDateTime Agora() const;

  struct Dialogo;
  void ExecutarComando(Dialogo& d);
  void ColetarCampo(Dialogo& d);
  void ColetarValor(Dialogo& d);
  void ExibirMenu(Dialogo& d);
  void PerguntarCampo(Dialogo& d, TZuCliSiTefCliSiTefOperacaoCampo op);
  // Answers Continua -1 until the library ends the function the dialogue left open.
  void CancelarFuncaoAberta(TContinuaFuncaoSiTefInterativo continua, Dialogo& d) noexcept;
  void RemoverMensagens();

  bool fIniciouRequisicao = false;
  std::string fDataFiscal;
  std::string fHoraFiscal;
  bool fReimpressao = false;
  bool fDevolucao = false;
  std::vector<std::string> fRespostas;
  TCliSiTefFuncoes fFuncoes;
  std::unique_ptr<DynamicLibrary> fBiblioteca;
  std::string FCodigoHASH;
};

// Gives the component its CliSiTef engine (created on the first call, the same one afterwards).
// The component does not know this class; the application registers the engine once, right
// after creating the component, and selects it with Inicializar(gpCliSiTef).
TZuCliSiTefCliSiTef& RegisterCliSiTefEngine(TZuCliSiTef& componente);
