#include "service/ServerThreadHost.h"

#include <cstdlib>
#include <cstring>

bool TestEchoRequested() {
  const char* value = std::getenv("KELVRA_TEST_ECHO");
  return value && std::strcmp(value, "1") == 0;
}

TServerHandlers TestEchoHandlers(LogFunction log) {
  TServerHandlers handlers;
  handlers.onMessage = [](const std::string& text, TClientConnection& conn) {
    conn.SendClientMessage(text);
  };
  handlers.onDisconnect = [log] {
    if (log) log("Teste: conexão encerrada.");
  };
  return handlers;
}
