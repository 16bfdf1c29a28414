#pragma once
// The TEF engine base and the two lists the component owns.
//
// An engine talks to one kind of TEF manager. It is created for a component (TZuCliSiTef) and
// handed to it, which owns it from then on:
//
//   class TMeuGerenciador : public TZuCliSiTefClass {
//    public:
//     explicit TMeuGerenciador(TZuCliSiTef* AOwner) : TZuCliSiTefClass(AOwner) {
//       fpTipo = gpCliSiTef;                     // the kind the component selects it by
//       SetName("CliSiTef");                     // log lines and backup file names
//       SubstituirResp(std::make_unique<TMinhaResp>());
//     }
//     using TZuCliSiTefClass::CNF;               // keep CNF(), NCN() and CNC() visible
//     using TZuCliSiTefClass::NCN;
//     using TZuCliSiTefClass::CNC;
//     std::unique_ptr<TZuCliSiTefResp> NovaResposta() const override {
//       return std::make_unique<TMinhaResp>();
//     }
//     void CNF(const std::string& Rede, ...) override;
//     ...
//   };
//   auto& engine = componente.CriarEngine<TMeuGerenciador>();
//
// Every operation runs on the caller's thread and blocks it; nothing here takes a lock.
// Texts are UTF-8; the request and response records convert to CP1252 themselves.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Cp1252.h"
#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "tefcomponent/ZuCliSiTefErros.h"
#include "tefcomponent/ZuCliSiTefReq.h"
#include "tefcomponent/ZuCliSiTefResp.h"
#include "tefcomponent/ZuCliSiTefTipos.h"

class TZuCliSiTef;

// Amount rounded to two decimals, a half cent going to the even cent.
Currency ArredondarCentavos(Currency valor);
// Amount as "0.00" with the pt-BR decimal comma ("12,50", "-0,30").
std::string FormatarValor(Currency valor);
// The component's log writer: appends "-- dd/mm hh:nn:ss:zzz - " + text + CR LF, in UTF-8, to
// `arquivo` (nothing when it is empty). The file stays open from line to line, as a payment
// writes several lines a step; it is opened again when the path changes or when the local day
// of the line differs from the day it was opened (a file renamed or removed meanwhile is then
// created again). Lines of several threads never interleave. Never throws: a log that cannot be
// written is skipped.
class TZuCliSiTefLog {
 public:
  TZuCliSiTefLog();
  ~TZuCliSiTefLog();
  TZuCliSiTefLog(const TZuCliSiTefLog&) = delete;
  TZuCliSiTefLog& operator=(const TZuCliSiTefLog&) = delete;

  void Escrever(const std::string& arquivo, const std::string& texto,
                std::chrono::system_clock::time_point quando) const noexcept;

 private:
  struct TAberto;
  std::unique_ptr<TAberto> fAberto;
};

// The approved responses of the sale under way that are not confirmed yet, with its totals.
class TZuCliSiTefRespostasPendentes {
 public:
  TZuCliSiTefRespostasPendentes() = default;
  TZuCliSiTefRespostasPendentes(const TZuCliSiTefRespostasPendentes&) = delete;
  TZuCliSiTefRespostasPendentes& operator=(const TZuCliSiTefRespostasPendentes&) = delete;

  int Count() const { return static_cast<int>(fItens.size()); }
  bool Vazia() const { return fItens.empty(); }
  // Frees every record; the stored amounts stay.
  void Clear() { fItens.clear(); }
  int Add(std::unique_ptr<TZuCliSiTefResp> resp);  // index of the new record
  void Insert(int Index, std::unique_ptr<TZuCliSiTefResp> resp);
  void Delete(int Index);
  // std::out_of_range outside 0..Count-1.
  TZuCliSiTefResp& GetObject(int Index) const;
  void SetObject(int Index, std::unique_ptr<TZuCliSiTefResp> resp);
  TZuCliSiTefResp& operator[](int Index) const { return GetObject(Index); }

