#pragma once
// DmSitef as the service host owns it, and the connection-server hooks that lead to it.
//
//   factories.createDmSitef = [](TKelvraSiTefService& s) { return std::make_unique<TDmSitefModule>(s); };
//   TServerHandlers h = DmSitefHandlers(static_cast<TDmSitefModule&>(*service.DmSitef()).Dm());
#include "service/KelvraSiTefService.h"
#include "tef/DmSitef.h"
#include "websocket/ServerThread.h"

// How long a stop waits for a payment being settled (its callback, up to 60 s, and its
// confirmation) before the connections close: within systemd's stop time-out (90 s by default).
inline constexpr std::chrono::seconds kStopWaitForSettlement{80};

class TDmSitefModule : public TServiceDataModule {
 public:
  // Payments a dead process left open are settled from here on, in the background: the listener
  // opens at once, and a request that needs the TEF component meanwhile waits for the settlement.
  explicit TDmSitefModule(TKelvraSiTefService& service)
      : fDm(service.ProgramFolder(), service.IniConfig(), service.LogFunc()) {
    fDm.StartSettlingLeftoverPayments();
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
  handlers.beforeClosingConnections = [&dm] {
    dm.WaitForSettlement(std::chrono::steady_clock::now() + kStopWaitForSettlement);
  };
  return handlers;
}
