// A second front end while a payment dialogue runs on another connection's thread: whatever it
// sends must leave the running payment's sale, callback address and TEF component alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "SimulatorFixture.h"

namespace {

using ordered = nlohmann::ordered_json;
using Replies = std::vector<std::string>;

// A front end on its own thread: reads wait until the test hands in an answer.
class ThreadedConnection : public TClientConnection {
 public:
  void DecodeWebSocketFrame(std::string& decodedMessage) override {
    std::lock_guard lock(fLock);
    if (fIncoming.empty()) throw std::runtime_error("connection closed");
    decodedMessage = fIncoming.front();
    fIncoming.pop_front();
  }
  void DecodeWebSocketFrameUntil(std::string& decodedMessage, std::chrono::steady_clock::time_point) override {
    DecodeWebSocketFrame(decodedMessage);
  }
  void SendClientMessage(const std::string& msg) override {
    std::lock_guard lock(fLock);
    fSent.push_back(msg);
    fChanged.notify_all();
  }
  bool WaitForData(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, timeout, [this] { return !fIncoming.empty(); });
  }
  bool Connected() const override { return true; }

  void Answer(const std::string& text) {
    std::lock_guard lock(fLock);
    fIncoming.push_back(text);
    fChanged.notify_all();
  }
  // True once a sent message contains `part`.
  bool WaitSent(const std::string& part, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, timeout, [&] {
      for (const auto& m : fSent)
        if (m.find(part) != std::string::npos) return true;
      return false;
    });
  }
  Replies Sent() {
    std::lock_guard lock(fLock);
    return fSent;
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::deque<std::string> fIncoming;
  Replies fSent;
};

class SecondConnectionTest : public SimulatorFixture {
 protected:
  // A payment that stops at a menu until the first connection answers, then is declined.
  void SetUp() override {
    SimulatorFixture::SetUp();
    ini->WriteInteger("sitef", "answer_timeout_s", 30);
    WriteScenario(R"({"configure_result":0,"pinpad":1,"functions":{"*":{"steps":[)"
                  R"({"cmd":21,"text":"1:Credito;2:Debito;","expect":"1"},)"
                  R"({"cmd":3,"text":"Transacao negada"},{"result":51}]}}})");
    const Replies started = Route(StartMessage(Token(DefaultClaims())), conn);
    ASSERT_FALSE(started.empty());
    session = ordered::parse(started.back()).value("session_uuid", "");
    ASSERT_FALSE(session.empty()) << started.back();
  }

  // Runs `whileWaiting` while the first connection's payment waits at its menu, then lets the
  // payment end and returns what the first connection received.
  Replies WithPaymentAtMenu(const std::function<void()>& whileWaiting) {
    ThreadedConnection first;
    const std::string request = ordered{{"route", "/transaction"}, {"type", "transaction"}, {"operation", 3},
                                        {"payer_name", "Ana"}, {"transaction_value", 10},
                                        {"session_uuid", session}}.dump();
    std::thread payment([&] { dm->RouteTargeting(request, first); });
    const bool atMenu = first.WaitSent(R"("type":"menu")");
    EXPECT_TRUE(atMenu) << "the payment never reached its menu";
    if (atMenu) whileWaiting();
    first.Answer(R"({"route":"/transaction","type":"menu","response":"1:Credito"})");
    // The decline is shown as a notice that waits for its acknowledgement, sent once it is shown:
    // one sent earlier would answer nothing.
    EXPECT_TRUE(first.WaitSent(R"("type":"confirmation")")) << "the decline was never shown";
    first.Answer(R"({"route":"/transaction","type":"confirmation"})");
    payment.join();
    return first.Sent();
  }

  std::string session;
  FakeConnection second;
};

