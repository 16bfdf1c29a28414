/*
 * Drives TWebSocketConnection over a TMemoryStream that the test feeds with client bytes and whose
 * written bytes it then inspects. A connection reads frames with DecodeWebSocketFrame, answers
 * pings and close frames by itself, logs through a callback, and enforces the limits in TLimits:
 * message size, payload silence, a message deadline, a write deadline, and a TMessageBudget that
 * several connections may share. The tests cover the opening handshake, frame reading and fragment
 * joining, each limit with its close frame and log line, and sends from several threads.
 */
#include "websocket/WebSocketConnection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "MemoryStream.h"
#include "websocket/MessageBudget.h"
#include "TestFrames.h"

namespace {

using namespace std::chrono_literals;

// Turns a list of byte values into a string so that frames with zero and high bytes can be written
// out literally.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Empty, so ClientFrame sets no mask bit and writes the payload unmasked.
const std::string kNoMask;
// Close frame with code 1009: 0x03F1 = 3 * 256 + 241.
const std::string kClose1009 = Bytes({0x88, 0x02, 0x03, 0xF1});

class ConnectionTest : public ::testing::Test {
 public:
  // The logger appends under logLock because some tests read or send on other threads; it returns
  // true each time.
  std::unique_ptr<TWebSocketConnection> Make(TWebSocketConnection::TLimits limits = {}) {
    return std::make_unique<TWebSocketConnection>(
        stream, [this](const std::string& line) {
          std::lock_guard lock(logLock);
          log.push_back(line);
          return true;
        },
        limits);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logLock);
    return log;
  }

  TMemoryStream stream;
  std::mutex logLock;
  std::vector<std::string> log;
};

