/*
 * Checks the codec's free functions against fixed inputs: the handshake accept key and header
 * parsing, the exact response bytes, frame header parsing and encoding, payload unmasking, gzip
 * inflation with an output cap, and UTF-8 validation. ConvertPayload joins the last two by opcode,
 * inflating binary payloads and checking the text. Several tests compare word-at-a-time paths with
 * a byte-by-byte expectation at many alignments. Frames and gzip data come from TestFrames.h
 * rather than from the codec itself.
 */
#include "websocket/WebSocketCodec.h"

#include <gtest/gtest.h>

#include <vector>

#include "TestFrames.h"

namespace {

// Turns a list of byte values into a string so that headers with zero and high bytes can be
// written out literally.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(GenerateSecWebSocketAccept, KnownAnswers) {
  // the sample key of RFC 6455 section 1.3, and the key of a request that sent none
  EXPECT_EQ(GenerateSecWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GenerateSecWebSocketAccept(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

// The header name is matched case-sensitively, blanks and tabs around the value and a trailing \r
// are trimmed, and a repeated header replaces the earlier value.
TEST(HandshakeRequest, KeyFromHeaderLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string key;
  } cases[] = {
      {"plain", {"GET / HTTP/1.1", "Sec-WebSocket-Key: abc==\r"}, "abc=="},
      {"blanks trimmed", {"Sec-WebSocket-Key: \t abc== \t"}, "abc=="},
      {"no blank after colon", {"Sec-WebSocket-Key:abc=="}, "abc=="},
      {"last one wins", {"Sec-WebSocket-Key: one", "Sec-WebSocket-Key: two"}, "two"},
      {"lower case not recognised", {"sec-websocket-key: abc=="}, ""},
      {"none", {"GET / HTTP/1.1", "Host: x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THandshakeRequest request;
    // Each header line is accepted with true; a lone "\r" ends the headers with false, and only
    // then is Key read.
    for (const auto& line : c.lines) EXPECT_TRUE(request.AddLine(line));
    EXPECT_FALSE(request.AddLine("\r"));
    EXPECT_EQ(request.Key(), c.key);
  }
}

TEST(HandshakeResponse, ExactBytes) {
  EXPECT_EQ(BuildHandshakeResponse("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "\r\n");
}

TEST(FrameHeader, Parse) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t size;
    bool fin;
    int opcode;
    bool masked;
    uint64_t length;
    std::string key;
  } cases[] = {
      {"short text", Bytes({0x81, 0x03}), 2, true, 1, false, 3, ""},
      {"masked", Bytes({0x81, 0x83, 1, 2, 3, 4}), 6, true, 1, true, 3, Bytes({1, 2, 3, 4})},
      {"fragment", Bytes({0x01, 0x05}), 2, false, 1, false, 5, ""},
      {"reserved bits kept out of opcode", Bytes({0xF2, 0x00}), 2, true, 2, false, 0, ""},
      {"16-bit length", Bytes({0x82, 0xFE, 0x01, 0x00, 9, 9, 9, 9}), 8, true, 2, true, 256,
       Bytes({9, 9, 9, 9})},
      {"64-bit length", Bytes({0x80, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}), 10, true, 0, false,
       0x100000000ull, ""},
      {"largest 64-bit length", Bytes({0x81, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       10, true, 1, false, UINT64_MAX, ""},
      {"one byte only", Bytes({0x81}), 0, false, 0, false, 0, ""},
      {"extended length incomplete", Bytes({0x81, 0x7E, 0x01}), 0, false, 0, false, 0, ""},
      {"key incomplete", Bytes({0x81, 0x81, 1, 2, 3}), 0, false, 0, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFrameHeader h;
    // A return of 0 means the bytes hold no whole header yet; otherwise it is the header size: 2,
    // plus 2 or 8 for an extended length, plus 4 for a key. For 0x82 0xFE, the mask bit and 126
    // give 2 + 2 + 4 = 8 bytes and a length of 0x0100 = 256.
    size_t used = ParseFrameHeader(c.bytes, h);
    ASSERT_EQ(used, c.size);
    if (used == 0) continue;
    // FrameHeaderSize must predict the same size from the first two bytes alone.
    EXPECT_EQ(used, FrameHeaderSize(c.bytes[0], c.bytes[1]));
    EXPECT_EQ(h.fin, c.fin);
    // For 0xF2 the three reserved bits below fin are left out, so the opcode is the low nibble, 2.
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.masked, c.masked);
    EXPECT_EQ(h.length, c.length);
    if (c.masked) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(h.maskKey), 4), c.key);
    }
  }
}

TEST(Unmask, WholeAndInPieces) {
  const uint8_t key[4] = {1, 2, 3, 4};
  std::string data = Bytes({'a' ^ 1, 'b' ^ 2, 'c' ^ 3});
  UnmaskPayload(data.data(), data.size(), key);
  EXPECT_EQ(data, "abc");

  // "hello, world" is 12 bytes, so the frame has a 2-byte header and a 4-byte key, both dropped by
  // substr(6).
  std::string masked = ClientFrame(1, "hello, world", true, "\x01\x02\x03\x04").substr(6);
  UnmaskPayload(masked.data(), 5, key, 0);
  // The last argument is the payload offset where the piece starts, so the key resumes at index 5
  // % 4 = 1 instead of restarting at 0.
  UnmaskPayload(masked.data() + 5, masked.size() - 5, key, 5);
  EXPECT_EQ(masked, "hello, world");
}

// The word-at-a-time unmask against the definition, byte by byte: every length around the word
// size, every key offset, and a start that is not aligned.
TEST(Unmask, MatchesByteDefinitionAtEveryLengthAndOffset) {
  const uint8_t key[4] = {0x9A, 0x01, 0xF3, 0x5C};
  std::string plain;
  for (int i = 0; i < 80; ++i) plain.push_back(static_cast<char>(i * 37 + 11));
  for (size_t length : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 79u}) {
    for (uint64_t offset = 0; offset < 6; ++offset) {
      SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
      // The slice starts at index 1 so that the unmask begins off a word boundary; the bytes
      // before and after it must stay untouched.
      std::string expected = plain.substr(1, length);
      for (size_t i = 0; i < length; ++i)
        expected[i] = static_cast<char>(static_cast<uint8_t>(expected[i]) ^ key[(offset + i) % 4]);
      std::string work = plain;
      UnmaskPayload(work.data() + 1, length, key, offset);
      EXPECT_EQ(work.substr(1, length), expected);
      EXPECT_EQ(work[0], plain[0]);
      EXPECT_EQ(work.substr(1 + length), plain.substr(1 + length));
    }
  }
}

TEST(EncodeFrame, HeaderSizes) {
  struct Case {
    size_t length;
    std::string header;
  } cases[] = {
      {0, Bytes({0x81, 0x00})},
      {125, Bytes({0x81, 0x7D})},
      {126, Bytes({0x81, 0x7E, 0x00, 0x7E})},
      {65535, Bytes({0x81, 0x7E, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  // 125 is the largest 7-bit length; 126 and 65535 take 0x7E and two bytes; 65536 takes 0x7F and
  // eight bytes, here 00 00 00 00 00 01 00 00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, 'x');
    std::string frame = EncodeTextFrame(payload);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    EXPECT_EQ(frame.substr(c.header.size()), payload);
  }
  EXPECT_EQ(EncodeFrame(wsopcode::kClose, ""), Bytes({0x88, 0x00}));
  // Close code 1009 goes out big-endian: 3 * 256 + 0xF1 (241) = 1009.
  EXPECT_EQ(EncodeCloseFrame(1009), Bytes({0x88, 0x02, 0x03, 0xF1}));
}

TEST(InflateGzip, Members) {
  std::string json = R"({"type":"request","route":"/version"})";
  EXPECT_EQ(InflateGzip(Gzip(json)), json);
  // Members placed one after another inflate into one joined output, and an empty member gives
  // empty output.
  EXPECT_EQ(InflateGzip(Gzip("abc") + Gzip("def")), "abcdef");
  EXPECT_EQ(InflateGzip(Gzip("")), "");
  // The first buffer is guessed from the last member's declared size; here it is far too small.
  std::string big;
  // Appends numbers and commas until the text reaches at least 300000 bytes.
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  EXPECT_EQ(InflateGzip(Gzip(big)), big);
  // Here the last member declares only 4 bytes while the first holds over 300000, so the output
  // must grow well past the guess.
  EXPECT_EQ(InflateGzip(Gzip(big) + Gzip("tail")), big + "tail");
}

TEST(InflateGzip, Failures) {
  std::string good = Gzip(std::string(5000, 'a'));
  std::string damaged = good;
  // XOR with 0x5A flips four bits of byte 12; inflating must then throw rather than return other
  // bytes.
  damaged[12] = static_cast<char>(damaged[12] ^ 0x5A);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"damaged", damaged},
      {"magic only", Bytes({0x1F, 0x8B})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case throws std::runtime_error: data cut in half, altered data, or two header bytes
    // with nothing after them.
    EXPECT_THROW(InflateGzip(c.bytes), std::runtime_error);
  }
}

TEST(InflateGzip, OutputCap) {
  std::string bomb = Gzip(std::string(200000, 'a'));
  // The cap is inclusive: 200000 bytes of output pass with a cap of 200000, while a cap one byte
  // smaller throws EMessageTooBig.
  EXPECT_EQ(InflateGzip(bomb, 200000).size(), 200000u);
  EXPECT_THROW(InflateGzip(bomb, 199999), EMessageTooBig);
  EXPECT_THROW(InflateGzip(bomb, 1000), EMessageTooBig);
}

TEST(DecodeUtf8, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "abc", true},
      {"accents", "Transa\xC3\xA7\xC3\xA3o", true},
      {"euro sign", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"CP1252 byte", "Transa\xE7\xE3o", false},
      {"lone continuation", "\x80", false},
      {"truncated sequence", "\xC3", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"bad continuation", "\xE2\x28\xA1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid input comes back byte for byte unchanged; invalid input throws std::runtime_error.
    if (c.valid)
      EXPECT_EQ(DecodeUtf8(c.bytes), c.bytes);
    else
      EXPECT_THROW(DecodeUtf8(c.bytes), std::runtime_error);
  }
}

// ASCII is passed a word at a time: a bad or multi-byte sequence is still seen wherever it falls
// against the words, and at the very end.
TEST(DecodeUtf8, SequencesAtEveryPlaceAmongAscii) {
  struct Case {
    const char* name;
    std::string sequence;
    bool valid;
  } cases[] = {
      {"two bytes", "\xC3\xA7", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"CP1252 byte", "\xE7", false},
      {"truncated", "\xE2\x82", false},
      {"two-byte lead alone", "\xC3", false},
      {"overlong two bytes", "\xC1\xA7", false},
  };
  for (const auto& c : cases) {
    for (size_t before = 0; before < 20; ++before) {
      // The sequence follows 0 to 19 ASCII bytes and precedes 0, 1 or 9 more, so it lands at many
      // offsets, including the very end of the text.
      for (size_t after : {0u, 1u, 9u}) {
        SCOPED_TRACE(testing::Message() << c.name << " after " << before << " ASCII bytes, " << after << " after it");
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'z');
        if (c.valid) {
          EXPECT_EQ(DecodeUtf8(text), text);
          continue;
        }
        try {
          DecodeUtf8(text);
          ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
          // The reported position is the byte offset where the bad sequence begins, which here is
          // before, the count of ASCII bytes ahead of it.
          EXPECT_EQ(std::string(e.what()), "Sequência UTF-8 inválida na posição " + std::to_string(before));
        }
      }
    }
  }
}

TEST(ConvertPayload, ByOpcode) {
  std::string json = R"({"a":"ção"})";
  EXPECT_EQ(ConvertPayload(wsopcode::kBinary, Gzip(json)), json);
  // A binary payload that is not gzip passes through as it is, and opcode 3 returns its text as
  // given.
  EXPECT_EQ(ConvertPayload(wsopcode::kBinary, json), json);
  // only binary messages are inflated; a text holding the gzip bytes is not valid UTF-8
  EXPECT_THROW(ConvertPayload(wsopcode::kText, Gzip(json)), std::runtime_error);
  EXPECT_EQ(ConvertPayload(3, "reserved"), "reserved");
  // The third argument caps the inflated size: 5000 bytes against a cap of 4999 throws
  // EMessageTooBig.
  EXPECT_THROW(ConvertPayload(wsopcode::kBinary, Gzip(std::string(5000, 'a')), 4999), EMessageTooBig);
  // A message too big is refused as such even when its text is not UTF-8 either.
  EXPECT_THROW(ConvertPayload(wsopcode::kBinary, Gzip("\xFF" + std::string(5000, 'a')), 4999), EMessageTooBig);
}

// An inflated message is checked piece by piece as it comes out of zlib: a sequence cut between
// two pieces is still whole, and a bad one is reported at its place in the message.
TEST(ConvertPayload, Utf8SequencesAcrossInflatedPieces) {
  for (size_t before : {262141u, 262142u, 262143u, 262144u, 524287u}) {
    SCOPED_TRACE(before);
    // before lies around 262144 and 524288, so the three-byte sequence starts at, straddles or
    // follows those offsets in the inflated output.
    const std::string good = std::string(before, 'a') + "\xE2\x82\xAC" + "b";
    EXPECT_EQ(ConvertPayload(wsopcode::kBinary, Gzip(good)), good);
    const std::string bad = std::string(before, 'a') + "\xE2\x82" + "b";
    try {
      ConvertPayload(wsopcode::kBinary, Gzip(bad));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The cut sequence is reported at before, its offset in the whole inflated message rather
      // than within one piece.
      EXPECT_EQ(std::string(e.what()), "Sequência UTF-8 inválida na posição " + std::to_string(before));
    }
  }
  // Members one after another are one text.
  EXPECT_EQ(ConvertPayload(wsopcode::kBinary, Gzip("a\xE2") + Gzip("\x82\xAC")), "a\xE2\x82\xAC");
}

}  // namespace
