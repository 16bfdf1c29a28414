// The end of an approved transaction: the result with one entry per pending response, the
// callback that records it at the sales back end, and the confirmation or undoing with SiTef
// that depends on the back end's answer.
#include "tef/DmSitef.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "platform/IniFile.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/Jwt.h"
#include "tef/PaymentRecord.h"
#include "tef/RequestText.h"
#include "tef/RestClient.h"
#include "tef/TransactionDates.h"
#include "tefcomponent/ZuCliSiTef.h"

namespace {

JsonValue Lines(const TZuCliSiTefComprovante& lines) {
  JsonValue array = JsonValue::Array();
  for (const std::string& line : lines) array.Push(line);
  return array;
}

// The payment indexes a reprint runs under.
bool IsReprint(const TZuCliSiTefResp& resp) { return resp.IndiceFPG_ECF() == "113" || resp.IndiceFPG_ECF() == "114"; }

}  // namespace

std::string TDmSitef::OperationOf(const TZuCliSiTefResp& resp) const {
  return IsReprint(resp)                                 ? "reprint"
         : fTEFCliSiTef->CancelandoTransacaoTEF ? "cancellation"
         : resp.Debito()                          ? "debit"
         : resp.Credito()                         ? "credit"
                                                  : "pix";
}

JsonValue TDmSitef::BuildTransactionEntry(const TZuCliSiTefResp& resp) const {
  const std::string op = OperationOf(resp);
  const bool reprint = op == "reprint";

  JsonValue entry = JsonValue::Object();
  entry.Add("sale_id", fVenda_Id).Add("operation", op);
  if (op == "cancellation") entry.Add("operator", resp.Rede()).Add("canceled_nsu", fNsuCancelamento);
  if (op == "debit" || op == "credit") entry.Add("card_number", resp.NumeroCartao());
  if (op == "debit" || op == "credit" || op == "pix") entry.Add("operator", resp.Rede());
  if (!reprint) {
    entry.Add("payer_name", op == "cancellation" && fCancellationPayerName ? *fCancellationPayerName : fPayerName)
        .Add("institution", resp.Instituicao())
        .Add("payment_method_code", resp.ModalidadePagto())
        .Add("payment_method_description", resp.ModalidadePagtoDescrita())
        .Add("hash", resp.CodigoHASH())
        .Add("nsu_code", resp.NSUComprovante())
        .Add("authorization_code", resp.CodigoAutorizacaoTransacao())
        // The back end has always received the authorisation code here.
        .Add("establishment_code", resp.CodigoAutorizacaoTransacao())
        .Add("number_of_installments", resp.QtdParcelas())
        .Add("transaction_value", resp.ValorTotal().ToDouble())
        .Add("transaction_date_time", FormatUtcSeconds(resp.DataHoraTransacaoHost()))
        .Add("gateway", "Software Express");
  }
  JsonValue receipt = JsonValue::Array();
  if (!resp.ImagemComprovante1aVia().empty())
    receipt.Push(JsonValue::Object().Add("copy_number", 1).Add("data", Lines(resp.ImagemComprovante1aVia())));
  if (!resp.ImagemComprovante2aVia().empty())
    receipt.Push(JsonValue::Object().Add("copy_number", 2).Add("data", Lines(resp.ImagemComprovante2aVia())));
  entry.Add("receipt", std::move(receipt));
  return entry;
}

