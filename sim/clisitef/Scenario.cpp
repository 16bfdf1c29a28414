/*
 * Turns the scenario's JSON into a Scenario and rejects anything it does not expect: an unknown
 * member, a wrong type or an integer out of range throws ScenarioError, with a place such as
 * "function \"3\" step 2" in the message. ParseScenario reads the top-level values and the card,
 * then hands each function to ParseFunction, which hands each step to ParseStep. When "functions"
 * is missing, the built-in JSON is parsed and its functions are used. LoadScenarioFile reads a
 * whole file and puts its path in front of any error, and FindFunction and FindExact look up the
 * parsed functions by key.
 */
#include "Scenario.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace clisitefsim {
namespace {

using nlohmann::json;

// Members starting with "_" are notes for the reader of the file.
void RejectUnknownMembers(const json& object, const std::set<std::string>& known,
                          const std::string& where) {
  // Only keys are checked; values are left to the readers below. An empty key is rejected because
  // it does not start with "_" and is never in the known set.
  for (const auto& [key, value] : object.items()) {
    (void)value;
    if (!key.empty() && key[0] == '_') continue;
    if (known.count(key) == 0) throw ScenarioError(where + ": unknown member \"" + key + "\"");
  }
}

// An absent member gives the fallback. A value that is not a JSON integer throws, and that
// includes 1.0 and "1". The value is read as long long so that, with the default bounds,
// 3000000000 is reported as out of range instead of wrapping when narrowed to int.
int ReadInt(const json& object, const char* name, int fallback, const std::string& where,
            int low = std::numeric_limits<int>::min(), int high = std::numeric_limits<int>::max()) {
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) throw ScenarioError(where + ": \"" + name + "\" must be an integer");
  const auto value = it->get<long long>();
  if (value < low || value > high)
    throw ScenarioError(where + ": \"" + name + "\" is out of range");
  return static_cast<int>(value);
}

// An absent member gives nullopt, which callers keep distinct from an empty string.
std::optional<std::string> ReadText(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) throw ScenarioError(where + ": \"" + name + "\" must be a string");
  return it->get<std::string>();
}

ScenarioStep ParseStep(const json& j, const std::string& where) {
  if (!j.is_object()) throw ScenarioError(where + ": a step must be an object");
  RejectUnknownMembers(j, {"cmd", "field", "min", "max", "text", "delay_ms", "repeat", "expect", "result"},
                       where);
  ScenarioStep step;
  const bool hasCmd = j.contains("cmd");
  step.isResult = j.contains("result");
  // {"cmd": 3, "result": 0} and {} both throw here: a step is either a command or a result.
  if (hasCmd == step.isResult) throw ScenarioError(where + ": a step needs exactly one of \"cmd\" and \"result\"");
  // The delay is between 0 and 600000 ms, so a single step waits at most ten minutes.
  step.delayMs = ReadInt(j, "delay_ms", 0, where, 0, 600000);
  step.text = ReadText(j, "text", where);
  // A result step may still carry "text", which ends up in the caller's buffer together with the
  // result. Members that only make sense for commands are rejected.
  if (step.isResult) {
    for (const char* name : {"field", "min", "max", "repeat", "expect"})
      if (j.contains(name)) throw ScenarioError(where + ": \"" + name + "\" does not belong to a result step");
    step.result = ReadInt(j, "result", 0, where);
    return step;
  }
  step.cmd = ReadInt(j, "cmd", 0, where);
  step.field = ReadInt(j, "field", -1, where);
  // min and max are bounded to the range of short because the export narrows them to int16.
  step.min = ReadInt(j, "min", 0, where, std::numeric_limits<short>::min(), std::numeric_limits<short>::max());
  step.max = ReadInt(j, "max", 0, where, std::numeric_limits<short>::min(), std::numeric_limits<short>::max());
  // The command is sent repeat times before the dialogue moves on, so 1 means it is sent once.
  step.repeat = ReadInt(j, "repeat", 1, where, 1, 1000000);
  step.expect = ReadText(j, "expect", where);
  return step;
}

ScenarioFunction ParseFunction(const json& j, const std::string& where) {
  if (!j.is_object()) throw ScenarioError(where + " must be an object");
  RejectUnknownMembers(j, {"start", "steps", "pending"}, where);
  ScenarioFunction function;
  if (auto it = j.find("steps"); it != j.end()) {
    if (!it->is_array()) throw ScenarioError(where + ": \"steps\" must be an array");
    for (std::size_t i = 0; i < it->size(); ++i)
      function.steps.push_back(ParseStep((*it)[i], where + " step " + std::to_string(i)));
  }
  // Steps are parsed first so the default start can depend on them. With steps, the function opens
  // the dialogue (10000, the continue result); without any, it ends at once with 0.
  function.start = ReadInt(j, "start", function.steps.empty() ? 0 : 10000, where);
  if (auto it = j.find("pending"); it != j.end()) {
    // When "pending" is missing, the default of true in ScenarioFunction stays.
    if (!it->is_boolean()) throw ScenarioError(where + ": \"pending\" must be true or false");
    function.pending = it->get<bool>();
  }
  return function;
}

}  // namespace

// Modality 3 looks up "3" and then "*"; it gives null only when neither key exists.
const ScenarioFunction* Scenario::FindFunction(int modality) const {
  if (const auto* f = FindExact(std::to_string(modality))) return f;
  return FindExact("*");
}

const ScenarioFunction* Scenario::FindExact(const std::string& key) const {
  auto it = functions.find(key);
  return it == functions.end() ? nullptr : &it->second;
}

