// Routes whose handlers are not part of this build yet. Each answers with an error so that a
// front end never takes an unbuilt route for a success; a handler moves to its own file when
// it is built.
#include "tef/DmSitef.h"

#include <nlohmann/json.hpp>

#include "tef/JsonRead.h"

void TDmSitef::CreateSession(const std::string& /*pConfig*/, TClientConnection& /*pIdContext*/) {
  SendRouteNotAvailable("/session/start");
}

void TDmSitef::FinishSession(const std::string&, const TSession*) { SendRouteNotAvailable("/session/finish"); }

void TDmSitef::InitializeSiTef(const std::string&, const TSession*) { SendRouteNotAvailable("/initialize"); }

void TDmSitef::CheckPinpad(const std::string&, const TSession*) { SendRouteNotAvailable("/pinpad/status"); }

void TDmSitef::StartTransaction(const std::string& pContent, const TSession*) {
  // A confirmation outside a running transaction is ignored, as the built handler will do.
  const auto json = ParseClientMessage(pContent);
  if (json && HasJSONField(*json, "type") && GetJSONField(*json, "type") == "confirmation") return;
  SendRouteNotAvailable("/transaction");
}

void TDmSitef::CancelTransactionInProgress(const std::string&) { SendRouteNotAvailable("/transaction/cancel"); }

void TDmSitef::Print(const std::string&, const TSession*) { SendRouteNotAvailable("/print"); }