TEST_F(SecondConnectionTest, SessionStartIsRefusedAndLeavesTheRunningSaleAlone) {
  auto other = DefaultClaims();
  other["sale_id"] = 99;
  other["company_id"] = 8;
  other["callback_url"] = "https://127.0.0.1:9443/";
  other["store_code"] = "00000009";  // a new configuration would initialise CliSiTef again
  const size_t configurations = Journal("ConfiguraIntSiTefInterativoEx").size();

  Replies refused;
  const Replies first = WithPaymentAtMenu([&] {
    refused = Route(StartMessage(Token(other)), second);
    EXPECT_EQ(dm->fVenda_Id, 42);
    EXPECT_EQ(dm->fEmpresa_Id, 7);
    EXPECT_EQ(dm->fCallbackURL, "https://127.0.0.1:8443/");
  });

  EXPECT_EQ(refused, Replies{Error(TDmSitef::kComponentBusyText)});
  EXPECT_EQ(Journal("ConfiguraIntSiTefInterativoEx").size(), configurations);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.back().find(R"("type":"result")"), std::string::npos) << first.back();

  // Once the payment is over the same start goes through.
  const Replies later = Route(StartMessage(Token(other)), second);
  ASSERT_FALSE(later.empty());
  EXPECT_NE(later.back().find(R"("status":"created")"), std::string::npos) << later.back();
  EXPECT_EQ(dm->fVenda_Id, 99);
}

TEST_F(SecondConnectionTest, ComponentRequestsOfAnotherConnectionWaitForNothing) {
  const std::string otherSession = TDmSitef::GenerateUUID();
  dm->SessionList().AddItem(otherSession, dm->SessionList().ExpirationFromNow(), &second);
  const size_t pinpadChecks = Journal("VerificaPresencaPinPad").size();
  struct Case {
    const char* name;
    std::string request;
    Replies expected;
  };
  const Case cases[] = {
      {"initialize", ordered{{"route", "/initialize"}, {"type", "initialize"}, {"session_uuid", otherSession}}.dump(),
       {Error(TDmSitef::kComponentBusyText)}},
      {"pinpad status", ordered{{"route", "/pinpad/status"}, {"type", "status"}, {"session_uuid", otherSession}}.dump(),
       {}},
      {"second payment", ordered{{"route", "/transaction"}, {"type", "transaction"}, {"operation", 3},
                                 {"payer_name", "Bia"}, {"sale_id", 77}, {"session_uuid", otherSession}}.dump(),
       {}},
  };

  WithPaymentAtMenu([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Route(c.request, second), c.expected);
    }
    // The second connection going away does not undo what the payment holds.
    log.clear();
    dm->ConnectionEnded();
    EXPECT_TRUE(Logged("Conexão encerrada durante uma operação TEF de outra conexão: transações pendentes mantidas."));
    EXPECT_EQ(dm->fVenda_Id, 42);
    EXPECT_EQ(dm->fPayerName, "Ana");
  });
  EXPECT_EQ(Journal("VerificaPresencaPinPad").size(), pinpadChecks);
}

TEST_F(SecondConnectionTest, CancelLogNamesTheSessionThatAskedAndTheOneThatOwnsThePayment) {
  const std::string otherSession = TDmSitef::GenerateUUID();
  dm->SessionList().AddItem(otherSession, dm->SessionList().ExpirationFromNow(), &second);
  const std::string cancel =
      ordered{{"route", "/transaction/cancel"}, {"type", "cancellation"}, {"session_uuid", otherSession}}.dump();
  const std::string asked = "Cancelamento pedido pela sessão " + otherSession.substr(0, 8) + "\u2026; ";
  WithPaymentAtMenu([&] {
    log.clear();
    EXPECT_EQ(Route(cancel, second), Replies{});
    EXPECT_TRUE(Logged(asked + "transação da sessão " + session.substr(0, 8) + "\u2026.")) << testing::PrintToString(log);
  });
  log.clear();
  Route(cancel, second);
  EXPECT_TRUE(Logged(asked + "nenhuma transação em andamento.")) << testing::PrintToString(log);
  // identifiers are what a request presents to use a session: never logged whole
  for (const auto& l : log) EXPECT_EQ(l.find(otherSession), std::string::npos) << l;
}

}  // namespace
