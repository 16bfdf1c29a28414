// Routes and dialogue handlers whose work is not part of this build yet. Each answers with an
// error so that a front end never takes an unbuilt route for a success; a handler moves to its
// own file when it is built.
#include "tef/DmSitef.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tef/JsonRead.h"

namespace {

[[noreturn]] void EventNotAvailable(const char* event) {
  throw std::runtime_error(std::string("Evento não disponível: ") + event);
}

}  // namespace

void TDmSitef::StartTransaction(const std::string& pContent, const TSession*) {
  // A confirmation outside a running transaction is ignored, as the built handler will do.
  const auto json = ParseClientMessage(pContent);
  if (json && HasJSONField(*json, "type") && GetJSONField(*json, "type") == "confirmation") return;
  SendRouteNotAvailable("/transaction");
}

void TDmSitef::CancelTransactionInProgress(const std::string&) { SendRouteNotAvailable("/transaction/cancel"); }

void TDmSitef::Print(const std::string&, const TSession*) { SendRouteNotAvailable("/print"); }

// Raised only inside a payment, which "/transaction" does not start yet.
void TDmSitef::ZuCliSiTefAguardaResp(const std::string&, int, bool&) { EventNotAvailable("OnAguardaResp"); }

void TDmSitef::ZuCliSiTefExibeMenu(const std::string&, const std::vector<std::string>&, int&, bool&) {
  EventNotAvailable("OnExibeMenu");
}

void TDmSitef::ZuCliSiTefObtemCampo(const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo,
                                    AnsiString&, bool&, bool&) {
  EventNotAvailable("OnObtemCampo");
}

void TDmSitef::ZuCliSiTefDepoisConfirmarTransacoes(TZuCliSiTefRespostasPendentes&) {
  EventNotAvailable("OnDepoisConfirmarTransacoes");
}