Scenario ParseScenario(std::string_view text) {
  json j;
  try {
    // Only parse errors are rewritten as ScenarioError; the messages of the member checks below
    // already name the place.
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    throw ScenarioError(std::string("not valid JSON: ") + e.what());
  }
  if (!j.is_object()) throw ScenarioError("the scenario must be a JSON object");
  RejectUnknownMembers(j, {"configure_result", "pinpad", "pending_count", "cancel_result", "mismatch_result",
                           "card", "functions"},
                       "scenario");
  Scenario s;
  s.configureResult = ReadInt(j, "configure_result", 0, "scenario");
  s.pinpad = ReadInt(j, "pinpad", 1, "scenario");
  // A missing or null pending_count leaves the count unset, and the simulator then counts its own
  // pending list; an integer fixes the answer.
  if (auto it = j.find("pending_count"); it != j.end() && !it->is_null())
    s.pendingCount = ReadInt(j, "pending_count", 0, "scenario");
  s.cancelResult = ReadInt(j, "cancel_result", -2, "scenario");
  s.mismatchResult = ReadInt(j, "mismatch_result", -3, "scenario");
  // When "card" is missing, all the defaults of ScenarioCard stay. When it is present, a missing
  // "a" or "c" becomes empty, while a missing "b" keeps the default of ScenarioCard.
  if (auto it = j.find("card"); it != j.end()) {
    if (!it->is_object()) throw ScenarioError("\"card\" must be an object");
    RejectUnknownMembers(*it, {"a", "b", "c", "result"}, "card");
    s.card.a = ReadText(*it, "a", "card").value_or("");
    s.card.b = ReadText(*it, "b", "card").value_or(ScenarioCard{}.b);
    s.card.c = ReadText(*it, "c", "card").value_or("");
    s.card.result = ReadInt(*it, "result", 0, "card");
  }
  if (auto it = j.find("functions"); it != j.end()) {
    if (!it->is_object()) throw ScenarioError("\"functions\" must be an object");
    // A present but empty "functions" object leaves no function at all, which is different from
    // leaving the member out.
    for (const auto& [key, value] : it->items())
      s.functions[key] = ParseFunction(value, "function \"" + key + "\"");
  } else {
    // A file that only changes, say, the configuration result still approves payments.
    s.functions = ParseScenario(BuiltInScenarioJson()).functions;
  }
  return s;
}

// The file is read in binary mode, so its bytes reach the JSON parser unchanged.
Scenario LoadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError("cannot read scenario file " + path);
  std::ostringstream content;
  content << in.rdbuf();
  try {
    return ParseScenario(content.str());
  } catch (const ScenarioError& e) {
    // Puts the path in front of every message, whether it came from the JSON parser or from a
    // member check.
    throw ScenarioError(path + ": " + e.what());
  }
}

// The built-in JSON contains "functions", so parsing it never falls back to itself a second time.
// The view points to static storage and stays valid after the return.
std::string_view BuiltInScenarioJson() {
  // Kept in step with scenarios/credit-approved.json.
  static constexpr std::string_view kJson = R"json({
  "functions": {
    "*": {
      "steps": [
        {"cmd": 3, "text": "Insira ou passe o cartão"},
        {"cmd": 23, "repeat": 2, "delay_ms": 50},
        {"cmd": 3, "text": "Digite a senha no PinPad"},
        {"cmd": 23, "delay_ms": 50},
        {"cmd": 3, "text": "Aguarde, transação em andamento..."},
        {"cmd": 0, "field": 100, "text": "0200"},
        {"cmd": 0, "field": 101, "text": "CREDITO A VISTA"},
        {"cmd": 0, "field": 102, "text": "Crédito à vista"},
        {"cmd": 0, "field": 105, "text": "{DataFiscal}{HoraFiscal}"},
        {"cmd": 0, "field": 131, "text": "00004"},
        {"cmd": 0, "field": 132, "text": "00001"},
        {"cmd": 0, "field": 133, "text": "{NSU}"},
        {"cmd": 0, "field": 134, "text": "{NSU}"},
        {"cmd": 0, "field": 135, "text": "A1{NSU}"},
        {"cmd": 0, "field": 156, "text": "REDE"},
        {"cmd": 0, "field": 157, "text": "000000001234567"},
        {"cmd": 0, "field": 2021, "text": "411111******1111"},
        {"cmd": 0, "field": 800, "text": "9F3A61C2E07B4D18"},
        {"cmd": 0, "field": 121, "text": "       VIA CLIENTE\nKELVRA COMERCIO LTDA\nCNPJ 00.000.000/0001-91\nVISA CRÉDITO À VISTA\n411111******1111\n{Data} {Hora}\nDOC {CupomFiscal}  NSU {NSU}\nAUT A1{NSU}\nVALOR: R$ {Valor}\n  TRANSAÇÃO AUTORIZADA\n   MEDIANTE USO DE SENHA\n"},
        {"cmd": 0, "field": 122, "text": "    VIA ESTABELECIMENTO\nKELVRA COMERCIO LTDA\nCNPJ 00.000.000/0001-91\nVISA CRÉDITO À VISTA\n411111******1111\n{Data} {Hora}\nDOC {CupomFiscal}  NSU {NSU}\nAUT A1{NSU}\nVALOR: R$ {Valor}\n  TRANSAÇÃO AUTORIZADA\n   MEDIANTE USO DE SENHA\n"},
        {"cmd": 13},
        {"result": 0}
      ]
    },
    "trilha3": {
      "steps": [
        {"cmd": 3, "text": "Passe o cartão ID Amigo"},
        {"cmd": 23, "delay_ms": 50},
        {"result": 0, "text": "30123456789"}
      ]
    }
  }
})json";
  return kJson;
}

}  // namespace clisitefsim
