/*
 * Tests how the message router picks a route, checks fields and sessions, and addresses its
 * replies. It runs through the shared DmSitef fixture, whose Route helper returns what was sent
 * back and whose clocks, now and elapsed, are moved by hand. The failure table fixes the order of
 * checks for each route. Further tests cover input that is not a JSON object or nests too deeply,
 * and the escaping of error text. Others cover session expiry by elapsed time despite changes of
 * the wall clock, and that replies and dialogue reads stay with the connection being served. The
 * last test checks the form of generated UUIDs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "DmSitefFixture.h"

namespace {

using Replies = std::vector<std::string>;

class RouterTest : public DmSitefFixture {};

TEST_F(RouterTest, FailureTable) {
  const std::string valid = OpenSession();
  struct Case {
    std::string request;
    Replies replies;
  };
  // Text that is not JSON gets no reply, and neither does an unknown route with a valid session, a
  // confirmation outside a prompt or a route that is not a string. Routes are case-sensitive:
  // "/Version" needs a session while "/version" does not. "/transaction" and "/print" check their
  // own fields before any session.
  const Case cases[] = {
      {"not json", {}},
      {"", {}},
      {R"({"type":"version"})", {Error("Campo route nao encontrado.")}},
      {R"({"route":"/unknown","session_uuid":")" + valid + R"("})", {}},
      {R"({"route":"/unknown","session_uuid":"nope"})", {Error("Sessão inválida.")}},
      {R"({"route":"/unknown"})", {Error("Campo session_uuid nao encontrado.")}},
      {R"({"route":"/transaction"})", {Error("Campo type nao encontrado.")}},
      {R"({"route":"/transaction","type":"confirmation"})", {}},
      {R"({"route":"/pinpad/status","type":"status"})", {Error("Campo session_uuid nao encontrado.")}},
      {R"({"route":"/Version","type":"version","category":"service_exe"})",
       {Error("Campo session_uuid nao encontrado.")}},
      {R"({"route":"/Version","type":"version","session_uuid":")" + valid + R"("})", {}},
      {R"({"route":"/version","category":"service_exe"})", {Error("Campo type nao encontrado.")}},
      {R"({"route":"/initialize","type":"init","session_uuid":")" + valid + "\"}",
       {Error("Campo type diferente de initialize.")}},
      {R"({"route":"/print","type":"print"})", {Error("Campo data nao encontrado.")}},
      {R"({"route":"/session/start","type":"session","token":"x"})", {Error("Acesso não autorizado.")}},
      {R"({"route":"/session/finish","type":"session","session_uuid":"nope"})", {Error("Sessão inválida.")}},
      {R"({"route":"/transaction/cancel","type":"cancellation"})", {Error("Campo session_uuid nao encontrado.")}},
      {R"({"route":"/transaction","type":"transaction","session_uuid":")" + valid + "\"}",
       {Error("Campo operation nao encontrado.")}},
      {R"({"route":42,"session_uuid":")" + valid + "\"}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Route(c.request), c.replies);
  }
}

TEST_F(RouterTest, JsonThatIsNotAnObjectEscapesTheRouter) {
  // Valid JSON that is an array, number, string, null or boolean throws invalid_argument out of
  // RouteTargeting and sends nothing.
  for (const std::string text : {"[]", R"([{"route":"/version"}])", "42", R"("text")", "null", "true"}) {
    SCOPED_TRACE(text);
    conn.sent.clear();
    EXPECT_THROW(dm->RouteTargeting(text, conn), std::invalid_argument);
    EXPECT_TRUE(conn.sent.empty());
  }
}

TEST_F(RouterTest, TooDeepMessageIsAnsweredLikeText) {
  // No reply and no exception: the connection stays open, as for any text that is not JSON.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string valid = OpenSession();
  const std::string requests[] = {
      R"({"route":"/version","type":"version","category":)" + deep + "}",
      R"({"route":"/print","type":"print","data":)" + deep + "}",
      R"({"route":"/transaction","type":"confirmation","x":)" + deep + "}",
      R"({"route":"/session/start","type":"session","token":)" + deep + "}",
      R"({"route":"/transaction","session_uuid":")" + valid + R"(","type":)" + deep + "}",
      deep,
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 80));
    EXPECT_EQ(Route(request), Replies{});
  }
  // The router still answers a normal request after the deep ones.
  EXPECT_EQ(Route(R"({"route":"/version","category":"service_exe"})"), Replies{Error("Campo type nao encontrado.")});
}

TEST_F(RouterTest, ErrorTextTravelsAsAsciiEscapes) {
  EXPECT_EQ(Error("Dados de sessão inválidos."),
            R"({"type":"error","message":"Dados de sess\u00E3o inv\u00E1lidos."})");
}

TEST_F(RouterTest, ExpiredSessionIsRemoved) {
  const std::string id = OpenSession();
  // With type "state", a valid session leads to a type error, so that error shows the session was
  // still accepted.
  const std::string request = R"({"route":"/pinpad/status","type":"state","session_uuid":")" + id + "\"}";
  // 29 minutes 59 seconds after opening, the session is still inside its 30-minute life.
  elapsed += std::chrono::seconds(29 * 60 + 59);
  EXPECT_EQ(Route(request), Replies{Error("Campo type diferente de pinpad.")});
  elapsed += std::chrono::seconds(1);
  // Exactly 30 minutes expires the session, and it is then removed, so the next request finds it
  // invalid.
  EXPECT_EQ(Route(request), Replies{Error("Sessão expirada.")});
  EXPECT_EQ(Route(request), Replies{Error("Sessão inválida.")});
}

// The system time set back two hours does not stretch a session, set forward it does not cut it
// short; a token's exp keeps the wall clock, and the log tells that the clock was set.
TEST_F(RouterTest, SessionLifetimeIsElapsedTimeWhateverTheWallClockSays) {
  const std::string request = R"({"route":"/pinpad/status","type":"state","session_uuid":")";
  struct Case {
    const char* name;
    double wallHours;  // how the system time is set after the session started
    int elapsedMinutes;
    bool expired;
  };
  const Case cases[] = {
      {"set back two hours, 29 minutes later", -2, 29, false},
      {"set back two hours, 30 minutes later", -2, 30, true},
      {"set forward two hours, 1 minute later", 2, 1, false},
      {"set forward two hours, 30 minutes later", 2, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TDateTime started = now;
    const std::string id = OpenSession();
    Route(request + id + "\"}");  // the clock watch takes its bearings
    log.clear();
    // now counts in days, so two hours is 2/24 and one minute 1/1440. The wall change and the
    // elapsed minutes are added together.
    now += c.wallHours / 24.0 + c.elapsedMinutes / 1440.0;
    elapsed += std::chrono::minutes(c.elapsedMinutes);
    const Replies replies = Route(request + id + "\"}");
    // Expiry follows elapsed time alone, reaching 30 minutes whichever way the wall clock was
    // moved.
    EXPECT_EQ(replies, Replies{Error(c.expired ? "Sessão expirada." : "Campo type diferente de pinpad.")});
    const std::string logged =
        std::string("Relógio do sistema alterado em ") + (c.wallHours > 0 ? "+7200 s" : "-7200 s");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.rfind(logged, 0) == 0;
    })) << testing::PrintToString(log);
    // now is put back, so the next case opens its session at the same wall time.
    now = started;
  }
}

TEST_F(RouterTest, SessionIdentifierIsCaseSensitive) {
  std::string id = OpenSession();
  std::string lower = id;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The same identifier in lower case must be refused as an unknown session.
  EXPECT_EQ(Route(R"({"route":"/other","session_uuid":")" + lower + "\"}"), Replies{Error("Sessão inválida.")});
}

TEST_F(RouterTest, RepliesGoToTheConnectionOfTheRequest) {
  FakeConnection other;
  // The reply goes to the connection passed with the request, not to the fixture's default conn.
  Route(R"({"type":"x"})", other);
  EXPECT_EQ(other.sent, Replies{Error("Campo route nao encontrado.")});
  EXPECT_TRUE(conn.sent.empty());
}

TEST_F(RouterTest, DialogueReadsComeFromTheConnectionBeingServed) {
  FakeConnection other;
  other.incoming.push_back("answer");
  std::string read;
  // A connection whose send handler reads the next message stands in for a handler that asks.
  struct Asking : FakeConnection {
    TDmSitef* dm = nullptr;
    std::string* read = nullptr;
    void SendClientMessage(const std::string& msg) override {
      FakeConnection::SendClientMessage(msg);
      // The read happens while this request is served, so it must take from this connection's
      // queue.
      dm->DecodeWebSocketFrame(*read);
    }
  } asking;
  asking.dm = dm.get();
  asking.read = &read;
  asking.incoming.push_back("from asking");
  dm->RouteTargeting(R"({"type":"x"})", asking);
  EXPECT_EQ(read, "from asking");
  EXPECT_EQ(other.incoming.size(), 1u);
  // Once the request is done there is no connection to read from, so the read throws.
  EXPECT_THROW(dm->DecodeWebSocketFrame(read), std::runtime_error);  // outside any request
}

TEST_F(RouterTest, SampleMessageShape) {
  struct SendsSample : FakeConnection {
    TDmSitef* dm = nullptr;
    bool first = true;
    void SendClientMessage(const std::string& msg) override {
      FakeConnection::SendClientMessage(msg);
      // std::exchange lets only the first send trigger the sample, so the sample's own send does
      // not repeat it.
      if (std::exchange(first, false)) dm->SendSampleMsg("Aguarde/processando");
    }
  } c;
  c.dm = dm.get();
  dm->RouteTargeting(R"({"type":"x"})", c);
  ASSERT_EQ(c.sent.size(), 2u);
  // The slash is escaped as \/; a sample message has no options and cannot be cancelled.
  EXPECT_EQ(c.sent[1], R"({"type":"message","message":"Aguarde\/processando","options":[],"can_cancel":false})");
}

TEST_F(RouterTest, SendOutsideARequestIsDroppedAndLogged) {
  // No request is being served, so the message reaches no connection and only a log line records
  // it.
  dm->SendClientMessage("{}");
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(conn.sent.empty());
}

TEST_F(RouterTest, MessagePassEndClearsTheReadingFlag) {
  // The flag is set by hand, to show that ending a message pass clears it.
  dm->FProcessandoMsg = true;
  dm->MessagePassEnded();
  EXPECT_FALSE(dm->FProcessandoMsg);
}

TEST(GenerateUUIDTest, RandomVersionFourUpperCase) {
  // Upper-case hex with version nibble 4 and a variant nibble of 8, 9, A or B.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = TDmSitef::GenerateUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // Every one of the 200 calls gave a different identifier.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
