/*
 * Reads the connection server's limits from the INI and supplies the echo handlers used by the
 * end-to-end tests.
 */
#include "service/ServerThreadHost.h"

#include <cstdlib>
#include <cstring>

#include "platform/IniFile.h"

TServerLimits ReadServerLimits(IniFile& ini) {
  TServerLimits limits;
  const int maxConnections = ini.ReadInteger("sitef", "max_connections", 0);
  // Each key overrides the TServerLimits default only when positive, so 0 (also what a missing
  // entry reads as) or -5 keeps the default; max_connections=32 sets 32.
  if (maxConnections > 0) limits.maxConnections = static_cast<size_t>(maxConnections);
  const int handshakeSeconds = ini.ReadInteger("sitef", "handshake_timeout_s", 0);
  if (handshakeSeconds > 0) limits.handshakeTimeout = std::chrono::seconds(handshakeSeconds);
  const int idleSeconds = ini.ReadInteger("sitef", "idle_timeout_s", 0);
  if (idleSeconds > 0) limits.idleTimeout = std::chrono::seconds(idleSeconds);
  // A message begun, at a prompt or not, has the time a prompt gives for its answer.
  const int answerSeconds = ini.ReadInteger("sitef", "answer_timeout_s", 0);
  if (answerSeconds > 0) limits.messageTimeout = std::chrono::seconds(answerSeconds);
  return limits;
}

bool TestEchoRequested() {
  const char* value = std::getenv("KELVRA_TEST_ECHO");
  // Only the exact value "1" enables echo; "true", "yes" or "01" do not.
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
