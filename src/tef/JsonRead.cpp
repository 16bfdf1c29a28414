#include "tef/JsonRead.h"

#include <cstdio>
#include <stdexcept>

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

std::optional<nlohmann::ordered_json> ParseClientMessage(const std::string& text) {
  using Event = nlohmann::ordered_json::parse_event_t;
  bool tooDeep = false;
  // `depth` counts the containers around the value starting here; once one is too deep the
  // rest of the text is only checked, nothing more is built.
  auto limit = [&tooDeep](int depth, Event event, nlohmann::ordered_json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxClientMessageDepth)
      tooDeep = true;
    return !tooDeep;
  };
  auto value = nlohmann::ordered_json::parse(text, limit, /*allow_exceptions=*/false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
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
