/*
 * Checks the HMAC token verifier and its helpers. TJwtVerifier is built from a key and a clock and
 * returns claims read as text; JwtSignCompact and GenerateJWT make tokens; a base64url codec
 * encodes the parts. Every token goes through Check, which turns the verifier's three exception
 * types into a Verdict, so tables of hand-made and PyJWT-made tokens can state their outcome.
 * Malformed and Jwe share one exception type and are told apart by its message. The clock is
 * pinned at kNow so that time claims meet a known instant.
 */
#include "tef/Jwt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

#include "support/PythonRunner.h"

namespace {

// kKey is exactly 32 characters, the shortest length the key rule accepts, as
// ShortOrMissingKeyRefusesEverything shows. kOtherKey differs only in its first four characters.
const std::string kKey = "0123456789abcdefghijABCDEFGHIJkl";
const std::string kOtherKey = "ZZZZ456789abcdefghijABCDEFGHIJkl";
constexpr long kNow = 1767225600;  // 2026-01-01T00:00:00Z, the verifier's clock in these tests
// kClaims holds a string, numbers, a boolean, null, a list and an escaped non-ASCII name, so each
// kind of claim is read back.
const std::string kClaims =
    R"({"secctional_code":"15","sale_id":42,"company_id":7,"flag":true,"none":null,)"
    R"("list":[1,"a"],"operator":"Jo\u00e3o"})";

TJwtVerifier MakeVerifier(const std::string& key = kKey) {
  // The clock always returns kNow, so exp and nbf results do not depend on when the tests run.
  return TJwtVerifier(key, [] { return std::chrono::system_clock::from_time_t(kNow); });
}

// The header names `alg` and the same alg is used for signing, so the result is a correctly signed
// token for that algorithm and key.
std::string Hs(const char* alg, const std::string& payload, const std::string& key = kKey) {
  return JwtSignCompact(alg, key, std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", payload);
}

std::vector<std::string> Split(const std::string& t) {
  // getline never yields an empty last field, so a trailing dot adds an empty part back by hand.
  // "a.b." gives {"a","b",""}, which keeps a stripped signature visible as a third, empty part.
  std::vector<std::string> parts;
  std::stringstream ss(t);
  std::string p;
  while (std::getline(ss, p, '.')) parts.push_back(p);
  if (!t.empty() && t.back() == '.') parts.push_back("");
  return parts;
}


enum class Verdict { Ok, Malformed, Jwe, Undecodable, Unauthorized };

struct Case {
  std::string name;
  std::string token;
  Verdict expected;
};

// whatOut gets the exception text when the caller wants it. Any other exception type propagates
// out and fails the test.
Verdict Check(const TJwtVerifier& v, const std::string& token, std::string* whatOut = nullptr) {
  try {
    v.Verify(token);
    return Verdict::Ok;
  } catch (const EJwtMalformed& e) {
    if (whatOut) *whatOut = e.what();
    return std::string(e.what()) == kJwtJweText ? Verdict::Jwe : Verdict::Malformed;
  } catch (const EJwtUndecodable& e) {
    if (whatOut) *whatOut = e.what();
    return Verdict::Undecodable;
  } catch (const EJwtUnauthorized& e) {
    if (whatOut) *whatOut = e.what();
    return Verdict::Unauthorized;
  }
}

std::vector<Case> HandMadeCases() {
  // Every mutated case starts from one valid HS256 token split into p[0..2]. swapHeader keeps that
  // payload but pairs a new header with the signature it is given, so the signature no longer
  // covers what it sits beside. withExp signs an HS384 token whose one time member is set to the
  // given second.
  const std::string good = Hs("HS256", kClaims);
  auto p = Split(good);
  const std::string otherPayload = Base64UrlEncode(R"({"secctional_code":"99","sale_id":42})");
  auto swapHeader = [&](const std::string& header, const std::string& sig) {
    return Base64UrlEncode(header) + "." + p[1] + "." + sig;
  };
  auto withExp = [](const char* member, long t) {
    return Hs("HS384", std::string(R"({"sale_id":1,")") + member + "\":" + std::to_string(t) + "}");
  };
  // An HS256 signature is 32 bytes, which needs 43 characters and leaves 2 unused bits. Its first
  // 42 characters plus "B" set one of those bits. Appending "AA" gives 45 characters, and since 45
  // mod 4 is 1, no byte count has that length.
  std::string unpaddedSig = p[2];
  // A crit header is refused even when correctly signed, empty or not a list. A time member 61
  // seconds outside its bound is refused and one 59 seconds outside is accepted, so the leeway
  // lies between those two. Exactly five parts is read as the encrypted form; four and six parts
  // are malformed.
  return {
      {"valid HS256", good, Verdict::Ok},
      {"valid HS384", Hs("HS384", kClaims), Verdict::Ok},
      {"valid HS512", Hs("HS512", kClaims), Verdict::Ok},
      {"header without typ", JwtSignCompact("HS256", kKey, R"({"alg":"HS256"})", "{}"), Verdict::Ok},
      {"crit naming an extension, correctly signed",
       JwtSignCompact("HS256", kKey, R"({"alg":"HS256","crit":["exp"],"exp":1})", "{}"), Verdict::Unauthorized},
      {"crit naming b64, correctly signed",
       JwtSignCompact("HS256", kKey, R"({"alg":"HS256","b64":true,"crit":["b64"]})", "{}"), Verdict::Unauthorized},
      {"crit empty, correctly signed",
       JwtSignCompact("HS256", kKey, R"({"alg":"HS256","crit":[]})", "{}"), Verdict::Unauthorized},
      {"crit not a list, correctly signed",
       JwtSignCompact("HS256", kKey, R"({"alg":"HS256","crit":"exp"})", "{}"), Verdict::Unauthorized},
      {"crit in the payload is only a claim", JwtSignCompact("HS256", kKey, R"({"alg":"HS256"})", R"({"crit":["x"]})"),
       Verdict::Ok},
      {"alg none, no signature", swapHeader(R"({"alg":"none","typ":"JWT"})", ""), Verdict::Unauthorized},
      {"alg None, no signature", swapHeader(R"({"alg":"None","typ":"JWT"})", ""), Verdict::Unauthorized},
      {"alg NONE with the HS256 signature", swapHeader(R"({"alg":"NONE"})", p[2]), Verdict::Unauthorized},
      {"alg swapped to HS512", swapHeader(R"({"alg":"HS512","typ":"JWT"})", p[2]), Verdict::Unauthorized},
      {"alg swapped to HS384", swapHeader(R"({"alg":"HS384","typ":"JWT"})", p[2]), Verdict::Unauthorized},
      {"alg swapped to RS256", swapHeader(R"({"alg":"RS256","typ":"JWT"})", p[2]), Verdict::Unauthorized},
      {"stripped signature", p[0] + "." + p[1] + ".", Verdict::Unauthorized},
      {"signature cut short", p[0] + "." + p[1] + "." + p[2].substr(0, 40), Verdict::Unauthorized},
      {"wrong key", Hs("HS256", kClaims, kOtherKey), Verdict::Unauthorized},
      {"key differs in one letter's case",
       Hs("HS256", kClaims, "0123456789abcdefghijABCDEFGHIJkL"), Verdict::Unauthorized},
      {"tampered payload", p[0] + "." + otherPayload + "." + p[2], Verdict::Unauthorized},
      {"expired beyond leeway", withExp("exp", kNow - 61), Verdict::Unauthorized},
      {"expired within leeway", withExp("exp", kNow - 59), Verdict::Ok},
      {"not yet valid beyond leeway", withExp("nbf", kNow + 61), Verdict::Unauthorized},
      {"not yet valid within leeway", withExp("nbf", kNow + 59), Verdict::Ok},
      {"exp as text", Hs("HS256", R"({"exp":"9999999999"})"), Verdict::Unauthorized},
      {"unknown algorithm", swapHeader(R"({"alg":"HS999"})", p[2]), Verdict::Undecodable},
      {"header without alg", swapHeader(R"({"typ":"JWT"})", p[2]), Verdict::Undecodable},
      {"alg not a string", swapHeader(R"({"alg":256})", p[2]), Verdict::Undecodable},
      {"header not JSON", swapHeader("{alg:HS256", p[2]), Verdict::Undecodable},
      {"payload not JSON, signed", Hs("HS256", "not json"), Verdict::Undecodable},
      {"payload an array, signed", Hs("HS256", "[1,2]"), Verdict::Undecodable},
      {"standard base64 in payload", p[0] + "." + p[1] + "+/." + p[2], Verdict::Undecodable},
      {"padding in header", p[0] + "==." + p[1] + "." + p[2], Verdict::Undecodable},
      {"impossible length in signature", p[0] + "." + p[1] + "." + p[2] + "AA", Verdict::Undecodable},
      {"stray bits in signature", p[0] + "." + p[1] + "." + unpaddedSig.substr(0, 42) + "B",
       Verdict::Undecodable},
      {"blank in payload", p[0] + "." + p[1].substr(0, 4) + " " + p[1].substr(4) + "." + p[2],
       Verdict::Undecodable},
      {"empty text", "", Verdict::Malformed},
      {"one part", p[0], Verdict::Malformed},
      {"two parts", p[0] + "." + p[1], Verdict::Malformed},
      {"four parts", good + ".x", Verdict::Malformed},
      {"five parts", good + ".x.y", Verdict::Jwe},
      {"five empty parts", "....", Verdict::Jwe},
      {"six parts", good + ".x.y.z", Verdict::Malformed},
  };
}

}  // namespace

TEST(Jwt, HandMadeTokens) {
  TJwtVerifier v = MakeVerifier();
  // Malformed and Unauthorized must each carry one fixed text, kJwtMalformedText or
  // kJwtUnauthorizedText, whatever the cause.
  for (const Case& c : HandMadeCases()) {
    SCOPED_TRACE(c.name + ": " + c.token);
    std::string what;
    EXPECT_EQ(Check(v, c.token, &what), c.expected);
    if (c.expected == Verdict::Malformed) {
      EXPECT_EQ(what, kJwtMalformedText);
    } else if (c.expected == Verdict::Unauthorized) {
      EXPECT_EQ(what, kJwtUnauthorizedText);
    }
  }
}

TEST(Jwt, TokensMadeByPyJwt) {
  // Tokens made by PyJWT check that the verifier agrees with another implementation. There are
  // nine prints, so nine lines are expected. One token is unsigned with alg none, and one has
  // extra kid and cty header members, which must be accepted.
  const std::string program =
      "import jwt\n"
      "k, w, now = '" + kKey + "', '" + kOtherKey + "', " + std::to_string(kNow) + "\n"
      "c = {'secctional_code': '15', 'sale_id': 42, 'ip_address': '127.0.0.1'}\n"
      "print(jwt.encode(c, k, algorithm='HS256'))\n"
      "print(jwt.encode(c, k, algorithm='HS384'))\n"
      "print(jwt.encode(c, k, algorithm='HS512'))\n"
      "print(jwt.encode(dict(c, exp=now + 3600, nbf=now - 10, iat=now), k, algorithm='HS256'))\n"
      "print(jwt.encode(c, w, algorithm='HS256'))\n"
      "print(jwt.encode(dict(c, exp=now - 3600), k, algorithm='HS256'))\n"
      "print(jwt.encode(dict(c, nbf=now + 3600), k, algorithm='HS512'))\n"
      "print(jwt.encode(c, None, algorithm='none'))\n"
      "print(jwt.encode(c, k, algorithm='HS256', headers={'kid': 'x', 'cty': 'JWT'}))\n";
  std::vector<std::string> t = RunPython(program);
  ASSERT_EQ(t.size(), 9u);
  const std::vector<Case> cases = {
      {"PyJWT HS256", t[0], Verdict::Ok},
      {"PyJWT HS384", t[1], Verdict::Ok},
      {"PyJWT HS512", t[2], Verdict::Ok},
      {"PyJWT with exp, nbf, iat", t[3], Verdict::Ok},
      {"PyJWT wrong key", t[4], Verdict::Unauthorized},
      {"PyJWT expired", t[5], Verdict::Unauthorized},
      {"PyJWT not yet valid", t[6], Verdict::Unauthorized},
      {"PyJWT alg none", t[7], Verdict::Unauthorized},
      {"PyJWT extra header members", t[8], Verdict::Ok},
  };
  TJwtVerifier v = MakeVerifier();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.token);
    EXPECT_EQ(Check(v, c.token), c.expected);
  }
  // A claim PyJWT added, missing from the hand-made claims, reads back through the verified
  // claims.
  EXPECT_EQ(v.Verify(t[0]).Text("ip_address"), "127.0.0.1");
}

