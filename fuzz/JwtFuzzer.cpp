// The session-token verifier. Odd first byte: the input is a token as a client would send it.
// Even: the input is header and payload JSON (split at the first NUL), signed here with the key,
// so that the checks behind the signature are reached too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tef/Jwt.h"

namespace {
const std::string kKey = "fuzz-key-with-at-least-32-characters";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token = rest;
  if ((data[0] & 1) == 0) {
    const size_t nul = rest.find('\0');
    const std::string header = nul == std::string::npos ? rest : rest.substr(0, nul);
    const std::string payload = nul == std::string::npos ? "{}" : rest.substr(nul + 1);
    token = JwtSignCompact("HS256", kKey, header, payload);
  }
  TJwtVerifier verifier(kKey, [] { return std::chrono::system_clock::from_time_t(1767225600); });
  try {
    TJwtClaims claims = verifier.Verify(token);
    if (claims.Has("sale_id")) claims.Text("sale_id");
  } catch (const EJwtError&) {
  }
  return 0;
}