TEST_F(ConnectionTest, ReadsMessagesFromFrames) {
  const std::string json = R"({"type":"request","route":"/version"})";
  const std::string big(70000, 'x');
  // For the case past the cap, 0xFF is the mask bit and 127, and the eight bytes 00 00 00 00 04 00
  // 00 01 give 64 MiB + 1, refused from the header alone with a 1009 close. For fragments, 600 +
  // 600 = 1200 KiB passes 1024 KiB only when joined.
  struct Case {
    const char* name;
    std::string input;
    uint64_t maxMessageSize;
    std::vector<std::string> messages;  // one per DecodeWebSocketFrame call
    std::string written;
    std::vector<std::string> log;
    bool connected;
  } cases[] = {
      {"masked text", ClientFrame(1, "abc", true, "\x01\x02\x03\x04"), kMaxMessageSize, {"abc"},
       "", {}, true},
      {"unmasked text accepted", ClientFrame(1, "abc", true, kNoMask), kMaxMessageSize, {"abc"},
       "", {}, true},
      {"fragments joined", ClientFrame(1, "ab", false) + ClientFrame(0, "c", false) +
                               ClientFrame(0, "de", true),
       kMaxMessageSize, {"abcde"}, "", {}, true},
      {"gzip binary", ClientFrame(2, Gzip(json)), kMaxMessageSize, {json}, "", {}, true},
      {"plain binary", ClientFrame(2, json), kMaxMessageSize, {json}, "", {}, true},
      {"16-bit length", ClientFrame(1, std::string(300, 'y')), kMaxMessageSize,
       {std::string(300, 'y')}, "", {}, true},
      {"64-bit length", ClientFrame(1, big), kMaxMessageSize, {big}, "", {}, true},
      {"reserved bits and opcode accepted", Bytes({0xF3, 0x02, 'o', 'k'}), kMaxMessageSize,
       {"ok"}, "", {}, true},
      {"new data opcode drops earlier fragments",
       ClientFrame(1, "old", false) + ClientFrame(1, "new", true), kMaxMessageSize, {"new"}, "",
       {}, true},
      {"empty text not delivered", ClientFrame(1, "") + ClientFrame(1, "next"), kMaxMessageSize,
       {"", "next"}, "", {}, true},
      {"messages that arrive together all delivered",
       ClientFrame(1, "first") + ClientFrame(2, Gzip("second")) + ClientFrame(1, "third"),
       kMaxMessageSize, {"first", "second", "third"}, "", {}, true},
      {"ping answered with its payload", ClientFrame(9, "hi") + ClientFrame(1, "after"),
       kMaxMessageSize, {"", "after"}, Bytes({0x8A, 0x02, 'h', 'i'}), {}, true},
      {"empty ping", ClientFrame(9, ""), kMaxMessageSize, {""}, Bytes({0x8A, 0x00}), {}, true},
      {"pong ignored", ClientFrame(10, "zz") + ClientFrame(1, "a"), kMaxMessageSize, {"", "a"}, "",
       {}, true},
      {"control frames between fragments keep them",
       ClientFrame(1, "ab", false) + ClientFrame(9, "p") + ClientFrame(10, "") +
           ClientFrame(0, "cd", true),
       kMaxMessageSize, {"abcd"}, Bytes({0x8A, 0x01, 'p'}), {}, true},
      {"close frame", ClientFrame(8, Bytes({0x03, 0xE8})), kMaxMessageSize, {""},
       Bytes({0x88, 0x00}), {"Disconectado"}, false},
      {"invalid UTF-8", ClientFrame(1, "Transa\xE7\xE3o") + ClientFrame(1, "ok"), kMaxMessageSize,
       {"", "ok"}, "", {"Erro na conversão: Sequência UTF-8 inválida na posição 6"}, true},
      {"truncated gzip", ClientFrame(2, Gzip("hello").substr(0, 12)) + ClientFrame(1, "ok"),
       kMaxMessageSize, {"", "ok"}, "", {"Erro na conversão: Dados gzip incompletos"}, true},
      {"declared length past the cap",
       Bytes({0x82, 0xFF, 0, 0, 0, 0, 0x04, 0, 0, 1, 1, 2, 3, 4}), kMaxMessageSize, {""}, kClose1009,
       {"Mensagem maior que o limite de 64 MiB recusada; conexão encerrada."}, false},
      {"declared length at the cap is read", ClientFrame(1, std::string(1024 * 1024, 'm')),
       1024 * 1024, {std::string(1024 * 1024, 'm')}, "", {}, true},
      {"fragments together past the cap",
       ClientFrame(1, std::string(600 * 1024, 'a'), false) +
           ClientFrame(0, std::string(600 * 1024, 'b'), true),
       1024 * 1024, {""}, kClose1009,
       {"Mensagem maior que o limite de 1 MiB recusada; conexão encerrada."}, false},
      {"inflated past the cap", ClientFrame(2, Gzip(std::string(2 * 1024 * 1024, 'z'))),
       1024 * 1024, {""}, kClose1009,
       {"Mensagem descompactada maior que o limite de 1 MiB; conexão encerrada."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s;
    std::vector<std::string> lines;
    TWebSocketConnection::TLimits limits;
    limits.maxMessageSize = c.maxMessageSize;
    TWebSocketConnection conn(
        s, [&](const std::string& l) { lines.push_back(l); return true; }, limits);
    s.Feed(c.input);
    // Each expected entry is one call; "" marks a call that delivered nothing, for example one
    // that answered a ping, skipped an empty text or closed the connection.
    for (const auto& expected : c.messages) {
      // Preset to "stale" to show that every call overwrites text, even when no message comes.
      std::string text = "stale";
      conn.DecodeWebSocketFrame(text);
      EXPECT_EQ(text, expected);
    }
    // a closed connection leaves the rest of the client's bytes unread
    if (c.connected) {
      EXPECT_EQ(s.Buffered(), 0u) << "bytes left unread";
    }
    EXPECT_EQ(s.Written(), c.written);
    EXPECT_EQ(lines, c.log);
    EXPECT_EQ(conn.Connected(), c.connected);
  }
}

// After one message, the next frame's bytes stay in the stream, so WaitForData(0ms) returns true
// at once.
TEST_F(ConnectionTest, NextMessageStaysBufferedAfterDelivery) {
  auto conn = Make();
  stream.Feed(ClientFrame(1, "one") + ClientFrame(1, "two"));
  std::string text;
  conn->DecodeWebSocketFrame(text);
  EXPECT_EQ(text, "one");
  EXPECT_TRUE(conn->WaitForData(0ms));
  EXPECT_EQ(stream.Buffered(), ClientFrame(1, "two").size());
}

TEST_F(ConnectionTest, SlowPayloadIsWaitedFor) {
  auto conn = Make();
  std::string frame = ClientFrame(1, std::string(20000, 'q'));
  // The header, key and part of the payload arrive now and the rest after 350 ms, well inside the
  // default 30-second silence limit, so the read keeps waiting.
  stream.Feed(frame.substr(0, 9000));
  std::thread late([&] {
    std::this_thread::sleep_for(350ms);  // several payload polls go by empty
    stream.Feed(frame.substr(9000) + ClientFrame(1, "next"));
  });
  std::string text;
  conn->DecodeWebSocketFrame(text);
  late.join();
  EXPECT_EQ(text, std::string(20000, 'q'));
  conn->DecodeWebSocketFrame(text);
  EXPECT_EQ(text, "next");
}

TEST_F(ConnectionTest, SilentPayloadClosesTheConnection) {
  TWebSocketConnection::TLimits limits;
  limits.payloadSilence = 300ms;
  auto conn = Make(limits);
  // 50 of the frame's 106 bytes (2 header, 4 key, 100 payload), then nothing; after 300 ms of
  // silence the call returns empty text, closes and logs once.
  stream.Feed(ClientFrame(1, std::string(100, 'q')).substr(0, 50));
  std::string text = "stale";
  conn->DecodeWebSocketFrame(text);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(conn->Connected());
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0], "Mensagem incompleta: o cliente parou de enviar dados; conexão encerrada.");
}

