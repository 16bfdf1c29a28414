// Every scenario shipped for testers parses and runs to its end with scripted answers.
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace simtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The result Inicia gives when a dialogue follows, and every Continua gives while it hands out
// another command; any other value ends the function.
constexpr int kContinue = 10000;

// One scripted reply: text goes into the buffer and continua becomes the Continua argument, so -1
// answers the command by interrupting it.
struct Answer {
  std::string text;
  int continua = 0;
};
// Answers by (command, field) of the command being answered; others get an empty text.
using Script = std::map<std::pair<int, int>, Answer>;

// result is the value the last Continua returns. pinpad is what PresencaPinPad must report.
// pending says whether an approval leaves one function for date 20261212 and document 4321.
// minimumMs is the least time from Inicia to the end.
struct Case {
  const char* file;
  Script script;
  int result;
  std::set<std::pair<int, int>> mustSee;  // commands that must have come
  int pinpad = 1;
  bool pending = true;                     // whether an approval waits for confirmation
  int minimumMs = 0;
};

// Given at build time. EveryFileIsCoveredAndCarriesANote requires this folder to hold exactly the
// files the tests name.
const fs::path kDir = CLISITEF_SIM_SCENARIO_DIR;

class ShippedScenarios : public ::testing::Test {
 protected:
  // The library runs from a copy in the test's own folder, and the journal goes there too, so the
  // state kept beside the journal never leaks into another test.
  void SetUp() override {
    fs::copy_file(CLISITEF_SIM_LIBRARY, dir_.path() / "libclisitef.so");
    setenv("CLISITEF_SIM_JOURNAL", (dir_.path() / "journal.jsonl").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CLISITEF_SIM_SCENARIO");
    unsetenv("CLISITEF_SIM_JOURNAL");
  }
  // The variable must be set before Configura, because the scenario is read again at every
  // configuration.
  SimLibrary& Use(const fs::path& scenario) {
    setenv("CLISITEF_SIM_SCENARIO", scenario.c_str(), 1);
    lib_ = std::make_unique<SimLibrary>((dir_.path() / "libclisitef.so").string());
    return *lib_;
  }

  TempDir dir_;
  std::unique_ptr<SimLibrary> lib_;
};

TEST_F(ShippedScenarios, PaymentScenariosRunToTheirEnd) {
  const Case cases[] = {
      {"credit-approved.json", {}, 0, {{0, 121}, {0, 122}, {0, 133}, {0, 135}, {0, 105}}},
      {"debit-menu.json",
       {{{21, -1}, {"2"}}, {{30, 512}, {"5274070000000016"}}, {{30, 513}, {"1228"}}, {{30, 514}, {"123"}}},
       0, {{21, -1}, {30, 512}, {30, 513}, {30, 514}, {0, 121}, {0, 122}}},
      {"debit-menu.json", {{{21, -1}, {"3"}}}, -3, {{21, -1}}},
      {"credit-menu-collect-question.json", {{{21, -1}, {"3"}}, {{30, 513}, {"1229"}}, {{20, -1}, {"0"}}}, 0,
       {{21, -1}, {30, 513}, {20, -1}, {0, 121}, {0, 122}}},
      {"credit-menu-collect-question.json", {{{21, -1}, {"3"}}, {{30, 513}, {"1228"}}}, -3, {{30, 513}}},
      {"credit-confirm-amount.json", {{{20, -1}, {"0"}}}, 0, {{20, -1}, {23, -1}, {0, 121}, {0, 122}}},
      {"credit-confirm-amount.json", {{{20, -1}, {"1"}}}, -3, {{20, -1}}},
      {"pix-qrcode.json", {}, 0, {{50, 584}, {23, -1}, {0, 121}}},
      {"declined.json", {}, 51, {{3, -1}}},
      {"operator-cancel.json", {{{23, -1}, {"", -1}}}, -2, {{23, -1}}},
      {"operator-cancel.json", {}, -2, {{23, -1}}},
      {"cancellation.json", {{{34, 146}, {"12,50"}}, {{30, 515}, {"12122026"}}, {{30, 516}, {"000123"}}}, 0,
       {{34, 146}, {30, 515}, {30, 516}, {0, 121}}},
      {"reprint.json", {}, 0, {{0, 56}, {0, 121}, {0, 122}}, 1, false},
      {"pinpad-absent.json", {}, -43, {{3, -1}}, 0},
      {"slow-host.json", {}, 0, {{0, 121}, {0, 122}}, 1, true, 2500},
  };
  // Each case configures, checks the pinpad, starts a credit of 12,50 for document 4321, then
  // answers from the script until Continua stops returning kContinue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto& lib = Use(kDir / c.file);
    ASSERT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, ""), 0);
    EXPECT_EQ(lib.PresencaPinPad(), c.pinpad);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(lib.Inicia(3, "12,50", "4321", "20261212", "101500", "", ""), kContinue);
    Dialogue d(lib);
    std::set<std::pair<int, int>> seen;
    Exchange e = d.Next("");
    for (int calls = 0; e.result == kContinue; ++calls) {
      // A dialogue that never ends fails the case after 1000 exchanges instead of hanging the
      // test.
      ASSERT_LT(calls, 1000);
      seen.insert({e.cmd, e.field});
      // Messages of command 0, and field 584 of command 50, must never arrive with an empty
      // buffer.
      if (e.cmd == 0 || (e.cmd == 50 && e.field == 584)) {
        EXPECT_FALSE(e.text.empty()) << e.field;
      }
      const auto it = c.script.find({e.cmd, e.field});
      // An unscripted command gets Answer{}: empty text and Continua 0.
      const Answer answer = it == c.script.end() ? Answer{} : it->second;
      e = d.Next(answer.text, answer.continua);
    }
    EXPECT_EQ(e.result, c.result);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(c.minimumMs));
    for (const auto& must : c.mustSee) EXPECT_TRUE(seen.count(must)) << must.first << "/" << must.second;
    // An approval (result 0) leaves exactly one function pending unless the case clears pending.
    // reprint.json, for example, ends with 0 and must leave 0 pending.
    EXPECT_EQ(lib.Pendentes("20261212", "4321"), c.result == 0 && c.pending ? 1 : 0);
  }
}

