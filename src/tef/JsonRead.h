#pragma once
// Reading client messages. Only .cpp files of the orchestration include this header.
//
//   auto msg = ParseClientMessage(text);            // nullopt when the text is not JSON
//   std::string route = GetJSONField(*msg, "route"); // throws when "route" is missing
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Nesting of objects and arrays allowed in a client message; no real request comes near it, and
// it keeps every later walk over the value (reading, writing, destroying) shallow.
inline constexpr int kMaxClientMessageDepth = 64;

// Values (objects, arrays, strings, numbers, literals) one client message may hold. A real
// request has a few dozen and a "/print" document is one long string; without a bound, a message
// of a few MiB of "[]" would make the parser build gigabytes.
inline constexpr size_t kMaxClientMessageValues = 10000;

// The JSON value of `text`, or nullopt when the text is not valid JSON, nests deeper than
// kMaxClientMessageDepth or holds more than kMaxClientMessageValues values. The parser itself
// never recurses, whatever the depth of the text, and stops building at the first value past
// a limit.
std::optional<nlohmann::ordered_json> ParseClientMessage(const std::string& text);

// The member `name` of `object` as text: a string gives its characters, an integer its decimal
// text, a fraction its decimal text with "," as separator, true/false give "true"/"false", null
// gives "", an array or object gives its compact wire text. Throws std::runtime_error
// "Campo <name> nao encontrado." when the member is absent (or `object` is not an object).
std::string GetJSONField(const nlohmann::ordered_json& object, const std::string& name);

// True when `object` is an object with a member `name`, whatever its value.
bool HasJSONField(const nlohmann::ordered_json& object, const std::string& name);
