#pragma once
// Compact HMAC-signed JSON Web Tokens: the session token a front end presents and the token that
// authenticates the sales callback.
//
//   TJwtVerifier verifier(secret);                      // secret: security/jwt_secret
//   TJwtClaims claims = verifier.Verify(tokenText);     // throws EJwtError subclasses
//   std::string sale = claims.Text("sale_id");          // "Campo sale_id nao encontrado." if absent
//
//   std::string callbackToken = GenerateJWT(secret);    // {"typ":"JWT","alg":"HS384"} . {} . sig
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

class EJwtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text is not a three-part compact serialization. what() is the text the client sees.
class EJwtMalformed : public EJwtError {
 public:
  using EJwtError::EJwtError;
};

// Three parts, but one cannot be decoded: bad base64url, header or payload not a JSON object, no
// usable "alg". The session start lets this escape, so the client gets "Dados de sessão inválidos.".
class EJwtUndecodable : public EJwtError {
 public:
  using EJwtError::EJwtError;
};

// Decoded, but not to be trusted: wrong signature, refused algorithm, a critical header extension,
// expired, not yet valid, or no usable key. what() is "Acesso não autorizado."; Reason() says why, for the log.
class EJwtUnauthorized : public EJwtError {
 public:
  explicit EJwtUnauthorized(std::string reason);
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

inline constexpr char kJwtUnauthorizedText[] = "Acesso não autorizado.";
inline constexpr char kJwtMalformedText[] = "Malformed Compact Serialization";
inline constexpr char kJwtJweText[] =
    "Compact Serialization appears to be a JWE Token wich is not (yet) supported";

// A signing key must have at least this many characters (UTF-8 code points).
inline constexpr size_t kJwtMinKeyChars = 32;
bool JwtKeyAcceptable(std::string_view key);

// The verified payload. Values read as text the way the router reads message members: a string
// gives its characters, a number its decimal text, true/false give "true"/"false", null "null",
// an array or object its compact JSON.
class TJwtClaims {
 public:
  TJwtClaims() = default;
  TJwtClaims(std::string payloadJson, std::map<std::string, std::string> texts);

  bool Has(const std::string& name) const { return texts_.count(name) != 0; }
  // Throws std::runtime_error("Campo " + name + " nao encontrado.") when the claim is absent.
  const std::string& Text(const std::string& name) const;
  // The decoded payload exactly as it was signed (UTF-8 JSON text of an object).
  const std::string& PayloadJson() const { return payloadJson_; }

 private:
  std::string payloadJson_;
  std::map<std::string, std::string> texts_;
};

class TJwtVerifier {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds kLeeway{60};

  // An unacceptable key is not refused here: every Verify then throws EJwtUnauthorized, so the
  // service can start and report the missing setting.
  explicit TJwtVerifier(std::string key, Clock clock = nullptr);

  bool KeyAcceptable() const { return keyOk_; }

  // Accepts only HS256, HS384 and HS512, compares the signature in constant time, and honours
  // "exp" and "nbf" when present, with kLeeway either way. A header with "crit" is refused: no
  // header extension is understood here.
  TJwtClaims Verify(const std::string& token) const;

 private:
  std::string key_;
  bool keyOk_;
  Clock clock_;
};

// Signs `claimsJson` (the compact JSON text of an object) with HMAC-SHA-384. The header is
// exactly {"typ":"JWT","alg":"HS384"}; with no claims the payload is exactly {}. Throws
// std::invalid_argument when the key is not acceptable or the claims are not a JSON object.
std::string GenerateJWT(const std::string& SecretKey, const std::string& claimsJson = "{}");

// Building blocks, public so that tests can forge tokens by hand.
std::string Base64UrlEncode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no stray bits. False on anything else.
bool Base64UrlDecode(std::string_view text, std::string& out);
// HMAC over `data` for "HS256", "HS384" or "HS512"; throws std::invalid_argument for other names.
std::string JwtHmac(std::string_view alg, std::string_view key, std::string_view data);
// header.payload.signature from raw header and payload JSON texts, signed with `alg` (HS*).
std::string JwtSignCompact(std::string_view alg, std::string_view key, std::string_view headerJson,
                           std::string_view payloadJson);
