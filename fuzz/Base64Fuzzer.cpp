// Both base64 readers: the standard one of the print route and the strict URL-safe one of tokens.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "printing/Base64.h"
#include "tef/Jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    DecodeBase64(RemoveLineBreaksAndBlanks(text));
  } catch (const std::runtime_error&) {
  }
  std::string bytes;
  // The URL-safe reader takes only canonical text, so what it accepts encodes back to itself.
  if (Base64UrlDecode(text, bytes) && Base64UrlEncode(bytes) != text) __builtin_trap();
  return 0;
}