void TDmSitef::ZuCliSiTefDepoisConfirmarTransacoes(TZuCliSiTefRespostasPendentes& RespostasPendentes) {
  JsonValue result = JsonValue::Object();
  result.Add("type", "result");
  // The outcome is decided here: a cancel arriving later could no longer be honoured.
  if (EndCancelPermission()) {
    // Cancelled before the result was built: nothing is posted, and the approved function is
    // undone now rather than left holding the card holder's money until some later start.
    const bool undone = UndoCanceledApproval(RespostasPendentes);
    result.Add("status", "unauthorized")
        .Add("message", undone ? "Transação TEF não realizada. A transação aprovada foi desfeita."
                               : "Transação TEF não realizada.");
    SendClientMessage(result.Dump());
    return;
  }

  result.Add("status", "approved").Add("message", "Transação TEF concluída com sucesso.");
  // A reprint has nothing to confirm or undo, so nothing to survive a crash either.
  std::optional<TPaymentRecord> record;
  if (!RespostasPendentes.Vazia()) {
    const std::string op = OperationOf(RespostasPendentes[0]);
    if (op != "reprint") record = NewPaymentRecord(op);
  }
  JsonValue data = JsonValue::Array();
  while (!RespostasPendentes.Vazia()) {
    data.Push(BuildTransactionEntry(RespostasPendentes[0]));
    RespostasPendentes.Delete(0);
  }
  const bool empty = data.Items().empty();
  result.Add("transaction_data", std::move(data));
  fConcluido = true;

  const std::string documento = ZuCliSiTef->Resp().DocumentoVinculado();
  bool confirmed = false;
  bool settled = false;
  if (empty) {
    settled = ZuCliSiTef->ConfirmarTransacao(false, documento);
  } else if (record && !SavePaymentRecord(*record, "approved")) {
    // What cannot be recorded must not reach the back end: it could not be settled after a crash.
    settled = ZuCliSiTef->ConfirmarTransacao(false, documento);
  } else if (PostSalesCallback(result, record ? &*record : nullptr)) {
    confirmed = ZuCliSiTef->ConfirmarTransacao(true, documento);
    settled = confirmed;
  } else {
    settled = ZuCliSiTef->ConfirmarTransacao(false, documento);
  }
  if (record) {
    HaltForTestingAt("finalized");
    // A confirmation or undo that failed leaves the record for the next settlement.
    if (settled) RemovePaymentRecord(*record);
  }
  if (!confirmed) {
    result.Remove("status");
    result.Remove("message");
    result.Add("status", "canceled")
        .Add("message", "Ocorreu um erro durante o processo, a transação TEF não será confirmada.");
  }
  fNsuCancelamento.clear();
  SendClientMessage(result.Dump());
}

bool TDmSitef::SavePaymentRecord(TPaymentRecord& record, const char* stage) {
  try {
    fPaymentRecords->Save(record);
  } catch (const std::exception& e) {
    Log(std::string("Erro ao gravar o registro do pagamento (") + stage + "): " + e.what());
    return false;
  }
  HaltForTestingAt(stage);
  return true;
}

void TDmSitef::RemovePaymentRecord(const TPaymentRecord& record) {
  try {
    fPaymentRecords->Remove(record);
  } catch (const std::exception& e) {
    // Settling it again later is harmless: the library has nothing open under that document.
    Log(std::string("Erro ao excluir o registro do pagamento: ") + e.what());
  }
}

TRestResponse TDmSitef::SendSalesCallback(const std::string& baseUrl, const std::string& body) {
  // The token travels in the path; it is never written to the log.
  const std::string url = baseUrl + "v1/sales/tef/callback/" + GenerateJWT(JwtSecret());
  TRestOptions options;
  options.extraCaFile = TrimBlanks(fIni.ReadString("sitef", "callback_ca_file", ""));
  return fRestClient->Execute(TRESTRequestMethod::rmPOST, url, {}, body, options);
}

namespace {

// The reason of an answer outside 200..204, as the log gives it.
std::string RefusalReason(const TRestResponse& response, const std::optional<nlohmann::ordered_json>& answer) {
  const std::string code = std::to_string(response.StatusCode);
  return answer && answer->is_object() && HasJSONField(*answer, "message")
             ? "Code: " + code + " - Message: " + GetJSONField(*answer, "message")
             : code + " - " + response.StatusText;
}

}  // namespace

bool TDmSitef::UndoCanceledApproval(TZuCliSiTefRespostasPendentes& RespostasPendentes) {
  // A reprint is not a transaction of its own: there is nothing to undo.
  const bool reprint = !RespostasPendentes.Vazia() && IsReprint(RespostasPendentes[0]);
  // Settled here either way; left in the list they would join the next request's result.
  RespostasPendentes.Clear();
  if (reprint) return false;
  const std::string documento = ZuCliSiTef->Resp().DocumentoVinculado();
  const bool undone = ZuCliSiTef->ConfirmarTransacao(false, documento);
  Log(undone ? "Cancelamento pedido após a aprovação: transação desfeita. Documento: " + documento
             : "Cancelamento pedido após a aprovação: a transação não pôde ser desfeita. Documento: " + documento);
  return undone;
}