TEST(Jwt, ClaimsReadAsText) {
  TJwtClaims c = MakeVerifier().Verify(Hs("HS256", kClaims));
  EXPECT_EQ(c.Text("secctional_code"), "15");
  EXPECT_EQ(c.Text("sale_id"), "42");
  EXPECT_EQ(c.Text("flag"), "true");
  EXPECT_EQ(c.Text("none"), "null");
  EXPECT_EQ(c.Text("list"), R"([1,"a"])");
  EXPECT_EQ(c.Text("operator"), "Jo\xC3\xA3o");
  EXPECT_TRUE(c.Has("company_id"));
  EXPECT_FALSE(c.Has("callback_url"));
  EXPECT_EQ(c.PayloadJson(), kClaims);
  try {
    c.Text("callback_url");
    FAIL() << "missing claim read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Campo callback_url nao encontrado.");
  }
}

TEST(Jwt, ShortOrMissingKeyRefusesEverything) {
  // A key under 32 characters, or an empty key, makes every token Unauthorized. That includes a
  // token signed with that same short key and texts too broken to be tokens, so the key check
  // comes before any format check.
  const std::string shortKey = kKey.substr(0, 31);
  const std::vector<std::string> tokens = {Hs("HS256", kClaims, shortKey), "a.b", ""};
  for (const std::string& key : {shortKey, std::string()}) {
    TJwtVerifier v = MakeVerifier(key);
    EXPECT_FALSE(v.KeyAcceptable());
    for (const std::string& t : tokens) {
      SCOPED_TRACE("key '" + key + "' token '" + t + "'");
      EXPECT_EQ(Check(v, t), Verdict::Unauthorized);
    }
  }
  // 32 characters, some of them two bytes long: the rule counts characters.
  EXPECT_TRUE(JwtKeyAcceptable("\xC3\xA3" + kKey.substr(1)));
  // One two-byte character plus 31 one-byte characters is 32 characters (33 bytes) and is
  // accepted. With only 30 of them it is 31 characters, even though it is 32 bytes, and is
  // refused.
  EXPECT_FALSE(JwtKeyAcceptable("\xC3\xA3" + kKey.substr(2)));
}

