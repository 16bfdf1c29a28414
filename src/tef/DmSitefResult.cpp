// The end of an approved transaction: the result with one entry per pending response, the
// callback that records it at the sales back end, and the confirmation or undoing with SiTef
// that depends on the back end's answer.
#include "tef/DmSitef.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "platform/IniFile.h"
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

TCallbackAnswer ReadAnswer(const TRestResponse& response) {
  TCallbackAnswer answer =
      ReadCallbackAnswer(static_cast<int>(response.StatusCode), response.StatusText, response.Content);
  // A redirect is not an acceptance; where it pointed tells the store what to correct.
  if (!answer.Accepted() && !response.Location.empty())
    answer.Reason += " (Location: " + EchoText(response.Location) + ")";
  return answer;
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

  // From here to the end of the request the payment is only settled: another front end that asks
  // for the component waits for it (told so) rather than being turned away.
  fComponentGate.SetSettling(true);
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
    if (settled && !confirmed && record->AnswerUnknown()) {
      // The callback may have reached the back end although no answer came back: the record
      // stays until the back end acknowledges the undo notice, sent before the next function
      // (or at the next start) rather than now, when the back end has just failed to answer.
      record->Stage = TPaymentStage::Undone;
      if (SavePaymentRecord(*record, "undone"))
        Log("Pagamento desfeito sem resposta da API; o back end será avisado do desfazimento. Documento: " +
            record->Documento);
    } else if (settled) {
      RemovePaymentRecord(*record);
    }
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
    // A record is made first when approved; a file of the same name is another payment's.
    if (record.Stage == TPaymentStage::Approved) fPaymentRecords->Create(record);
    else fPaymentRecords->Save(record);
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

TRestResponse TDmSitef::SendSalesCallback(const std::string& baseUrl, const std::string& body, const char* route) {
  // The token travels in the path; it is never written to the log.
  const std::string token = GenerateJWT(JwtSecret());
  const std::string url = baseUrl + route + token;
  TRestOptions options;
  options.extraCaFile = TrimBlanks(fIni.ReadString("sitef", "callback_ca_file", ""));
  // Only the back end's own answer to this POST records a payment. Followed, a 301 or 302 turns
  // into a GET whose 2xx would confirm a payment nobody recorded; unfollowed, it is a refusal.
  options.followRedirects = false;
  TRestResponse response = fRestClient->Execute(TRESTRequestMethod::rmPOST, url, {}, body, options);
  // A redirect to a path that keeps the token must not carry it into the log.
  for (size_t at = response.Location.find(token); at != std::string::npos;
       at = response.Location.find(token, at + 1))
    response.Location.replace(at, token.size(), MaskSecret(token, 4));
  return response;
}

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

  const TCallbackAnswer answer = ReadAnswer(response);
  if (Record) {
    Record->Stage = TPaymentStage::Posted;
    Record->StatusCode = answer.StatusCode;
    Record->PaymentId = answer.PaymentId;
    // Failing here leaves "posting": a settlement posts again and the back end answers as now.
    SavePaymentRecord(*Record, "posted");
  }
  if (!answer.Accepted()) {
    Log("Erro ao registrar transação na API: " + answer.Reason);
    SetTransactionDataValue(Result, "payment_id", 0);
    SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
    return false;
  }
  if (!answer.UnreadablePaymentId.empty()) {
    Log("Identificador de pagamento ilegível na resposta da API (data: " + answer.UnreadablePaymentId +
        "); o pagamento foi aceito e segue para a confirmação.");
    SetTransactionDataValue(Result, "payment_id", answer.UnreadablePaymentId);
  } else {
    SetTransactionDataValue(Result, "payment_id", answer.PaymentId);
  }
  SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
  return true;
}

TCallbackAnswer TDmSitef::RepostSalesCallback(const TPaymentRecord& record) {
  return ReadAnswer(SendSalesCallback(record.CallbackURL, record.Body));
}

TCallbackAnswer TDmSitef::SendUndoNotice(const TPaymentRecord& record) {
  return ReadAnswer(SendSalesCallback(record.CallbackURL, UndoNoticeBody(record), kNoticeRoute));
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
