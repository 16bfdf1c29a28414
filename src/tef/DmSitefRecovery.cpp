// Payments that a process left open when it died: their write-ahead records are settled with the
// library at start and before every new function, under the configuration each payment ran with.
#include "tef/DmSitef.h"

#include <mutex>
#include <utility>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "tef/PaymentRecord.h"
#include "tef/RestClient.h"
#include "tefcomponent/ZuCliSiTef.h"

// The record starts at the Approved stage with the amount in cents and the sale, company and
// callback of the current request, plus the configuration CliSiTef ran with, so a later settlement
// can reach the same store and terminal.
TPaymentRecord TDmSitef::NewPaymentRecord(const std::string& operation) const {
  const TZuCliSiTefResp& resp = ZuCliSiTef->Resp();
  TPaymentRecord r;
  r.Stage = TPaymentStage::Approved;
  r.Documento = resp.DocumentoVinculado();
  r.DataFiscal = fTEFCliSiTef->DataFiscal();
  r.HoraFiscal = fTEFCliSiTef->HoraFiscal();
  r.Operacao = operation;
  r.ValorCentavos = resp.ValorTotal().ToCents();
  r.NSU = resp.NSUComprovante();
  r.VendaId = fVenda_Id;
  r.EmpresaId = fEmpresa_Id;
  r.Config = CurrentConfiguration();
  r.CallbackURL = fCallbackURL;
  return r;
}

// Holds the same eight fields that ApplyConfiguration writes back, so comparing two of these
// decides whether the library must be initialised again.
TPaymentConfig TDmSitef::CurrentConfiguration() const {
  const TZuCliSiTefCliSiTef& engine = *fTEFCliSiTef;
  TPaymentConfig c;
  c.EnderecoIP = engine.EnderecoIP;
  c.CodigoLoja = engine.CodigoLoja;
  c.NumeroTerminal = engine.NumeroTerminal;
  c.ParametrosAdicionais = engine.ParametrosAdicionais;
  c.CNPJLoja = ZuCliSiTef->CNPJLoja;
  c.CNPJZeVede = ZuCliSiTef->CNPJZeVede;
  c.Operador = engine.Operador;
  c.Restricoes = engine.Restricoes;
  return c;
}

void TDmSitef::ApplyConfiguration(const TPaymentConfig& config) {
  TZuCliSiTef& tef = *ZuCliSiTef;
  TZuCliSiTefCliSiTef& engine = *fTEFCliSiTef;
  // Compared before any field is overwritten; afterwards CurrentConfiguration would always equal
  // config.
  const bool changed = !(CurrentConfiguration() == config);
  tef.ModoServico = true;
  engine.SetModoServico(true);
  UseProgramLibraryFolder();
  engine.EnderecoIP = config.EnderecoIP;
  engine.CodigoLoja = config.CodigoLoja;
  engine.NumeroTerminal = config.NumeroTerminal;
  engine.ParametrosAdicionais = config.ParametrosAdicionais;
  tef.CNPJLoja = config.CNPJLoja;
  tef.CNPJZeVede = config.CNPJZeVede;
  engine.Operador = config.Operador;
  engine.Restricoes = config.Restricoes;
  // An equal configuration on an initialised library keeps its session; a changed field or an
  // uninitialised library means a full restart.
  if (changed || !tef.Inicializado(gpCliSiTef)) {
    tef.DesInicializar(gpCliSiTef);
    tef.Inicializar(gpCliSiTef);
  }
}

// restoreConfiguration puts back the configuration found on entry, componentHeld tells that the
// caller already owns the component, and beforeEachStep runs before every finalize, repost and
// undo notice.
void TDmSitef::SettleLeftoverPayments(bool restoreConfiguration, bool componentHeld,
                                      const std::function<void()>& beforeEachStep) {
  // With no records nothing is read, applied or logged.
  if (fPaymentRecords->Load().empty()) return;
  // Read only where the component is held already (before a function); the start's pass leaves
  // the library as its last record needed it.
  TPaymentConfig before;
  bool wasInitialised = false;
  if (restoreConfiguration) {
    before = CurrentConfiguration();
    wasInitialised = ZuCliSiTef->Inicializado(gpCliSiTef);
  }

  TSettleOperations operations;
  operations.Finalize = [this, componentHeld, &beforeEachStep](bool confirma, const TPaymentRecord& r) {
    if (beforeEachStep) beforeEachStep();
    // Only the library's step needs the component: a front end may start its session while a
    // repost waits for the back end.
    TComponentGate::TLease component;
    // The lease lives only inside this call, so the component is freed as soon as the library's
    // step returns.
    if (!componentHeld) {
      component = fComponentGate.AcquireBlocking();
      fComponentGate.SetSettling(true);
    }
    ApplyConfiguration(r.Config);
    return fTEFCliSiTef->FinalizarFuncaoPendente(confirma, r.Documento, r.DataFiscal, r.HoraFiscal);
  };
  operations.Repost = [this, &beforeEachStep](const TPaymentRecord& r) {
    if (beforeEachStep) beforeEachStep();
    return RepostSalesCallback(r);
  };
  operations.NotifyUndo = [this, &beforeEachStep](const TPaymentRecord& r) {
    if (beforeEachStep) beforeEachStep();
    return SendUndoNotice(r);
  };
  operations.Log = [this](const std::string& line) {
    Log(line);
    return true;
  };
  // The count returned is the number of records still unresolved after the pass.
  const int left = SettlePaymentRecords(*fPaymentRecords, operations);
  if (left > 0) Log("Pagamentos pendentes não resolvidos: " + std::to_string(left) + ".");

  // Restored only when the library was initialised on entry and the pass changed its
  // configuration; a failure is only logged, since the records are already handled.
  if (restoreConfiguration && wasInitialised && !(CurrentConfiguration() == before)) {
    try {
      ApplyConfiguration(before);
    } catch (const std::exception& e) {
      Log(std::string("Erro ao restaurar a configuração do CliSiTef: ") + e.what());
    }
  }
}

void TDmSitef::SettleLeftoverPaymentsAtStart(const std::function<void()>& beforeEachStep) {
  // The whole pass runs under fSettlementLock, the lock WaitForSettlement waits on.
  const std::lock_guard<std::timed_mutex> pass(fSettlementLock);
  const int removed = fPaymentRecords->RemoveLeftoverTemporaryFiles();
  if (removed > 0) Log("Arquivos temporários de registros de pagamento removidos: " + std::to_string(removed) + ".");
  try {
    // No restore and no component held: each record's step takes the component for itself.
    SettleLeftoverPayments(false, false, beforeEachStep);
  } catch (const std::exception& e) {
    Log(std::string("Erro ao resolver pagamentos pendentes: ") + e.what());
  }
}

void TDmSitef::StartSettlingLeftoverPayments() {
  // A std::jthread joins when it is destroyed or reassigned, so either waits for the start's pass
  // to end.
  fStartupSettlement = std::jthread([this] { SettleLeftoverPaymentsAtStart(); });
}

bool TDmSitef::WaitForSettlement(std::chrono::steady_clock::time_point deadline) {
  // The start's pass may be between two records, holding nothing but its own lock.
  std::unique_lock<std::timed_mutex> pass(fSettlementLock, deadline);
  // True only if both the lock and the end of settling are reached by the same deadline; otherwise
  // a stop goes ahead and is logged.
  const bool settled = pass.owns_lock() && fComponentGate.WaitWhileSettling(deadline);
  if (!settled) Log("Parada com um pagamento ainda em conclusão: as conexões são encerradas assim mesmo.");
  return settled;
}