bool TDmSitef::PostSalesCallback(JsonValue& Result, TPaymentRecord* Record) {
  if (!fCallbackURL.empty() && fCallbackURL.back() != '/') fCallbackURL += '/';
  const std::string body = Result.Dump();
  if (Record) {
    Record->Stage = TPaymentStage::Posting;
    Record->CallbackURL = fCallbackURL;
    Record->Body = body;
    if (!SavePaymentRecord(*Record, "posting")) {
      SetTransactionDataValue(Result, "payment_id", 0);
      SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
      return false;
    }
  }

  TRestResponse response;
  try {
    response = SendSalesCallback(fCallbackURL, body);
  } catch (const std::exception& e) {
    if (Record) {
      Record->Stage = TPaymentStage::Posted;
      Record->StatusCode.reset();
      SavePaymentRecord(*Record, "posted");
    }
    Log(std::string("Erro ao registrar transação na API: ") + e.what());
    SetTransactionDataValue(Result, "payment_id", 0);
    SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
    Log(Result.Dump());
    try {
      SendClientMessage(BuildErrorMessage(std::string("Erro ao registrar transação: ") + e.what()));
    } catch (const std::exception& sendError) {
      // A front end that has gone must not keep the payment from being undone.
      Log(std::string("Erro ao avisar o cliente: ") + sendError.what());
    }
    return false;
  }

  const auto answer = ParseClientMessage(response.Content);
  const bool isObject = answer && answer->is_object();
  const bool accepted = response.StatusCode >= 200 && response.StatusCode <= 204;
  if (Record) {
    Record->Stage = TPaymentStage::Posted;
    Record->StatusCode = static_cast<int>(response.StatusCode);
    if (accepted && isObject && HasJSONField(*answer, "data")) {
      try {
        Record->PaymentId = StrToInt(GetJSONField(*answer, "data"));
      } catch (const std::exception&) {
        // The same conversion below reports it; the record only keeps what it can.
      }
    }
    // Failing here leaves "posting": a settlement posts again and the back end answers as now.
    SavePaymentRecord(*Record, "posted");
  }
  if (!accepted) {
    Log("Erro ao registrar transação na API: " + RefusalReason(response, answer));
    SetTransactionDataValue(Result, "payment_id", 0);
    SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
    return false;
  }

  const int paymentId = isObject && HasJSONField(*answer, "data") ? StrToInt(GetJSONField(*answer, "data")) : 0;
  SetTransactionDataValue(Result, "payment_id", paymentId);
  SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
  return true;
}

TCallbackAnswer TDmSitef::RepostSalesCallback(const TPaymentRecord& record) {
  const TRestResponse response = SendSalesCallback(record.CallbackURL, record.Body);
  TCallbackAnswer result;
  result.StatusCode = static_cast<int>(response.StatusCode);
  const auto answer = ParseClientMessage(response.Content);
  if (response.StatusCode < 200 || response.StatusCode > 204) {
    result.Reason = RefusalReason(response, answer);
  } else if (answer && answer->is_object() && HasJSONField(*answer, "data")) {
    try {
      result.PaymentId = StrToInt(GetJSONField(*answer, "data"));
    } catch (const std::exception&) {
      // The back end holds the payment all the same; only its id is unknown.
    }
  }
  return result;
}

bool TDmSitef::SetTransactionDataValue(JsonValue& Result, const std::string& Name, JsonValue Value) {
  JsonValue* data = Result.Find("transaction_data");
  if (data == nullptr || data->GetKind() != JsonValue::Kind::Array || data->Items().empty()) return false;
  JsonValue& first = data->Items().front();
  if (first.GetKind() != JsonValue::Kind::Object) return false;
  first.Remove(Name);
  first.Add(Name, std::move(Value));
  return true;
}