TEST_F(ConnectionTest, SilenceLimitDefaultsToThirtySeconds) {
  EXPECT_EQ(TWebSocketConnection::TLimits{}.payloadSilence, 30s);
  EXPECT_EQ(TWebSocketConnection::TLimits{}.maxMessageSize, 64u * 1024 * 1024);
}

TEST_F(ConnectionTest, ReadFailuresRaise) {
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"nothing", ""},
      {"half a header", Bytes({0x81})},
      {"cut in the extended length", Bytes({0x81, 0xFE, 0x01})},
      {"cut in the payload", ClientFrame(1, "abcdef").substr(0, 8)},
      {"cut between fragments", ClientFrame(1, "abc", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s;
    TWebSocketConnection conn(s, {});
    s.Feed(c.input);
    // EndInput ends the stream, so a read that needs more bytes throws std::runtime_error instead
    // of waiting, even when nothing was fed at all.
    s.EndInput();
    std::string text;
    EXPECT_THROW(conn.DecodeWebSocketFrame(text), std::runtime_error);
  }
}

TEST_F(ConnectionTest, Handshake) {
  struct Case {
    const char* name;
    std::string request;
    std::string accept;
  } cases[] = {
      {"browser request",
       "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"bare LF line ends", "GET / HTTP/1.1\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\n\n",
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"no key", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
      {"key in lower case", "GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s;
    TWebSocketConnection conn(s, {});
    // The first frame follows the request in the same feed, so the handshake must leave it in the
    // stream for the next read.
    s.Feed(c.request + ClientFrame(1, "first"));
    conn.WebSocketHandshake();
    // The lower-case key header is not recognised, so that request is answered like the one with
    // no key.
    EXPECT_EQ(s.TakeWritten(), BuildHandshakeResponse(c.accept));
    std::string text;
    conn.DecodeWebSocketFrame(text);
    EXPECT_EQ(text, "first");
  }
}

TEST_F(ConnectionTest, OpeningRequestPastItsLimitIsRefused) {
  const std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX: ";
  const std::string end = "\r\n\r\n";
  // Pads an X header so that the whole request, final blank line included, is exactly total bytes.
  auto request = [&](size_t total) { return head + std::string(total - head.size() - end.size(), 'a') + end; };
  struct Case {
    const char* name;
    std::string request;
    bool opened;
  } cases[] = {
      {"exactly 16 KiB", request(16 * 1024), true},
      {"one byte more", request(16 * 1024 + 1), false},
      {"a 1 MiB line without an end", "GET /" + std::string(1 << 20, 'a'), false},
  };
  // 16384 bytes open the connection; 16385 bytes, and a 1 MiB line that never ends, are refused
  // with no 101 and one log line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s;
    std::vector<std::string> lines;
    TWebSocketConnection conn(s, [&](const std::string& l) { lines.push_back(l); return true; });
    s.Feed(c.request);
    conn.WebSocketHandshake();
    EXPECT_EQ(conn.Connected(), c.opened);
    // rfind at position 0 tests whether the written bytes start with the 101 status line.
    EXPECT_EQ(s.Written().rfind("HTTP/1.1 101", 0) == 0, c.opened);
    EXPECT_EQ(lines, c.opened ? std::vector<std::string>{}
                              : std::vector<std::string>{"Pedido de abertura maior que 16 KiB recusado; conexão encerrada."});
  }
}

constexpr size_t KiB = 1024;

// The connection under test and another one, with 1 MiB of messages between them.
struct SharingABudget {
  // Both connections get limits pointing at the same 1 MiB budget; budget and otherStream are
  // declared before other, so they exist when other is built from them.
  explicit SharingABudget(ConnectionTest& test) : other(otherStream, {}, Limits()), conn(test.Make(Limits())) {}
  TWebSocketConnection::TLimits Limits() {
    TWebSocketConnection::TLimits limits;
    limits.budget = &budget;
    return limits;
  }

  TMessageBudget budget{1024 * KiB};
  TMemoryStream otherStream;
  TWebSocketConnection other;
  std::unique_ptr<TWebSocketConnection> conn;
};

TEST_F(ConnectionTest, SharedBudgetClosesTheMessageThatWouldPassIt) {
  SharingABudget shared(*this);
  auto& [budget, otherStream, other, conn] = shared;

  // the other connection holds 600 KiB of an unfinished message, read on its own thread
  otherStream.Feed(ClientFrame(1, std::string(600 * KiB, 'a'), false));
  std::string otherText;
  std::thread reader([&] { other.DecodeWebSocketFrame(otherText); });
  // Waits up to 1000 × 5 ms, five seconds, for the other reader to take its 600 KiB.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && budget.Held() != 600 * KiB; ++i) std::this_thread::sleep_for(5ms);
    return budget.Held() == 600 * KiB;
  }());

  // 300 + 100 KiB fit beside it, a ping in between takes and gives back; 200 more would pass 1 MiB
  stream.Feed(ClientFrame(1, std::string(300 * KiB, 'b'), false) + ClientFrame(9, "p") +
              ClientFrame(0, std::string(100 * KiB, 'c'), false) + ClientFrame(0, std::string(200 * KiB, 'd')));
  std::string text = "stale";
  // 600 + 300 + 100 = 1000 KiB fits under 1024 KiB; the last 200 KiB would make 1200, so the read
  // ends with "" and closes.
  conn->DecodeWebSocketFrame(text);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(conn->Connected());
  // The ping came before the last fragments, so its pong is written first, then the 1009 close.
  EXPECT_EQ(stream.Written(), Bytes({0x8A, 0x01, 'p'}) + kClose1009);
  EXPECT_EQ(Log(), std::vector<std::string>{
                       "Mensagens incompletas de todas as conexões passariam do limite de 1 MiB; conexão encerrada."});
  // Closing gives back this connection's 400 KiB; only the other's 600 KiB stays held.
  EXPECT_EQ(budget.Held(), 600 * KiB);

  // the other message completes; it counts while its reader holds it, and no longer
  otherStream.Feed(ClientFrame(0, "z"));
  reader.join();
  EXPECT_EQ(otherText, std::string(600 * KiB, 'a') + "z");
  EXPECT_GE(budget.Held(), otherText.size());
  { TMessageBudget::TShare done = other.TakeMessageShare(); }
  EXPECT_EQ(budget.Held(), 0u);
}

