/*
 * Signs and verifies compact HMAC-signed JWTs, using OpenSSL for the MAC and nlohmann's
 * order-keeping JSON for headers and payloads. Verify splits the token at dots and strictly
 * decodes the three base64url parts. It then vets the header's alg and crit, recomputes the HMAC
 * over the exact header.payload text received and compares it in constant time. Last it applies
 * exp and nbf and flattens each payload member to text for TJwtClaims. GenerateJWT and
 * JwtSignCompact use the same encoder and JwtHmac in the other direction, so their tokens pass
 * Verify under the same key.
 */
#include "tef/Jwt.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cmath>
#include <vector>

using ojson = nlohmann::ordered_json;

namespace {

// The index is the 6-bit value, so 62 is '-' and 63 is '_'; DecodeChar is the inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for any character outside the URL-safe alphabet, including '=' padding and the '+'
// and '/' of standard base64.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Skips UTF-8 continuation bytes (10xxxxxx), so "ção" is 5 bytes but counts as 3.
size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Names that are real JWS algorithms but never accepted here; anything else is not understood.
bool IsRefusedJwsAlgorithm(const std::string& alg) {
  // "none" matches in any letter case, while the listed names match only exactly; "rs256"
  // therefore falls through to unknown.
  static const char* const kRefused[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512",
                                         "ES256", "ES384", "ES512", "ES256K", "EdDSA"};
  std::string lower;
  for (char c : alg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "none") return true;
  for (const char* r : kRefused)
    if (alg == r) return true;
  return false;
}

// A string gives its characters unquoted and true and false give their words. Numbers, null,
// arrays and objects give their compact dump, so 42 gives 42 and [1,2] gives [1,2].
std::string ClaimText(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Parsing with exceptions off returns a discarded value for bad JSON. Both that and a non-object
// such as an array end as EJwtUndecodable.
ojson ParseObject(const std::string& text, const char* what) {
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw EJwtUndecodable(std::string("JWT: ") + what + " não é um objeto JSON");
  return j;
}

// This service implements no header extension, so a header that marks any as critical cannot be
// honoured (RFC 7515, 4.1.11); an empty or malformed list is refused the same way.
void RefuseCriticalExtensions(const ojson& header) {
  // The mere presence of crit refuses the token, even as an empty array. The names are gathered
  // only for the reason text, with non-string entries shown as ?.
  auto crit = header.find("crit");
  if (crit == header.end()) return;
  std::string names;
  if (crit->is_array()) {
    for (const auto& name : *crit) {
      if (!names.empty()) names += ", ";
      names += name.is_string() ? name.get<std::string>() : std::string("?");
    }
  }
  throw EJwtUnauthorized("extensão crítica não suportada no cabeçalho (crit): " +
                         (names.empty() ? std::string("lista vazia ou inválida") : names));
}

// NumericDate claim as seconds since the epoch; a claim of any other shape cannot be honoured.
double NumericDate(const ojson& payload, const char* name) {
  // Called only after contains(), so at() finds the member. A date given as a string is refused,
  // not converted.
  const ojson& v = payload.at(name);
  if (!v.is_number()) throw EJwtUnauthorized(std::string("claim ") + name + " não numérica");
  double d = v.get<double>();
  if (!std::isfinite(d)) throw EJwtUnauthorized(std::string("claim ") + name + " inválida");
  return d;
}

}  // namespace

EJwtUnauthorized::EJwtUnauthorized(std::string reason)
    : EJwtError(kJwtUnauthorizedText), reason_(std::move(reason)) {}

// Counts code points, not bytes: 32 two-byte accented letters pass, but 16 of them (32 bytes) do
// not.
bool JwtKeyAcceptable(std::string_view key) { return CountCodePoints(key) >= kJwtMinKeyChars; }

TJwtClaims::TJwtClaims(std::string payloadJson, std::map<std::string, std::string> texts)
    : payloadJson_(std::move(payloadJson)), texts_(std::move(texts)) {}

const std::string& TJwtClaims::Text(const std::string& name) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) throw std::runtime_error("Campo " + name + " nao encontrado.");
  return it->second;
}

// Each full 3-byte group gives four characters, and a 1- or 2-byte tail gives two or three, with
// no padding: "M" gives "TQ" and "Ma" gives "TWE". The reserve, (4n+2)/3, is the exact output
// length.
std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Shifts 6 bits in per character and emits a byte whenever 8 are pending. A length of 4k+1 is
// refused first, since one trailing character cannot complete a byte; 4k+2 and 4k+3 leave 4 or 2
// spare bits for the check below.
bool Base64UrlDecode(std::string_view text, std::string& out) {
  if (text.size() % 4 == 1) return false;
  std::string result;
  result.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = DecodeChar(c);
    if (d < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  out = std::move(result);
  return true;
}

// Returns raw MAC bytes, not base64: 32, 48 or 64 bytes for HS256, HS384 and HS512.
std::string JwtHmac(std::string_view alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = DigestFor(alg);
  if (!md) throw std::invalid_argument("JWT: algoritmo não suportado: " + std::string(alg));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len))
    throw std::runtime_error("JWT: falha no cálculo do HMAC");
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// The signing input is the two encoded parts joined by a dot, the same slice Verify takes from a
// received token.
std::string JwtSignCompact(std::string_view alg, std::string_view key, std::string_view headerJson,
                           std::string_view payloadJson) {
  std::string input = Base64UrlEncode(headerJson) + "." + Base64UrlEncode(payloadJson);
  std::string sig = JwtHmac(alg, key, input);
  return input + "." + Base64UrlEncode(sig);
}