TEST(Jwt, GeneratedCallbackTokenHasExactBytesAndVerifies) {
  // With no claims given, GenerateJWT signs "{}" under HS384, with typ placed before alg in the
  // header. Its first two parts are therefore fixed text. The token must pass this verifier, fail
  // under another key, and decode under PyJWT.
  const std::string token = GenerateJWT(kKey);
  auto p = Split(token);
  ASSERT_EQ(p.size(), 3u);
  std::string header, payload;
  ASSERT_TRUE(Base64UrlDecode(p[0], header));
  ASSERT_TRUE(Base64UrlDecode(p[1], payload));
  EXPECT_EQ(header, R"({"typ":"JWT","alg":"HS384"})");
  EXPECT_EQ(payload, "{}");
  EXPECT_EQ(p[0], "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzM4NCJ9");
  EXPECT_EQ(p[1], "e30");
  EXPECT_EQ(p[2].size(), 64u);  // 48 bytes of HMAC-SHA-384
  EXPECT_NO_THROW(MakeVerifier().Verify(token));
  EXPECT_EQ(Check(MakeVerifier(kOtherKey), token), Verdict::Unauthorized);

  std::vector<std::string> out = RunPython(
      "import jwt\nprint(jwt.decode('" + token + "', '" + kKey + "', algorithms=['HS384']))\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "{}");

  // Claims that are given become the payload text as they are.
  const std::string withClaims = GenerateJWT(kKey, R"({"sale_id":1})");
  ASSERT_TRUE(Base64UrlDecode(Split(withClaims)[1], payload));
  EXPECT_EQ(payload, R"({"sale_id":1})");
  // A key under 32 characters, or a payload that is not an object, is refused before any token is
  // made.
  EXPECT_THROW(GenerateJWT(kKey.substr(0, 31)), std::invalid_argument);
  EXPECT_THROW(GenerateJWT(kKey, "[]"), std::invalid_argument);
}

TEST(Jwt, Base64UrlRoundTripsAndRejectsNonCanonicalText) {
  const std::string bytes("\xFB\xFF\x00\x01\x3E\x3F", 6);
  // Lengths 0 through 6 give each remainder of the length mod 3 at least twice. The encoded text
  // must never hold '+', '/' or padding.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE(n);
    std::string in = bytes.substr(0, n), back;
    std::string enc = Base64UrlEncode(in);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    ASSERT_TRUE(Base64UrlDecode(enc, back));
    EXPECT_EQ(back, in);
  }
  std::string out = "untouched";
  // "QQ" is 12 bits, of which 8 make "A", and the 4 leftover bits are zero. "QR" sets those
  // leftover bits, one character alone is no whole byte, and padding is refused. After each
  // failure `out` still holds "A", so a failed decode leaves its output untouched.
  EXPECT_TRUE(Base64UrlDecode("QQ", out));
  EXPECT_EQ(out, "A");
  EXPECT_FALSE(Base64UrlDecode("QR", out));  // same byte, non-zero leftover bits
  EXPECT_FALSE(Base64UrlDecode("Q", out));
  EXPECT_FALSE(Base64UrlDecode("QQ==", out));
  EXPECT_EQ(out, "A");
}
