// The end of an approved transaction: the result with one entry per pending response, the
// callback that records it at the sales back end, and the confirmation or undoing with SiTef
// that depends on the back end's answer.
#include "tef/DmSitef.h"

#include <nlohmann/json.hpp>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "platform/IniFile.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/Jwt.h"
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

}  // namespace

JsonValue TDmSitef::BuildTransactionEntry(const TZuCliSiTefResp& resp) const {
  const bool reprint = resp.IndiceFPG_ECF() == "113" || resp.IndiceFPG_ECF() == "114";
  const char* operation = reprint                                  ? "reprint"
                          : fTEFCliSiTef->CancelandoTransacaoTEF ? "cancellation"
                          : resp.Debito()                          ? "debit"
                          : resp.Credito()                         ? "credit"
                                                                   : "pix";
  const std::string op = operation;

  JsonValue entry = JsonValue::Object();
  entry.Add("sale_id", fVenda_Id).Add("operation", op);
  if (op == "cancellation") entry.Add("operator", resp.Rede()).Add("canceled_nsu", fNsuCancelamento);
  if (op == "debit" || op == "credit") entry.Add("card_number", resp.NumeroCartao());
  if (op == "debit" || op == "credit" || op == "pix") entry.Add("operator", resp.Rede());
  if (!reprint) {
    entry.Add("payer_name", fPayerName)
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
  if (fCancelado) {
    // Cancelled before the result was built: the request handler undoes the pending responses.
    result.Add("status", "unauthorized").Add("message", "Transação TEF não realizada.");
    SendClientMessage(result.Dump());
    return;
  }

  result.Add("status", "approved").Add("message", "Transação TEF concluída com sucesso.");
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
  if (empty) {
    ZuCliSiTef->ConfirmarTransacao(false, documento);
  } else if (PostSalesCallback(result)) {
    confirmed = ZuCliSiTef->ConfirmarTransacao(true, documento);
  } else {
    ZuCliSiTef->ConfirmarTransacao(false, documento);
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

bool TDmSitef::PostSalesCallback(JsonValue& Result) {
  if (!fCallbackURL.empty() && fCallbackURL.back() != '/') fCallbackURL += '/';
  const std::string body = Result.Dump();

  TRestResponse response;
  try {
    // The token travels in the path; it is never written to the log.
    const std::string url = fCallbackURL + "v1/sales/tef/callback/" + GenerateJWT(JwtSecret());
    TRestOptions options;
    options.extraCaFile = TrimBlanks(fIni.ReadString("sitef", "callback_ca_file", ""));
    response = fRestClient->Execute(TRESTRequestMethod::rmPOST, url, {}, body, options);
  } catch (const std::exception& e) {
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
  if (response.StatusCode < 200 || response.StatusCode > 204) {
    const std::string code = std::to_string(response.StatusCode);
    const std::string reason = isObject && HasJSONField(*answer, "message")
                                   ? "Code: " + code + " - Message: " + GetJSONField(*answer, "message")
                                   : code + " - " + response.StatusText;
    Log("Erro ao registrar transação na API: " + reason);
    SetTransactionDataValue(Result, "payment_id", 0);
    SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
    return false;
  }

  const int paymentId = isObject && HasJSONField(*answer, "data") ? StrToInt(GetJSONField(*answer, "data")) : 0;
  SetTransactionDataValue(Result, "payment_id", paymentId);
  SetTransactionDataValue(Result, "company_id", fEmpresa_Id);
  return true;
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