  // Stored amounts.
  Currency SaldoAPagar;       // payment under way; set by VerificaValor, reduced per ECF payment
  Currency Acumulado;         // kept for the application only
  Currency ValorTotalAPagar;  // total of the sale, set by the application
  Currency ValorDinheiro;     // part of the sale paid in cash, set by the application

  // Computed amounts, rounded to cents half to even.
  Currency TotalPago() const;      // sum of ValorTotal - Saque
  Currency TotalDesconto() const;  // minus the sum of Desconto
  // ValorTotalAPagar - (ValorDinheiro + sum of ValorTotal - Saque + Desconto over the records
  // not yet registered on the fiscal printer, i.e. whose OrdemPagamento is 0).
  Currency SaldoRestante() const;

 private:
  void CheckIndex(int Index, int limite) const;
  std::vector<std::unique_ptr<TZuCliSiTefResp>> fItens;
};

class TZuCliSiTefClass {
 public:
  // AOwner must be the component that will own the engine; without one EZuCliSiTefErro
  // "TZuCliSiTefClass deve ser criado por TZuCliSiTef" is raised. Resets the component's
  // request and response states.
  explicit TZuCliSiTefClass(TZuCliSiTef* AOwner);
  virtual ~TZuCliSiTefClass();
  TZuCliSiTefClass(const TZuCliSiTefClass&) = delete;
  TZuCliSiTefClass& operator=(const TZuCliSiTefClass&) = delete;

  TZuCliSiTef& Owner() const { return fpOwner; }
  // Component name: identifies the engine in the log and in backup file names.
  const std::string& Name() const { return fpName; }
  void SetName(const std::string& v) { fpName = v; }

  // ---- data -----------------------------------------------------------------------------
  std::string ArqLOG;       // log file of this engine; empty = no log
  bool Habilitado = false;  // takes part in the component's operations over all engines
  TZuCliSiTefTipo Tipo() const { return fpTipo; }
  int NumVias() const { return fpNumVias; }
  TZuCliSiTefReq& Req() const { return *fpReq; }
  TZuCliSiTefResp& Resp() const { return *fpResp; }
  bool AguardandoResposta() const { return fpAguardandoResposta; }
  bool Inicializado() const { return fpInicializado; }
  // true runs Inicializar, false DesInicializar.
  void SetInicializado(bool v);

  // File names of the exchange with a manager program; trimmed on assignment.
  const std::string& ArqReq() const { return fpArqReq; }
  void SetArqReq(const std::string& v);
  const std::string& ArqTemp() const { return fpArqTemp; }
  void SetArqTemp(const std::string& v);
  const std::string& ArqResp() const { return fpArqResp; }
  void SetArqResp(const std::string& v);
  const std::string& ArqSTS() const { return fpArqSTS; }
  void SetArqSTS(const std::string& v);
  const std::string& GPExeName() const { return fpGPExeName; }
  void SetGPExeName(const std::string& v);

  bool AutoAtivarGP = true;         // start the manager program when it does not answer
  // Starts the manager program for AtivarGP. Unset: the program is started on its own, without
  // a shell, and not waited for.
  std::function<void(const std::string& Executavel)> IniciarGerenciador;
  int EsperaSTS = 7;                // seconds to wait for the manager's status file
  bool SalvarArquivoBackup = true;  // ImprimirRelatorio writes a backup file first
  int IDSeq() const { return fpIDSeq; }  // last request identifier used

  // Service mode of an engine that acts on it (the CliSiTef engine): it then neither shows
  // message boxes nor lets the component settle pending transactions on its own.
  bool ModoServico() const { return FTEFModoServico; }
  void SetModoServico(bool v) { FTEFModoServico = v; }