TEST_F(ConnectionTest, InflatedMessageCountsInTheBudgetWhileHeld) {
  SharingABudget shared(*this);
  auto& [budget, otherStream, other, conn] = shared;

  // 700 KiB from a few hundred bytes on the wire, held by its reader
  const std::string big(700 * KiB, '[');
  otherStream.Feed(ClientFrame(2, Gzip(big)) + ClientFrame(1, "next"));
  std::string otherText;
  other.DecodeWebSocketFrame(otherText);
  ASSERT_EQ(otherText, big);
  // The budget counts the inflated size, not the bytes received.
  EXPECT_GE(budget.Held(), big.size());

  // 400 KiB more would pass 1 MiB while it inflates: closed as a message too big
  stream.Feed(ClientFrame(2, Gzip(std::string(400 * KiB, ']'))));
  std::string text = "stale";
  // 700 + 400 = 1100 KiB passes 1024 KiB during inflation; the log line differs from the one for
  // unfinished fragments.
  conn->DecodeWebSocketFrame(text);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(conn->Connected());
  EXPECT_EQ(stream.Written(), kClose1009);
  EXPECT_EQ(Log(), std::vector<std::string>{
                       "Mensagens recebidas de todas as conexões passariam do limite de 1 MiB; conexão encerrada."});

  // the next read on the other connection lets the first message go
  std::string().swap(otherText);
  std::string next;
  // Reading the next message releases the share of the one before, leaving only "next" counted.
  other.DecodeWebSocketFrame(next);
  EXPECT_EQ(next, "next");
  EXPECT_LT(budget.Held(), 1 * KiB);
  { TMessageBudget::TShare done = other.TakeMessageShare(); }
  EXPECT_EQ(budget.Held(), 0u);
}

