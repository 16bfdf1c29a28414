#pragma once
// The connection server as the service host drives it: StartServer builds one per start or
// continue, StopServer stops and frees it.
#include <chrono>
#include <memory>
#include <string>

#include "platform/LogFunction.h"
#include "service/KelvraSiTefService.h"
#include "websocket/ServerThread.h"

class TServerThreadHost : public TServiceServerThread {
 public:
  TServerThreadHost(int port, std::string programFolder, TServerHandlers handlers, LogFunction log,
                    TServerLimits limits = {})
      : fThread(port, std::move(programFolder), std::move(handlers), std::move(log), limits) {}
  // Returns once the listener is up or has failed, so that the line naming the address and port
  // (or the failure) follows "Iniciando servidor socket." and readiness is reported after it.
  void Start() override {
    fThread.Start();
    fThread.WaitActive(kActivationWait);
  }
  void Stop() override { fThread.Stop(); }
  TServerThread& Thread() { return fThread; }

  static constexpr std::chrono::seconds kActivationWait{30};

 private:
  TServerThread fThread;
};

class IniFile;

// sitef/max_connections, sitef/handshake_timeout_s, sitef/idle_timeout_s and, for a message
// begun, sitef/answer_timeout_s; a missing or non-positive value keeps the default.
TServerLimits ReadServerLimits(IniFile& ini);

// For the end-to-end tests of the connection server while no router is plugged in, enabled by
// KELVRA_TEST_ECHO=1 in the environment: every message is sent back unchanged and every ended
// connection writes "Teste: conexão encerrada." to the service log.
bool TestEchoRequested();
TServerHandlers TestEchoHandlers(LogFunction log);