  // ---- non-virtual operations -------------------------------------------------------------
  // Appends "-- dd/mm hh:nn:ss:zzz - " + text + CR LF, in UTF-8, to ArqLOG. Never throws.
  void GravaLog(const std::string& AString) const noexcept;
  // EZuCliSiTefGPNaoInicializado "Gerenciador Padrão: <name> não foi inicializado".
  void VerificaInicializado() const;
  // Empty name: nothing. Otherwise deletes the file and raises EZuCliSiTefArquivo
  // "Erro ao apagar o arquivo:\r\n<name>" when it still exists afterwards.
  static void ApagarArquivoSeguro(const std::string& NomeArquivo);
  // Deletes the file, ignoring any failure.
  static void ApagarArquivo(const std::string& NomeArquivo) noexcept;
  // PathBackup + "/ZuCliSiTef_" + name + "_" + N (at least 3 digits) + ".tef".
  std::string NomeArquivoBackup(int N) const;
  // This engine's backup files in the backup folder, with their folder, sorted by name.
  std::vector<std::string> ListarArquivosBackup() const;

  // ---- virtual operations -----------------------------------------------------------------
  virtual void SetNumVias(int v);

  // Manager file exchange: the request is built in ArqTemp and renamed to ArqReq; the manager
  // acknowledges it with ArqSTS and answers in ArqResp. Every wait polls every EsperaSleep ms
  // through the component's clock and raises OnAguardaResp on each poll.
  //
  // Removes the previous exchange files and starts request Header with identifier ID (0 = the
  // next number of the sequence). Refuses to start while a wait is in progress.
  virtual void IniciarRequisicao(const std::string& Header, int ID = 0);
  // Application name and version (701-000), company name (716-000), capability (706-000).
  virtual void GravaIdentificacao();
  // Writes the trailer, renames the request into place and waits up to EsperaSTS seconds for
  // the manager's status file: EZuCliSiTefGPNaoResponde when none comes (the request is then
  // withdrawn), EZuCliSiTefSTSInvalido when it belongs to another request.
  virtual void FinalizarRequisicao();
  // The response belongs to the request (same Header and ID, trailer present).
  virtual bool RespostaValida();
  // Waits, with no time limit, for the response file of the request; a file of another request
  // is logged and deleted, one still without its trailer is waited on, not read as final.
  virtual void LerRespostaRequisicao();

  // Response state respConcluida, log, optionally deletes ArqResp safely, clears Req and Resp.
  virtual void FinalizarResposta(bool ApagarArqResp);
  // Writes the current response to the lowest free backup file name; sets its ArqBackup.
  virtual std::string CopiarResposta();
  // Non-payment response: prints its receipt as a report and reports it, or shows the
  // operator text.
  virtual void ProcessarResposta();
  // Payment response: backup, pending list, optional ECF payment; returns approval.
  virtual bool ProcessarRespostaPagamento(const std::string& IndiceFPG_ECF, Currency Valor);
  // EZuCliSiTefErro "Nenhuma Requisição Iniciada" when no request was started.
  virtual void VerificaRequisicaoIniciada();
  // Prints the current response as a management report and settles its backup file.
  virtual void ImprimirRelatorio();
  // Start-up sweep: confirms every transaction left in this engine's backup files.
  virtual void ConfirmarTransacoesPendentesClass();
  // Checks a payment amount against the balance and the multiple-card and change limits.
  virtual void VerificaValor(Currency Valor);
  virtual void Inicializar();
  virtual void DesInicializar();
  // No card reader of its own: these raise EZuCliSiTefErro.
  virtual int LerTrilha3(AnsiString& AResposta);
  virtual int LerCartaoSeguro();
  virtual void AtivarGP();
  virtual void VerificaAtivo();
  // Sweep: undoes every transaction left in this engine's backup files.
  virtual void CancelarTransacoesPendentesClass();
  // Confirms the unconfirmed card and cheque payments of the pending list of the current kind.
  virtual void ConfirmarTransacoesAnteriores();