TEST_F(ConnectionTest, MessageBegunAndNotFinishedByTheDeadlineClosesTheConnection) {
  const std::string masked = ClientFrame(1, std::string(300, 'q'));  // 4-byte header, key, payload
  struct Case {
    const char* name;
    std::string bytes;
  };
  // On the 300-byte frame, 126 means 2 + 2 header bytes and then 4 key bytes, so a cut at 3 stops
  // in the extended length, at 6 in the key and at 100 in the payload.
  const Case cases[] = {
      {"one byte of a header", masked.substr(0, 1)},
      {"in the extended length", masked.substr(0, 3)},
      {"in the masking key", masked.substr(0, 6)},
      {"in the payload", masked.substr(0, 100)},
      {"between fragments", ClientFrame(1, "abc", false)},
      {"a fragment, a ping, then half a frame", ClientFrame(1, "abc", false) + ClientFrame(9, "p") + masked.substr(0, 1)},
  };
  const std::string line = "Mensagem incompleta: o cliente não a completou no prazo; conexão encerrada.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // given passes an explicit deadline to DecodeWebSocketFrameUntil; otherwise the 200 ms
    // messageTimeout sets it. Either way EStreamTimedOut is thrown, the connection closes and one
    // line is logged.
    for (bool given : {true, false}) {
      SCOPED_TRACE(given ? "deadline given by the reader" : "the connection's own limit");
      TMemoryStream s;
      std::vector<std::string> lines;
      TWebSocketConnection::TLimits limits;
      limits.messageTimeout = 200ms;
      limits.payloadSilence = 1h;  // only the deadline may end it
      TWebSocketConnection conn(s, [&](const std::string& l) { lines.push_back(l); return true; }, limits);
      s.Feed(c.bytes);
      std::string text;
      if (given) {
        EXPECT_THROW(conn.DecodeWebSocketFrameUntil(text, std::chrono::steady_clock::now() + 200ms), EStreamTimedOut);
      } else {
        EXPECT_THROW(conn.DecodeWebSocketFrame(text), EStreamTimedOut);
      }
      EXPECT_FALSE(conn.Connected());
      EXPECT_EQ(lines, std::vector<std::string>{line});
    }
  }
}