// Members initialise in declaration order (key_, keyOk_, clock_), so keyOk_ tests the key already
// moved into key_. A null clock falls back to the system clock.
TJwtVerifier::TJwtVerifier(std::string key, Clock clock)
    : key_(std::move(key)), keyOk_(JwtKeyAcceptable(key_)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

TJwtClaims TJwtVerifier::Verify(const std::string& token) const {
  // Without a usable key nothing can be trusted, whatever the token looks like.
  if (!keyOk_) throw EJwtUnauthorized("chave JWT ausente ou com menos de 32 caracteres");

  // Splits at every dot and keeps empty pieces: "a..b" gives three parts, and a token with no dot
  // gives one.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.emplace_back(std::string_view(token).substr(start, dot == std::string::npos
                                                                  ? std::string::npos
                                                                  : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 5) throw EJwtMalformed(kJwtJweText);
  if (parts.size() != 3) throw EJwtMalformed(kJwtMalformedText);

  std::string header, payload, signature;
  if (!Base64UrlDecode(parts[0], header)) throw EJwtUndecodable("JWT: cabeçalho não é base64url");
  if (!Base64UrlDecode(parts[1], payload)) throw EJwtUndecodable("JWT: conteúdo não é base64url");
  if (!Base64UrlDecode(parts[2], signature))
    throw EJwtUndecodable("JWT: assinatura não é base64url");

  ojson h = ParseObject(header, "cabeçalho");
  auto algIt = h.find("alg");
  if (algIt == h.end() || !algIt->is_string()) throw EJwtUndecodable("JWT: cabeçalho sem alg");
  const std::string alg = algIt->get<std::string>();
  // Only the three HMAC names go on. A known asymmetric name or any casing of none is
  // unauthorized; anything else is undecodable.
  if (!DigestFor(alg)) {
    if (IsRefusedJwsAlgorithm(alg)) throw EJwtUnauthorized("algoritmo recusado: " + alg);
    throw EJwtUndecodable("JWT: algoritmo desconhecido: " + alg);
  }
  RefuseCriticalExtensions(h);

  // The MAC covers the received base64url text up to the second dot, not a re-encoding of the
  // decoded header, so any change to those characters breaks the match.
  const size_t signedLen = parts[0].size() + 1 + parts[1].size();
  std::string expected = JwtHmac(alg, key_, std::string_view(token).substr(0, signedLen));
  // The lengths are checked first because CRYPTO_memcmp compares a fixed count and does not stop
  // at the first differing byte.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
    throw EJwtUnauthorized("assinatura inválida");

  ojson p = ParseObject(payload, "conteúdo");
  const double now =
      std::chrono::duration<double>(clock_().time_since_epoch()).count();
  const double leeway = static_cast<double>(kLeeway.count());
  // With the 60 s leeway, exp 1000 still passes at now 1060 and fails at 1060.5; nbf 1000 already
  // passes at now 940.
  if (p.contains("exp") && now > NumericDate(p, "exp") + leeway)
    throw EJwtUnauthorized("token expirado");
  if (p.contains("nbf") && now + leeway < NumericDate(p, "nbf"))
    throw EJwtUnauthorized("token ainda não válido");

  std::map<std::string, std::string> texts;
  for (auto it = p.begin(); it != p.end(); ++it) texts[it.key()] = ClaimText(it.value());
  // The payload kept is the decoded text as signed, not a re-dump of p, so PayloadJson keeps the
  // signer's spacing and member order.
  return TJwtClaims(std::move(payload), std::move(texts));
}

// The claims are re-dumped compactly, so { "a" : 1 } is signed as {"a":1}. The header text is
// fixed, so every token made here is HS384.
std::string GenerateJWT(const std::string& SecretKey, const std::string& claimsJson) {
  if (!JwtKeyAcceptable(SecretKey))
    throw std::invalid_argument("Chave JWT ausente ou com menos de 32 caracteres.");
  ojson claims = ojson::parse(claimsJson, nullptr, false);
  if (claims.is_discarded() || !claims.is_object())
    throw std::invalid_argument("JWT: as claims não são um objeto JSON");
  return JwtSignCompact("HS384", SecretKey, R"({"typ":"JWT","alg":"HS384"})", claims.dump());
}
