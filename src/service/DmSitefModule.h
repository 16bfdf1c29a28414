#pragma once
// DmSitef as the service host owns it, and the connection-server hooks that lead to it.
//
//   factories.createDmSitef = [](TKelvraSiTefService& s) { return std::make_unique<TDmSitefModule>(s); };
//   TServerHandlers h = DmSitefHandlers(static_cast<TDmSitefModule&>(*service.DmSitef()).Dm());
#include "service/KelvraSiTefService.h"
#include "tef/DmSitef.h"
#include "websocket/ServerThread.h"

class TDmSitefModule : public TServiceDataModule {
 public:
  // Payments a dead process left open are settled here, before any connection is served;
  // `beforeEachStep` runs before each settlement step (see SettleLeftoverPaymentsAtStart).
  explicit TDmSitefModule(TKelvraSiTefService& service, const std::function<void()>& beforeEachStep = {})
      : fDm(service.ProgramFolder(), service.IniConfig(), service.LogFunc()) {
    fDm.SettleLeftoverPaymentsAtStart(beforeEachStep);
  }
  TDmSitef& Dm() { return fDm; }

 private:
  TDmSitef fDm;
};

// Every message of every connection goes to `dm`'s router; `dm` must outlive the server thread,
// which the host guarantees by stopping the server before it frees DmSitef.
inline TServerHandlers DmSitefHandlers(TDmSitef& dm) {
  TServerHandlers handlers;
  handlers.onMessage = [&dm](const std::string& text, TClientConnection& conn) { dm.RouteTargeting(text, conn); };
  handlers.onPassEnd = [&dm] { dm.MessagePassEnded(); };
  handlers.onDisconnect = [&dm] { dm.ConnectionEnded(); };
  return handlers;
}