TEST_F(ConnectionTest, NothingSentIsNoDeadlineAndAWholeMessageIsDelivered) {
  TWebSocketConnection::TLimits limits;
  // The message deadline starts only with a message's first byte: a 100 ms wait with nothing sent
  // leaves a 1 ms limit untouched.
  limits.messageTimeout = 1ms;
  auto conn = Make(limits);
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);  // far past the limit, but nothing had begun
    stream.Feed(ClientFrame(1, "ola"));
  });
  std::string text;
  conn->DecodeWebSocketFrame(text);
  late.join();
  EXPECT_EQ(text, "ola");
  EXPECT_TRUE(conn->Connected());
}

TEST_F(ConnectionTest, ClientThatStopsReadingIsClosedAtTheWriteDeadline) {
  TWebSocketConnection::TLimits limits;
  limits.writeTimeout = 1s;
  auto conn = Make(limits);
  // With the client's reading stopped, the 16 MiB send cannot finish and runs into the 1 s
  // writeTimeout.
  stream.StopReading();
  EXPECT_THROW(conn->SendClientMessage(std::string(16 << 20, 'x')), EStreamTimedOut);
  EXPECT_FALSE(conn->Connected());
  EXPECT_EQ(Log(), std::vector<std::string>{"O cliente não recebeu os dados enviados em 1 s; conexão encerrada."});
}

TEST(MessageBudgetTest, TakesUpToTheLimitAndNeverWraps) {
  TMessageBudget budget(100);
  EXPECT_TRUE(budget.Take(60));
  // 60 + 41 = 101 passes 100 and is refused; 60 + 40 then fills it exactly.
  EXPECT_FALSE(budget.Take(41));
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  EXPECT_FALSE(budget.Take(UINT64_MAX));
  budget.Give(100);
  // With nothing held after Give, UINT64_MAX - 10 is still above 100 and is refused rather than
  // wrapping the total around.
  EXPECT_FALSE(budget.Take(UINT64_MAX - 10));
  EXPECT_TRUE(budget.Take(100));
  EXPECT_EQ(budget.Held(), 100u);
}

TEST_F(ConnectionTest, SendWritesOneTextFrame) {
  auto conn = Make();
  conn->SendClientMessage("{\"t\":\"ção\"}");  // 13 bytes of UTF-8
  // 13 fits the 7-bit length, so the header is 0x81 13; 126 bytes need 0x7E and two length bytes.
  EXPECT_EQ(stream.TakeWritten(), Bytes({0x81, 13}) + "{\"t\":\"ção\"}");
  conn->SendClientMessage(std::string(126, 'a'));
  EXPECT_EQ(stream.TakeWritten().substr(0, 4), Bytes({0x81, 0x7E, 0x00, 0x7E}));
}

TEST_F(ConnectionTest, SendAfterDisconnectRaises) {
  auto conn = Make();
  conn->Disconnect();
  EXPECT_FALSE(conn->Connected());
  EXPECT_THROW(conn->SendClientMessage("x"), std::runtime_error);
}

TEST_F(ConnectionTest, SendsFromOtherThreadsDoNotWaitForARead) {
  auto conn = Make();
  // The reader sits inside DecodeWebSocketFrame with nothing to read while the senders run; their
  // sends must complete without waiting for it.
  std::thread reader([&] {
    std::string text;
    conn->DecodeWebSocketFrame(text);
    EXPECT_EQ(text, "done");
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      for (int k = 0; k < 50; ++k) conn->SendClientMessage(std::string(300, 'a'));
    });
  for (auto& t : senders) t.join();
  stream.Feed(ClientFrame(1, "done"));
  reader.join();
  // 200 whole frames, none interleaved with another
  std::string frame = Bytes({0x81, 0x7E, 0x01, 0x2C}) + std::string(300, 'a');
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += frame;
  EXPECT_EQ(stream.Written(), expected);
}

}  // namespace