  virtual void ATV();
  virtual bool ADM();
  virtual bool CRT(Currency Valor, const std::string& IndiceFPG_ECF, const std::string& NumeroCartao,
                   const std::string& DataVencimento, const std::string& CVV,
                   const std::string& QtdParcela, const std::string& DocumentoVinculado, int Moeda);
  virtual bool CHQ(Currency Valor, const std::string& IndiceFPG_ECF,
                   const std::string& DocumentoVinculado, const std::string& CMC7, char TipoPessoa,
                   const std::string& DocumentoPessoa, TDateTime DataCheque,
                   const std::string& Banco, const std::string& Agencia,
                   const std::string& AgenciaDC, const std::string& Conta,
                   const std::string& ContaDC, const std::string& Cheque,
                   const std::string& ChequeDC, const std::string& Compensacao);
  // With the current response's Rede, NSU, Finalizacao, ValorTotal and DocumentoVinculado.
  void NCN();
  virtual void NCN(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
                   Currency Valor, const std::string& DocumentoVinculado);
  // With the current response's Rede, NSU, Finalizacao and DocumentoVinculado.
  void CNF();
  virtual void CNF(const std::string& Rede, const std::string& NSU,
                   const std::string& Finalizacao, const std::string& DocumentoVinculado);
  // Cancellation request built from the current response (manager file exchange).
  virtual bool CNC();
  virtual bool CNC(const std::string& Rede, const std::string& NSU, TDateTime DataHoraTransacao,
                   Currency Valor);

  // Confirms (true) or undoes (false) every transaction of one fiscal document. The component's
  // ConfirmarTransacao calls it on its CliSiTef engine; here it raises EZuCliSiTefErro.
  virtual void FinalizarTransacao(bool Confirma, const std::string& DocumentoVinculado);

  // A new empty record of this engine's response class (the class of Resp). Override it
  // together with SubstituirResp.
  virtual std::unique_ptr<TZuCliSiTefResp> NovaResposta() const;

 protected:
  // GravaIdentificacao, FinalizarRequisicao, LerRespostaRequisicao, ProcessarResposta and in
  // any case FinalizarResposta(true): the second half of ADM and CNC. Returns the approval.
  bool ConcluirRequisicaoComResposta();
  // Ends a wait: AguardandoResposta false and OnAguardaResp(Arquivo, -1).
  void EncerrarEspera(const std::string& Arquivo, bool& Interromper);
  // True when the engine's response record carries a trailer, so a file without one is still
  // being written.
  bool EsperaTrailer() const;
  // Replaces Resp by a record of the engine's own response class.
  void SubstituirResp(std::unique_ptr<TZuCliSiTefResp> resp);
  // EZuCliSiTefErro "<operação> não disponível no gerenciador <name>".
  [[noreturn]] void NaoDisponivel(const std::string& operacao) const;

  TZuCliSiTef& fpOwner;
  std::string fpName;
  TZuCliSiTefTipo fpTipo = gpNenhum;
  int fpNumVias = 2;
  std::unique_ptr<TZuCliSiTefReq> fpReq;
  std::unique_ptr<TZuCliSiTefResp> fpResp;
  bool fpAguardandoResposta = false;
  bool fpInicializado = false;
  std::string fpArqReq;
  std::string fpArqTemp;
  std::string fpArqResp;
  std::string fpArqSTS;
  std::string fpGPExeName;
  int fpIDSeq = 0;
  bool FTEFModoServico = false;
};

// Owning list of engines.
class TZuCliSiTefClassList {
 public:
  TZuCliSiTefClassList() = default;
  TZuCliSiTefClassList(const TZuCliSiTefClassList&) = delete;
  TZuCliSiTefClassList& operator=(const TZuCliSiTefClassList&) = delete;

  int Count() const { return static_cast<int>(fItens.size()); }
  int Add(std::unique_ptr<TZuCliSiTefClass> engine);  // index of the new engine
  // std::out_of_range outside 0..Count-1.
  TZuCliSiTefClass& GetObject(int Index) const;
  void SetObject(int Index, std::unique_ptr<TZuCliSiTefClass> engine);
  // First engine of that kind, or nullptr.
  TZuCliSiTefClass* PorTipo(TZuCliSiTefTipo tipo) const;
  void Clear() { fItens.clear(); }

 private:
  void CheckIndex(int Index) const;
  std::vector<std::unique_ptr<TZuCliSiTefClass>> fItens;
};
