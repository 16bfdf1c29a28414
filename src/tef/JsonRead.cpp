#include "tef/JsonRead.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "tef/JsonWriter.h"

namespace {

// Deeper values are refused rather than walked: the conversion below recurses.
constexpr int kMaxDepth = 256;

// "%.15G" is the regional short form ("10,5", "1E20"): the separator is "," and the exponent
// carries no "+" and no leading zeros.
std::string FractionText(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", d);
  std::string text(buf);
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  const auto e = text.find('E');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e + 1);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    const auto nz = exponent.find_first_not_of('0');
    exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
    text = mantissa + sign + exponent;
  }
  return text;
}

JsonValue ToWireValue(const nlohmann::ordered_json& v, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error("Mensagem JSON aninhada demais.");
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      JsonValue o = JsonValue::Object();
      for (const auto& [key, item] : v.items()) o.Add(key, ToWireValue(item, depth + 1));
      return o;
    }
    case nlohmann::json::value_t::array: {
      JsonValue a = JsonValue::Array();
      for (const auto& item : v) a.Push(ToWireValue(item, depth + 1));
      return a;
    }
    case nlohmann::json::value_t::string: return JsonValue(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return JsonValue(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return JsonValue(v.get<long long>());
    case nlohmann::json::value_t::number_unsigned: return JsonValue(v.get<unsigned long long>());
    case nlohmann::json::value_t::number_float: return JsonValue(v.get<double>());
    default: return JsonValue();
  }
}

}  // namespace

namespace {

// The parser builds a string a character at a time; a document of megabytes (a "/print") would
// spend most of its time there. String values this long that need no decoding at all (printable
// ASCII, no escape) are cut out of the text before the parse and put back as they are.
constexpr size_t kLongString = 64 * 1024;

struct TLongString {
  size_t ordinal;     // its place among the string values of the message
  size_t begin, end;  // its characters in the text, quotes excluded
};

// True when the 8 bytes at `p` are printable ASCII other than '"' and '\\'.
bool PlainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  const uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((w | control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh) == 0;
}

// The long plain string values of `text`, in order. Outside strings a quote always starts one,
// and escapes are skipped as the parser skips them, so where the text is JSON the strings found
// are the parser's; where it is not, the parse fails with or without them.
std::vector<TLongString> FindLongStrings(const std::string& text) {
  std::vector<TLongString> found;
  const char* s = text.data();
  const size_t n = text.size();
  size_t ordinal = 0;
  for (size_t i = 0;;) {
    const void* quote = std::memchr(s + i, '"', n - i);
    if (quote == nullptr) break;
    const size_t begin = static_cast<size_t>(static_cast<const char*>(quote) - s) + 1;
    bool plain = true;
    size_t j = begin;
    for (;;) {
      while (j + 8 <= n && PlainWord(s + j)) j += 8;
      if (j >= n) return found;  // not closed: not JSON
      const auto c = static_cast<unsigned char>(s[j]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        j += 2;
        continue;
      }
      if (c < 0x20 || c >= 0x80) plain = false;
      ++j;
    }
    const size_t end = j;
    size_t k = end + 1;
    while (k < n && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
    if (k >= n || s[k] != ':') {  // a value, not a member name
      if (plain && end - begin >= kLongString) found.push_back({ordinal, begin, end});
      ++ordinal;
    }
    i = end + 1;
  }
  return found;
}

}  // namespace

namespace {

// Thrown from the parser's callback to end a parse that went past a limit: the parser then frees
// what it built so far, which stays small, instead of going on through the rest of the text.
struct TParseLimitReached {};

}  // namespace

std::optional<nlohmann::ordered_json> ParseClientMessage(const std::string& text) {
  using Event = nlohmann::ordered_json::parse_event_t;
  std::vector<TLongString> longStrings;
  if (text.size() >= kLongString) longStrings = FindLongStrings(text);
  std::string shortened;  // the text with the long strings emptied
  if (!longStrings.empty()) {
    size_t at = 0;
    for (const TLongString& l : longStrings) {
      shortened.append(text, at, l.begin - at);
      at = l.end;
    }
    shortened.append(text, at);
  }
  size_t ordinal = 0, next = 0, values = 0;
  // `depth` counts the containers around the value starting here.
  auto limit = [&](int depth, Event event, nlohmann::ordered_json& parsed) {
    if (event == Event::object_start || event == Event::array_start) {
      if (depth >= kMaxClientMessageDepth) throw TParseLimitReached{};
      if (++values > kMaxClientMessageValues) throw TParseLimitReached{};
    }
    if (event == Event::value) {  // a scalar; containers were counted at their start
      if (++values > kMaxClientMessageValues) throw TParseLimitReached{};
      if (parsed.is_string() && next < longStrings.size()) {
        const TLongString& l = longStrings[next];
        if (l.ordinal == ordinal) {
          parsed = text.substr(l.begin, l.end - l.begin);
          ++next;
        }
        ++ordinal;
      }
    }
    return true;
  };
  try {
    auto value = nlohmann::ordered_json::parse(longStrings.empty() ? text : shortened, limit,
                                               /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TParseLimitReached&) {
    return std::nullopt;
  }
}

bool HasJSONField(const nlohmann::ordered_json& object, const std::string& name) {
  return object.is_object() && object.contains(name);
}

std::string GetJSONField(const nlohmann::ordered_json& object, const std::string& name) {
  if (!HasJSONField(object, name)) throw std::runtime_error("Campo " + name + " nao encontrado.");
  const auto& v = object.at(name);
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<long long>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case nlohmann::json::value_t::number_float: return FractionText(v.get<double>());
    case nlohmann::json::value_t::null: return "";
    default: return ToWireValue(v, 0).Dump();
  }
}
