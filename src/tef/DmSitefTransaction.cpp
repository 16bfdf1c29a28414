// "/transaction" and "/transaction/cancel": a payment, the cancellation of an earlier payment or
// a receipt reprint run through the TEF component on the requesting connection's thread, and the
// cancel flag a front end may raise while the library waits.
#include "tef/DmSitef.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/PaymentRecord.h"
#include "tef/RequestText.h"
#include "tef/TransactionDates.h"
#include "tefcomponent/ZuCliSiTef.h"

namespace {

// Decimal text with at least two digits, as the instalment count goes to CliSiTef.
std::string TwoDigits(int n) {
  std::string digits = std::to_string(std::llabs(static_cast<long long>(n)));
  if (digits.size() < 2) digits.insert(0, 1, '0');
  return (n < 0 ? "-" : "") + digits;
}

// The values of one request, read completely before any of them replaces the module's own, so
// that a request refused while another transaction runs changes nothing.
struct TransactionRequest {
  std::string type;
  int operation = 0;
  std::string payerName;
  // A cancellation names its payer only when the front end gives one.
  std::optional<std::string> cancellationPayerName;
  std::string cancellationNsu;
  TDateTime cancellationDate = 0;
  bool hasSaleId = false;
  int saleId = 0;
  Currency value{};
  int installments = 0;
};

std::string NotDoneResult(const char* status) {
  return JsonValue::Object()
      .Add("type", "result")
      .Add("status", status)
      .Add("message", "Transação TEF não realizada.")
      .Dump();
}

}  // namespace

