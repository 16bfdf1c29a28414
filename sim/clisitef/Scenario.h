#pragma once
// A scenario tells the simulated library how to answer: the result of the configuration call,
// pinpad presence, card data, and for each function (keyed by modality) the commands it sends.
//   Scenario s = ParseScenario(R"({"functions": {"*": {"steps": [{"result": 0}]}}})");
//   const ScenarioFunction* f = s.FindFunction(3);
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace clisitefsim {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One command of the dialogue, or the end of the function when isResult is set.
struct ScenarioStep {
  bool isResult = false;
  int result = 0;
  int cmd = 0;
  int field = -1;
  int min = 0;
  int max = 0;
  std::optional<std::string> text;  // UTF-8
  int delayMs = 0;
  int repeat = 1;
  std::optional<std::string> expect;  // UTF-8
};

struct ScenarioFunction {
  int start = 0;
  std::vector<ScenarioStep> steps;
  // Functions such as a reprint need no confirmation and never become pending.
  bool pending = true;
};

struct ScenarioCard {
  std::string a, b = "1234567890", c;  // UTF-8
  int result = 0;
};

struct Scenario {
  int configureResult = 0;
  int pinpad = 1;
  std::optional<int> pendingCount;
  int cancelResult = -2;
  int mismatchResult = -3;
  ScenarioCard card;
  std::map<std::string, ScenarioFunction> functions;

  // The function for a modality: its decimal key, else "*"; null when neither exists.
  const ScenarioFunction* FindFunction(int modality) const;
  // Exact key only ("trilha3"), without the "*" fallback.
  const ScenarioFunction* FindExact(const std::string& key) const;
};

// Throws ScenarioError naming the offending member. Without "functions", the built-in ones apply.
Scenario ParseScenario(std::string_view json);
Scenario LoadScenarioFile(const std::string& path);

// Approves any function as a credit payment with two receipt copies.
std::string_view BuiltInScenarioJson();

}  // namespace clisitefsim