TEST_F(ShippedScenarios, InitialisationScenariosAnswerTheirCode) {
  // %02d gives names such as init-result-04.json, and each file must make Configura return its own
  // number.
  for (int code = 1; code <= 13; ++code) {
    SCOPED_TRACE(code);
    char name[32];
    std::snprintf(name, sizeof name, "init-result-%02d.json", code);
    auto& lib = Use(kDir / name);
    EXPECT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, ""), code);
    // Codes 4, 5 and 9 still configure the library: a payment then goes through.
    const bool usable = code == 4 || code == 5 || code == 9;
    // For every other code the failed configuration leaves the library unusable, so Inicia answers
    // -1.
    EXPECT_EQ(lib.Inicia(3, "1,00", "1", "20261212", "101500", "", ""), usable ? kContinue : -1);
    if (usable) {
      EXPECT_EQ(Dialogue(lib).RunToEnd(), 0);
    }
  }
}

// The listing must equal the covered set, so a new shipped file without a case fails here.
// json::parse throws on a file that is not JSON.
TEST_F(ShippedScenarios, EveryFileIsCoveredAndCarriesANote) {
  std::set<std::string> covered = {"credit-approved.json", "debit-menu.json", "pix-qrcode.json", "declined.json",
                                   "credit-menu-collect-question.json", "credit-confirm-amount.json",
                                   "operator-cancel.json", "cancellation.json", "reprint.json",
                                   "pinpad-absent.json", "slow-host.json"};
  for (int code = 1; code <= 13; ++code) {
    char name[32];
    std::snprintf(name, sizeof name, "init-result-%02d.json", code);
    covered.insert(name);
  }
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(kDir)) {
    const auto name = entry.path().filename().string();
    SCOPED_TRACE(name);
    present.insert(name);
    std::ifstream in(entry.path());
    const json j = json::parse(in);
    EXPECT_TRUE(j.contains("_note"));
  }
  EXPECT_EQ(present, covered);
}

// The built-in scenario and the shipped credit file must tell the same story.
TEST_F(ShippedScenarios, BuiltInScenarioMatchesTheCreditFile) {
  // The story holds, for each of two functions (a credit start, then a track-3 read), the end
  // result followed by one "result/cmd/field/text" entry per exchange.
  auto run = [this](const char* scenario) {
    if (scenario) {
      setenv("CLISITEF_SIM_SCENARIO", scenario, 1);
    } else {
      unsetenv("CLISITEF_SIM_SCENARIO");
    }
    // A fresh copy with a journal of its own each time (the NSU counter lives beside the
    // journal), so both start from the same NSU.
    TempDir dir;
    fs::copy_file(CLISITEF_SIM_LIBRARY, dir.path() / "libclisitef.so");
    setenv("CLISITEF_SIM_JOURNAL", (dir.path() / "journal.jsonl").c_str(), 1);
    SimLibrary lib((dir.path() / "libclisitef.so").string());
    lib.Configura("127.0.0.1", "00000000", "SE000001", 0, "");
    std::vector<std::string> story;
    // Four zero bytes: LeTrilha3 gets an empty area.
    char area[4] = {};
    for (int function = 0; function < 2; ++function) {
      EXPECT_EQ(function == 0 ? lib.Inicia(3, "5,00", "9", "20261212", "101500", "", "") : lib.LeTrilha3(area),
                kContinue);
      Dialogue d(lib);
      std::vector<Exchange> seen;
      story.push_back(std::to_string(d.RunToEnd(&seen)));
      for (const auto& e : seen)
        story.push_back(std::to_string(e.result) + "/" + std::to_string(e.cmd) + "/" + std::to_string(e.field) + "/" +
                        e.text);
    }
    return story;
  };
  const auto builtIn = run(nullptr);
  const auto file = run((kDir / "credit-approved.json").c_str());
  // Requiring more than 20 entries stops two empty or trivial stories from passing as equal.
  EXPECT_GT(builtIn.size(), 20u);
  EXPECT_EQ(builtIn, file);
}

}  // namespace
}  // namespace simtest