void TDmSitef::StartTransaction(const nlohmann::ordered_json& pRequest, const TSession* pSession) {
  TransactionRequest r;
  try {
    const nlohmann::ordered_json& msg = pRequest;
    r.type = GetJSONField(msg, "type");
    // A late acknowledgement of a prompt that has already ended.
    if (r.type == "confirmation") return;
    if (r.type != "transaction" && r.type != "cancellation" && r.type != "reprint") {
      SendClientMessage(BuildErrorMessage("O campo type diferente de transaction"));
      return;
    }
    r.operation = StrToInt(GetJSONField(msg, "operation"));
    if (r.type == "transaction") r.payerName = GetJSONField(msg, "payer_name");
    if (r.type == "cancellation") {
      if (HasJSONField(msg, "payer_name")) r.cancellationPayerName = GetJSONField(msg, "payer_name");
      r.cancellationNsu = GetJSONField(msg, "cancellation_nsu");
      if (TrimBlanks(r.cancellationNsu).empty()) {
        SendClientMessage(BuildErrorMessage("O campo \"cancellation_nsu\" não foi preenchido."));
        return;
      }
      const std::string date = GetJSONField(msg, "transaction_date");
      if (TrimBlanks(date).empty()) {
        SendClientMessage(BuildErrorMessage("O campo \"transaction_date\" não foi preenchido."));
        return;
      }
      if (!TryParseRegionalDateTime(ConvertTransactionDate(date), r.cancellationDate)) {
        SendClientMessage(BuildErrorMessage("O campo \"transaction_date\" não foi preenchido corretamente."));
        return;
      }
    }
    if (r.type != "reprint") {
      if (HasJSONField(msg, "sale_id")) {
        r.hasSaleId = true;
        r.saleId = StrToInt(GetJSONField(msg, "sale_id"));
      }
      if (HasJSONField(msg, "transaction_value")) r.value = StrToCurrency(GetJSONField(msg, "transaction_value"));
      if (HasJSONField(msg, "number_of_installments"))
        r.installments = StrToInt(GetJSONField(msg, "number_of_installments"));
    }
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(e.what()));
    return;
  }

  // Payments left open are settled before any function: while the start's pass runs, this
  // request waits for it, told why.
  std::unique_lock<std::timed_mutex> settlementPass(fSettlementLock, std::try_to_lock);
  if (!settlementPass) {
    SendSampleMsg(kWaitingSettlementText);
    settlementPass.lock();
    SendSampleMsg("");
  }
  // Another transaction's dialogue is running: this request is dropped without a word. The NSU
  // of the running one stays as well, so it is only replaced (and emptied for other types) from
  // here on. One that is only settling (its callback, its confirmation) is waited for.
  const TComponentGate::TLease component = AcquireComponent();
  if (fProcessando || !component) return;
  struct Running {
    TDmSitef& dm;
    ~Running() {
      dm.fProcessando = false;
      dm.fTransactionAnswerTimeout.reset();
      std::lock_guard<std::mutex> lock(dm.fCancelLock);
      dm.fTransactionSession.clear();
    }
  } running{*this};
  {
    std::lock_guard<std::mutex> lock(fCancelLock);
    fTransactionSession = pSession ? pSession->Session_UUID() : std::string();
  }
  bool dialogueStarted = false;
  // Every prompt of a payment would otherwise read the INI file again.
  fTransactionAnswerTimeout = AnswerTimeout();

  fNsuCancelamento = r.cancellationNsu;
  fOperacao = r.operation;
  if (r.type == "transaction") fPayerName = r.payerName;
  // Only this cancellation reports it; fPayerName stays the payer of the last payment request.
  fCancellationPayerName = r.cancellationPayerName;
  if (r.type != "reprint") {
    if (r.hasSaleId) fVenda_Id = r.saleId;
    fValorTransacao = r.value;
    fQtdParcelas = r.installments;
  }

  try {
    if (!ZuCliSiTef->Inicializado(gpCliSiTef)) ZuCliSiTef->Inicializar(gpCliSiTef);
    if (!ZuCliSiTef->Inicializado(gpCliSiTef)) {
      SendClientMessage(BuildErrorMessage("SiTef não inicializado."));
      return;
    }
    // The library undoes whatever is still open when a new function starts: payments a dead
    // process left behind are settled first, as their records say, and the front end is told
    // why it waits (a repost or a notice may take the callback's whole time limit).
    if (!fPaymentRecords->Load().empty()) {
      SendSampleMsg(kWaitingSettlementText);
      fComponentGate.SetSettling(true);
      SettleLeftoverPayments(true, true);
      fComponentGate.SetSettling(false);
      SendSampleMsg("");
    }
    settlementPass.unlock();
    TZuCliSiTefCliSiTef& engine = *fTEFCliSiTef;
    fConcluido = false;
    // A front end still showing a Cancel button from earlier work learns that it is gone.
    EndCancelPermission();
    fCancelado = false;
    fProcessando = true;
    engine.OperacaoCRT = fOperacao;
    engine.CancelandoTransacaoTEF = false;

    if (r.type == "reprint") {
      dialogueStarted = true;
      ZuCliSiTef->CRT(1.0, std::to_string(fOperacao), "0", 0, "", "", "", "0");
    } else {
      if (r.type == "cancellation") {
        engine.CancelandoTransacaoNSU = fNsuCancelamento;
        engine.CancelandoTransacaoDATA = r.cancellationDate;
        engine.CancelandoTransacaoVALOR = fValorTransacao;
        engine.CancelandoTransacaoTEF = true;
      } else {
        TZuCliSiTefRespostasPendentes& pending = ZuCliSiTef->RespostasPendentes();
        pending.Clear();
        pending.ValorDinheiro = fValorTransacao;
        pending.ValorTotalAPagar = fValorTransacao;
        engine.CancelandoTransacaoTEF = false;
      }
      dialogueStarted = true;
      ZuCliSiTef->CRT(fValorTransacao.ToDouble(), "02", std::to_string(fVenda_Id), 0, "", "", "",
                      TwoDigits(fQtdParcelas));
    }

    EndCancelPermission();
    if (fCancelado || !fConcluido) {
      const bool canceled = fCancelado;
      if (ZuCliSiTef->Inicializado(gpCliSiTef)) ZuCliSiTef->CancelarTransacoesPendentes();
      SendClientMessage(NotDoneResult(canceled ? "canceled" : "unauthorized"));
    }
  } catch (const std::exception& e) {
    Log(std::string("Erro na transação TEF: ") + e.what());
    EndCancelPermission();
    try {
      SendClientMessage(BuildErrorMessage(e.what()));
      // A dialogue ended by an error has had its library function cancelled; the front end
      // still gets the transaction's end, as for any other cancel.
      if (dialogueStarted && !fConcluido) SendClientMessage(NotDoneResult("canceled"));
    } catch (...) {
      // the client is gone; the log has the reason
    }
  }
}

void TDmSitef::LogCancelRequest(const TSession* asking) {
  std::string owner;
  {
    std::lock_guard<std::mutex> lock(fCancelLock);
    owner = fTransactionSession;
  }
  // Any session may stop a running payment (a second front end of the store may end a stuck
  // one), so the log says who did.
  const std::string who = asking ? "pela sessão " + SessionLogName(asking->Session_UUID())
                                 : std::string("na conexão da transação");
  const std::string whose = owner.empty() ? std::string("nenhuma transação em andamento")
                                          : "transação da sessão " + SessionLogName(owner);
  Log("Cancelamento pedido " + who + "; " + whose + ".");
}

void TDmSitef::CancelTransactionInProgress(const nlohmann::ordered_json& pRequest, const TSession* pSession) {
  const std::string type = GetJSONField(pRequest, "type");
  if (type != "cancellation") return;
  Log("Entrou no cancelamento.");
  LogCancelRequest(pSession);
  bool taken;
  {
    std::lock_guard<std::mutex> lock(fCancelLock);
    taken = fPodeCancelar;
    if (taken) fCancelado = true;
  }
  Log(taken ? "Setou no cancelamento = true" : "Não pode cancelar");
}
