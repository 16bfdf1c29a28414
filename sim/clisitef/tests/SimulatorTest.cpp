/*
 * Tests the simulator library through its exports. Each test copies the built library into its own
 * temporary folder, points the scenario and journal variables there, writes a scenario file and
 * drives the dialogue with Dialogue. The checks cover the command sequence, Continua -1 and 1,
 * expected answers, repeats, pending functions and their finalisation or automatic undo, and
 * re-reading of the scenario. They also cover CP1252 conversion, buffer limits, card reads, broken
 * scenarios and state that outlives a dying process. Journal lines are read back to check what
 * each call recorded.
 */
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace simtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kContinue = 10000;

// Each test loads its own copy of the library from its own folder, so no state is shared.
class SimulatorTest : public ::testing::Test {
 protected:
  // The per-test folder means the state file kept beside the journal starts absent, so pending
  // functions and NSUs begin from nothing.
  void SetUp() override {
    fs::copy_file(CLISITEF_SIM_LIBRARY, dir_.path() / "libclisitef.so");
    scenario_ = dir_.path() / "scenario.json";
    journal_ = dir_.path() / "journal.jsonl";
    setenv("CLISITEF_SIM_SCENARIO", scenario_.c_str(), 1);
    setenv("CLISITEF_SIM_JOURNAL", journal_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CLISITEF_SIM_SCENARIO");
    unsetenv("CLISITEF_SIM_JOURNAL");
  }

  // Tests may call this more than once; each call replaces lib_ with a fresh load of the copy.
  SimLibrary& Load() {
    lib_ = std::make_unique<SimLibrary>((dir_.path() / "libclisitef.so").string());
    return *lib_;
  }
  // Scenarios are rewritten mid-test, and WriteFile's rename keeps the library from reading half a
  // file.
  void Scenario(const std::string& text) { WriteFile(scenario_, text); }
  // Loads the library with this scenario and configures it successfully.
  SimLibrary& Ready(const std::string& scenario) {
    Scenario(scenario);
    Load();
    EXPECT_EQ(lib_->Configura("127.0.0.1", "00000000", "SE000001", 0, "[];"), 0);
    return *lib_;
  }
  // Defaults are a credit (modality 3) of 12,50 for document 43200 on 20261212 at 120000. Tests
  // vary modality, document and date to exercise function lookup and pending matching.
  int Start(int modality = 3, const char* document = "43200", const char* date = "20261212") {
    return lib_->Inicia(modality, "12,50", document, date, "120000", "Operador", "[10];");
  }
  std::vector<json> Journal() const { return ReadJournal(journal_); }

  TempDir dir_;
  fs::path scenario_, journal_;
  std::unique_ptr<SimLibrary> lib_;
};

// Every step says which it is through its text.
const char* kSteps = R"({"functions": {"*": {"steps": [
  {"cmd": 3, "text": "s0"},
  {"cmd": 21, "text": "s1", "expect": "2"},
  {"cmd": 1, "text": "s2"},
  {"cmd": 30, "field": 512, "min": 13, "max": 19, "text": "s3"},
  {"cmd": 22, "text": "s4"},
  {"cmd": 34, "field": 146, "text": "s5"},
  {"result": 0}
]}}})";

TEST_F(SimulatorTest, CreditFlowOfTheBuiltInScenarioIsJournaledCallByCall) {
  unsetenv("CLISITEF_SIM_SCENARIO");  // and no clisitef-sim.json beside the library
  auto& lib = Load();
  ASSERT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, "[];{ValorIncluiTaxa=0;};"), 0);
  ASSERT_EQ(lib.Inicia(3, "12,50", "43200", "20261212", "120000", "Operador", "[10];"), kContinue);
  Dialogue d(lib);
  std::vector<Exchange> seen;
  ASSERT_EQ(d.RunToEnd(&seen), 0);

  // Keeps the latest exchange of each field of command 0, by field number.
  std::map<int, Exchange> fields;
  for (const auto& e : seen)
    if (e.result == kContinue && e.cmd == 0) fields[e.field] = e;
  ASSERT_TRUE(fields.count(121) && fields.count(122));
  EXPECT_NE(fields[121].text.find("VIA CLIENTE"), std::string::npos);
  EXPECT_NE(fields[122].text.find("VIA ESTABELECIMENTO"), std::string::npos);
  EXPECT_NE(fields[121].text.find("VALOR: R$ 12,50"), std::string::npos);
  EXPECT_NE(fields[121].ansi.find("CR\xC9" "DITO \xC0 VISTA"), std::string::npos);  // CP1252 bytes
  // Field 105 joins DataFiscal and HoraFiscal of the start: 20261212 then 120000.
  EXPECT_EQ(fields[105].text, "20261212120000");
  EXPECT_EQ(fields[100].text, "0200");
  EXPECT_EQ(fields[133].text.size(), 6u);
  // A null document counts every pending function of the date.
  EXPECT_EQ(lib.Pendentes("20261212", nullptr), 1);
  EXPECT_EQ(lib.FinalizaFuncao(1, "43200", "20261212", "120000", ""), 0);
  EXPECT_EQ(lib.Pendentes("20261212", nullptr), 0);

  const auto journal = Journal();
  EXPECT_EQ(journal.front(), json::parse(R"({"call": "ConfiguraIntSiTefInterativoEx", "EnderecoIP": "127.0.0.1",
      "CodigoLoja": "00000000", "NumeroTerminal": "SE000001", "Reservado": 0,
      "ParamAdic": "[];{ValorIncluiTaxa=0;};", "result": 0})"));
  EXPECT_EQ(Calls(journal, "IniciaFuncaoSiTefInterativo").at(0),
            json::parse(R"({"call": "IniciaFuncaoSiTefInterativo", "Modalidade": 3, "Valor": "12,50",
      "CupomFiscal": "43200", "DataFiscal": "20261212", "HoraFiscal": "120000", "Operador": "Operador",
      "ParamAdic": "[10];", "result": 10000})"));

  const auto continua = Calls(journal, "ContinuaFuncaoSiTefInterativo");
  // One journal line per Continua RunToEnd made, the ending one included.
  ASSERT_EQ(continua.size(), seen.size());
  // The first Continua after Inicia answers no step, so its step is null and its answer empty.
  EXPECT_TRUE(continua.front()["step"].is_null());
  EXPECT_EQ(continua.front()["answer"], "");
  EXPECT_EQ(continua.front()["TamanhoBuffer"], 20001);
  // The built-in scenario polls twice at its second step: two answers to step 1 in a row.
  EXPECT_EQ(continua[1]["step"], 0);
  EXPECT_EQ(continua[2]["step"], 1);
  EXPECT_EQ(continua[3]["step"], 1);
  EXPECT_EQ(continua[3]["ProximoComando"], 3);
  EXPECT_EQ(continua.back()["result"], 0);

  // Member order matters to readers of the file: the last line exactly.
  std::ifstream in(journal_);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  // Compared as raw text, because comparing parsed JSON would ignore member order. The null
  // document is written as JSON null.
  EXPECT_EQ(last, R"({"call":"ObtemQuantidadeTransacoesPendentes","DataFiscal":"20261212","CupomFiscal":null,"result":0})");
  // Both sides go through parse and dump, so here only members and values count, not their order
  // in the file.
  EXPECT_EQ(Calls(journal, "FinalizaFuncaoSiTefInterativo").at(0).dump(),
            json::parse(R"({"call": "FinalizaFuncaoSiTefInterativo", "Confirma": 1, "CupomFiscal": "43200",
      "DataFiscal": "20261212", "HoraFiscal": "120000", "ParamAdic": "", "result": 0})").dump());
}

TEST_F(SimulatorTest, FirstCallWritesTheFirstCommandIntoTheOutArguments) {
  auto& lib = Ready(kSteps);
  ASSERT_EQ(Start(), kContinue);
  Dialogue d(lib);
  // The first Continua brings step 0. The answer "2" to s1 meets its expect, so s2 follows.
  EXPECT_EQ(d.Next("").text, "s0");
  EXPECT_EQ(d.Next("").text, "s1");
  EXPECT_EQ(d.Next("2").text, "s2");
  // A field step hands its field, min and max to the out-arguments along with its text.
  const Exchange field = d.Next("");
  EXPECT_EQ(field.cmd, 30);
  EXPECT_EQ(field.field, 512);
  EXPECT_EQ(field.min, 13);
  EXPECT_EQ(field.max, 19);
  EXPECT_EQ(field.text, "s3");
}

TEST_F(SimulatorTest, ContinuaMinusOneEndsWithTheCancelResult) {
  struct Case { const char* extra; int expected; };
  const Case cases[] = {{"", -2}, {R"("cancel_result": -6,)", -6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string scenario = kSteps;
    // Insertion at index 1 puts the extra member right after the opening brace, making it a
    // top-level scenario member.
    scenario.insert(1, c.extra);
    auto& lib = Ready(scenario);
    ASSERT_EQ(Start(), kContinue);
    Dialogue d(lib);
    d.Next("");
    EXPECT_EQ(d.Next("").text, "s1");
    EXPECT_EQ(d.Next("", -1).result, c.expected);
    const auto last = Calls(Journal(), "ContinuaFuncaoSiTefInterativo").back();
    EXPECT_EQ(last["Continua"], -1);
    // The journal names step 1 as the step the -1 answered.
    EXPECT_EQ(last["step"], 1);
    EXPECT_EQ(last["result"], c.expected);
    EXPECT_EQ(lib.Pendentes("20261212", nullptr), 0);  // a cancelled function is not pending
    EXPECT_EQ(d.Next("").result, -1);                   // and nothing runs any more
  }
}

TEST_F(SimulatorTest, ContinuaOneAsksTheLatestEarlierQuestionAgain) {
  struct Case { int answered; const char* askedAgain; };
  const Case cases[] = {
      {4, "s3"},  // a notice goes back to the field before it
      {5, "s3"},  // the amount skips the notice, which asks nothing
      {3, "s1"},  // the field goes back past a message to the menu
      {2, "s1"},
      {1, "s0"},  // nothing to go back to: the function starts over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered);
    auto& lib = Ready(kSteps);
    ASSERT_EQ(Start(), kContinue);
    Dialogue d(lib);
    Exchange e = d.Next("");
    // Answers "2" at step 1 to pass its expect, so afterwards e holds the text of step c.answered.
    for (int step = 0; step < c.answered; ++step) e = d.Next(step == 1 ? "2" : "");
    ASSERT_EQ(e.text, "s" + std::to_string(c.answered));
    e = d.Next("9", 1);  // going back ignores the expected answer
    EXPECT_EQ(e.result, kContinue);
    EXPECT_EQ(e.text, c.askedAgain);
    // The journal records the step that was being answered, not the one asked again.
    EXPECT_EQ(Calls(Journal(), "ContinuaFuncaoSiTefInterativo").back()["step"], c.answered);
    // The dialogue goes on from there to its end.
    while (e.result == kContinue) e = d.Next(e.text == "s1" ? "2" : "");
    EXPECT_EQ(e.result, 0);
  }
}

TEST_F(SimulatorTest, AnswerDifferentFromTheExpectedOneEndsWithTheMismatchResult) {
  struct Case { const char* extra; const char* answer; int result; const char* next; };
  // Only "2" meets the expect of s1. Any other answer, the empty one included, ends with -3 unless
  // the scenario sets mismatch_result.
  const Case cases[] = {
      {"", "2", kContinue, "s2"},
      {"", "3", -3, ""},
      {"", "", -3, ""},
      {R"("mismatch_result": -7,)", "1", -7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + c.answer);
    std::string scenario = kSteps;
    scenario.insert(1, c.extra);
    auto& lib = Ready(scenario);
    ASSERT_EQ(Start(), kContinue);
    Dialogue d(lib);
    // Two calls bring s1, so the third carries the answer to it.
    d.Next("");
    d.Next("");
    const Exchange e = d.Next(c.answer);
    EXPECT_EQ(e.result, c.result);
    if (c.result == kContinue) {
      EXPECT_EQ(e.text, c.next);
    }
    // The journal keeps the answer as given, even a rejected one.
    EXPECT_EQ(Calls(Journal(), "ContinuaFuncaoSiTefInterativo").back()["answer"], c.answer);
  }
}

TEST_F(SimulatorTest, RepeatedPollComesTheGivenNumberOfTimes) {
  // repeat 3 sends the same poll three times in a row before moving to the next step.
  auto& lib = Ready(R"({"functions": {"*": {"steps": [
      {"cmd": 23, "repeat": 3}, {"cmd": 3, "text": "after"}, {"result": 0}]}}})");
  ASSERT_EQ(Start(), kContinue);
  Dialogue d(lib);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.Next("").cmd, 23);
  }
  EXPECT_EQ(d.Next("").text, "after");
  // An interruption answered with Continua -1 cancels a poll like any other step.
  ASSERT_EQ(Start(), kContinue);
  d.Next("");
  EXPECT_EQ(d.Next("", -1).result, -2);
}

TEST_F(SimulatorTest, ApprovedFunctionIsPendingUntilItsDocumentIsFinalised) {
  // Four ways to settle the approval: finalise it, finalise with Confirma 0, use
  // FinalizaTransacao, or start another function.
  enum class Finish { Funcao, FuncaoUndo, Transacao, NextStart };
  const Finish cases[] = {Finish::Funcao, Finish::FuncaoUndo, Finish::Transacao, Finish::NextStart};
  for (const auto finish : cases) {
    SCOPED_TRACE(static_cast<int>(finish));
    auto& lib = Ready(R"({"functions": {"*": {"steps": [{"cmd": 3, "text": "x"}, {"result": 0}]}}})");
    ASSERT_EQ(Start(3, "100", "20261212"), kContinue);
    Dialogue d(lib);
    ASSERT_EQ(d.RunToEnd(), 0);
    // A null or empty document counts the whole date, a document narrows the count to itself, and
    // another date counts nothing.
    EXPECT_EQ(lib.Pendentes("20261212", nullptr), 1);
    EXPECT_EQ(lib.Pendentes("20261212", ""), 1);
    EXPECT_EQ(lib.Pendentes("20261212", "100"), 1);
    EXPECT_EQ(lib.Pendentes("20261212", "101"), 0);
    EXPECT_EQ(lib.Pendentes("20261213", nullptr), 0);
    // Another document leaves it pending.
    lib.FinalizaFuncao(1, "999", "20261212", "120500", "");
    EXPECT_EQ(lib.Pendentes("20261212", "100"), 1);

    switch (finish) {
      // The date differs from the start, yet this settles it: the function was approved in this
      // load, so only its document must match.
      case Finish::Funcao: lib.FinalizaFuncao(1, "100", "20261213", "000100", ""); break;
      // Confirma 0 removes the function from pending just as confirming does.
      case Finish::FuncaoUndo: lib.FinalizaFuncao(0, "100", "20261212", "120500", ""); break;
      case Finish::Transacao: lib.FinalizaTransacao(1, "100", "20261212", "120500"); break;
      // Starting over an open approval undoes it, journaling auto_undo for document 100 just
      // before the Inicia line of document 200.
      case Finish::NextStart: ASSERT_EQ(Start(3, "200", "20261212"), kContinue); break;
    }
    EXPECT_EQ(lib.Pendentes("20261212", "100"), 0);

    const auto journal = Journal();
    bool undone = false;
    for (std::size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].value("event", "") != "auto_undo") continue;
      undone = true;
      EXPECT_EQ(journal[i], json::parse(R"({"event": "auto_undo", "CupomFiscal": "100"})"));
      // The undo comes before the start that caused it.
      ASSERT_LT(i + 1, journal.size());
      EXPECT_EQ(journal[i + 1]["call"], "IniciaFuncaoSiTefInterativo");
      EXPECT_EQ(journal[i + 1]["CupomFiscal"], "200");
    }
    // Only the start leaves an undo event; every finalisation removes the function quietly.
    EXPECT_EQ(undone, finish == Finish::NextStart);
  }
}

TEST_F(SimulatorTest, FinalisedFunctionIsNotUndoneByTheNextStart) {
  // "start": 0 approves at Inicia itself. After it is finalised, the next start finds nothing open
  // and writes no event line.
  auto& lib = Ready(R"({"functions": {"*": {"start": 0}}})");
  ASSERT_EQ(Start(3, "100"), 0);  // approved at once, no dialogue
  EXPECT_EQ(lib.Pendentes("20261212", "100"), 1);
  lib.FinalizaFuncao(1, "100", "20261212", "120000", "");
  ASSERT_EQ(Start(3, "200"), 0);
  for (const auto& line : Journal()) EXPECT_FALSE(line.contains("event")) << line;
}

TEST_F(SimulatorTest, PendingCountOfTheScenarioWinsOverTheRealCount) {
  struct Case { const char* setting; int expected; };
  // pending_count replaces the real count, even 0. null leaves the real count, here 1.
  const Case cases[] = {{"7", 7}, {"0", 0}, {"null", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto& lib = Ready(std::string(R"({"pending_count": )") + c.setting + R"(, "functions": {"*": {"start": 0}}})");
    ASSERT_EQ(Start(3, "100"), 0);
    EXPECT_EQ(lib.Pendentes("20261212", "100"), c.expected);
    EXPECT_EQ(Calls(Journal(), "ObtemQuantidadeTransacoesPendentes").back()["result"], c.expected);
  }
}

TEST_F(SimulatorTest, ScenarioIsReadAgainAtEveryStartAndConfiguration) {
  auto& lib = Ready(R"({"functions": {"*": {"start": 5}}})");
  EXPECT_EQ(Start(), 5);
  // The file is rewritten between starts: modality 3 falls to "*", while modality 4 has its own
  // start value.
  Scenario(R"({"functions": {"*": {"steps": [{"result": 0}]}, "4": {"start": -5}}})");
  EXPECT_EQ(Start(3), kContinue);
  EXPECT_EQ(Start(4), -5);
  Scenario(R"({"configure_result": 2})");
  EXPECT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, ""), 2);
  EXPECT_EQ(Start(), -1);  // a failed configuration leaves the library unusable
  // Code 9 counts as configured, and with no functions in the file the built-in ones serve.
  Scenario(R"({"configure_result": 9})");
  EXPECT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, ""), 9);
  EXPECT_EQ(Start(), kContinue);  // built-in functions when the file names none
}

TEST_F(SimulatorTest, ModalityWithoutAFunctionIsInvalid) {
  // No "*" entry, so a modality missing from functions gets -3.
  Ready(R"({"functions": {"3": {"start": 0}}})");
  EXPECT_EQ(Start(3), 0);
  EXPECT_EQ(Start(2), -3);
}

TEST_F(SimulatorTest, AccentedTextsCrossTheBoundaryAsCp1252) {
  auto& lib = Ready(R"({"functions": {"*": {"steps": [
      {"cmd": 3, "text": "Transação não autorizada"},
      {"cmd": 30, "field": 502, "expect": "São Paulo"},
      {"result": 0}]}}})");
  ASSERT_EQ(Start(), kContinue);
  Dialogue d(lib);
  // Each accented letter arrives as a single CP1252 byte.
  EXPECT_EQ(d.Next("").ansi, "Transa\xE7\xE3o n\xE3o autorizada");
  d.Next("");
  EXPECT_EQ(d.Next("São Paulo").result, 0);  // the answer went in as S, 0xE3, o ...
  const auto continua = Calls(Journal(), "ContinuaFuncaoSiTefInterativo");
  EXPECT_EQ(continua.back()["answer"], "São Paulo");
  // The first Continua line records the Buffer the library wrote, converted back to UTF-8.
  EXPECT_EQ(continua.front()["Buffer"], "Transação não autorizada");
  // A CP1252 argument of the pinpad message is journaled in UTF-8.
  EXPECT_EQ(lib.MensagemPinPad("Ol\xE1"), 0);
  EXPECT_EQ(Calls(Journal(), "EscreveMensagemPermanentePinPad").at(0)["Mensagem"], "Olá");
}

TEST_F(SimulatorTest, LongTextIsCutToTheBufferSize) {
  auto& lib = Ready(std::string(R"({"functions": {"*": {"steps": [{"cmd": 3, "text": ")") +
                    std::string(30000, 'x') + R"("}]}}})");
  ASSERT_EQ(Start(), kContinue);
  // 16 spare bytes filled with '#' show any write past TamanhoBuffer. The 30000-character text
  // must come out cut to 20000 plus the terminator.
  std::vector<char> buffer(20001 + 16, '#');
  int32_t cmd = 0, field = 0;
  int16_t min = 0, max = 0;
  buffer[0] = '\0';
  ASSERT_EQ(lib.Continua(&cmd, &field, &min, &max, buffer.data(), 20001, 0), kContinue);
  EXPECT_EQ(std::string(buffer.data()).size(), 20000u);
  EXPECT_EQ(buffer[20001], '#');  // nothing written past the given size
}

TEST_F(SimulatorTest, FilesBesideTheLibraryServeWithoutTheVariables) {
  unsetenv("CLISITEF_SIM_SCENARIO");
  unsetenv("CLISITEF_SIM_JOURNAL");
  // Without the variables, the scenario comes from clisitef-sim.json beside the library and the
  // journal goes to clisitef-sim.journal there.
  WriteFile(dir_.path() / "clisitef-sim.json", R"({"configure_result": 4})");
  auto& lib = Load();
  EXPECT_EQ(lib.Configura("10.0.0.1", "1", "2", 0, ""), 4);
  const auto journal = ReadJournal(dir_.path() / "clisitef-sim.journal");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["result"], 4);
  EXPECT_EQ(journal[0]["EnderecoIP"], "10.0.0.1");
}

TEST_F(SimulatorTest, BrokenScenarioIsReportedAndNeverTakenForTheDefault) {
  struct Case { const char* content; const char* named; };
  // Cases cover text that is not JSON, an unknown step member, a step with both cmd and result,
  // repeat 0, a max of 40000 and a pinpad that is not a number. Each message must name the fault.
  const Case cases[] = {
      {"{not json", "JSON"},
      {R"({"functions": {"*": {"steps": [{"cmd": 3, "dealy_ms": 5}]}}})", "dealy_ms"},
      {R"({"functions": {"*": {"steps": [{"cmd": 3, "result": 0}]}}})", "exactly one"},
      {R"({"functions": {"*": {"steps": [{"cmd": 23, "repeat": 0}]}}})", "repeat"},
      {R"({"functions": {"*": {"steps": [{"cmd": 30, "max": 40000}]}}})", "max"},
      {R"({"pinpad": "yes"})", "pinpad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Removing the journal makes journal[0] belong to this case.
    fs::remove(journal_);
    Scenario(c.content);
    auto& lib = Load();
    // A broken file makes Configura answer 8 and leaves the library unusable, so Start gets -1;
    // the built-in scenario is never used instead.
    EXPECT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, ""), 8);
    EXPECT_EQ(Start(), -1);
    const auto journal = Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0]["event"], "scenario_error");
    EXPECT_NE(journal[0]["message"].get<std::string>().find(c.named), std::string::npos) << journal[0];
  }
  fs::remove(scenario_);
  auto& lib = Load();
  EXPECT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, ""), 8);  // a named file must exist
}

TEST_F(SimulatorTest, CardReadingFillsTheThreeAreasPaddedWithZeros) {
  auto& lib = Ready(R"({"card": {"a": "", "b": "6033123456789012", "c": "Cartão Amigo"}})");
  // Sizes 25, 129 and 129. The 'x' fill shows that each area is padded with zeros to its full
  // size.
  char a[25], b[129], c[129];
  std::memset(a, 'x', sizeof a);
  std::memset(b, 'x', sizeof b);
  std::memset(c, 'x', sizeof c);
  a[0] = '\0';
  EXPECT_EQ(lib.LeCartaoDiretoEx(a, b, c, 0, 0), 0);
  EXPECT_EQ(std::string(b), "6033123456789012");
  // The name arrives in CP1252; area a, empty in the scenario, is all zeros.
  EXPECT_EQ(std::string(c), "Cart\xE3o Amigo");
  EXPECT_EQ(std::string(a), "");
  for (std::size_t i = 16; i < sizeof b; ++i) ASSERT_EQ(b[i], '\0') << i;
  for (std::size_t i = 0; i < sizeof a; ++i) ASSERT_EQ(a[i], '\0') << i;
  EXPECT_EQ(Calls(Journal(), "LeCartaoDiretoEx").at(0),
            json::parse(R"({"call": "LeCartaoDiretoEx", "AreaA": "", "Valor16": 0, "Zero": 0, "result": 0})"));

  // A 300-character b is cut to 128 plus the terminator. A missing c becomes empty, and the card
  // result -43 comes back with the areas still filled.
  Scenario(std::string(R"({"card": {"b": ")") + std::string(300, '9') + R"(", "result": -43}})");
  // Configura re-reads the rewritten file before the second read.
  EXPECT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, ""), 0);
  EXPECT_EQ(lib.LeCartaoDiretoEx(a, b, c, 0, 0), -43);
  EXPECT_EQ(std::string(b), std::string(128, '9'));
  EXPECT_EQ(std::string(c), "");
}

TEST_F(SimulatorTest, PinpadPresenceFollowsTheScenario) {
  // Before any configuration the scenario is read on first use.
  Scenario(R"({"pinpad": 0})");
  EXPECT_EQ(Load().PresencaPinPad(), 0);
  // The scenario's pinpad value comes back as given, -1 included.
  for (int pinpad : {1, 0, -1}) {
    SCOPED_TRACE(pinpad);
    auto& lib = Ready(R"({"pinpad": )" + std::to_string(pinpad) + "}");
    EXPECT_EQ(lib.PresencaPinPad(), pinpad);
  }
}

TEST_F(SimulatorTest, Track3DialogueEndsWithTheCardIdentifierAndIsNeverPending) {
  // LeTrilha3 runs the "trilha3" function. The text of its closing result step is left in the
  // buffer with the end result.
  auto& lib = Ready(R"({"functions": {"*": {"steps": [{"result": 0}]}, "trilha3": {"steps": [
      {"cmd": 3, "text": "Passe o cartão"}, {"result": 0, "text": "30123456789"}]}}})");
  char area[4] = {0, 0, 0, 0};
  ASSERT_EQ(lib.LeTrilha3(area), kContinue);
  Dialogue d(lib);
  EXPECT_EQ(d.Next("").text, "Passe o cartão");
  EXPECT_EQ(d.Next("").result, 0);
  // Checks the ten characters after the first one the library wrote.
  EXPECT_EQ(std::string(d.buffer() + 1, 10), "0123456789");
  // A card read never counts as pending, even when it ends with 0.
  EXPECT_EQ(lib.Pendentes("20261212", nullptr), 0);
  EXPECT_EQ(Calls(Journal(), "LeTrilha3").at(0)["Area"], "");

  auto& other = Ready(R"({"functions": {"*": {"steps": [{"result": 0}]}}})");
  EXPECT_EQ(other.LeTrilha3(area), -3);  // "*" does not stand for the card read
}

TEST_F(SimulatorTest, FunctionThatEndsAtItsStartHasNoDialogue) {
  // A start value ends the function at Inicia. Only 0 leaves it pending, and modality 3 shows that
  // start wins over its steps.
  auto& lib = Ready(R"({"functions": {"1": {"start": 0}, "2": {"start": 5}, "3": {"steps": [], "start": -5}}})");
  EXPECT_EQ(Start(1, "10"), 0);
  EXPECT_EQ(lib.Pendentes("20261212", "10"), 1);
  EXPECT_EQ(Start(2, "11"), 5);
  EXPECT_EQ(lib.Pendentes("20261212", nullptr), 0);
  EXPECT_EQ(Start(3, "12"), -5);
  Dialogue d(lib);
  // With nothing running, Continua answers -1 and journals a null step.
  EXPECT_EQ(d.Next("").result, -1);
  EXPECT_TRUE(Calls(Journal(), "ContinuaFuncaoSiTefInterativo").back()["step"].is_null());
}

TEST_F(SimulatorTest, StepsRunningOutApproveAndDelaysAreWaited) {
  // No result step: when the steps run out the function ends approved, and delay_ms is waited
  // before the command returns.
  auto& lib = Ready(R"({"functions": {"*": {"steps": [{"cmd": 3, "text": "x", "delay_ms": 150}]}}})");
  ASSERT_EQ(Start(3, "100"), kContinue);
  Dialogue d(lib);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Next("").result, kContinue);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  EXPECT_EQ(d.Next("").result, 0);
  EXPECT_EQ(lib.Pendentes("20261212", "100"), 1);
}

TEST_F(SimulatorTest, PlaceholdersTakeTheValuesOfTheStart) {
  auto& lib = Ready(R"({"functions": {"*": {"steps": [
      {"cmd": 0, "field": 121, "text": "{Data} {Hora} DOC {CupomFiscal} R$ {Valor} {DataFiscal}{HoraFiscal} {NSU}"}]}}})");
  ASSERT_EQ(lib.Inicia(3, "1.234,50", "777", "20260301", "083005", "", ""), kContinue);
  Dialogue d(lib);
  EXPECT_EQ(d.Next("").text, "01/03/2026 08:30:05 DOC 777 R$ 1.234,50 20260301083005 000001");
}

TEST_F(SimulatorTest, UnusedCardExportsAnswerZeroAndAreJournaled) {
  auto& lib = Ready("{}");
  // With an empty scenario both exports answer 0 and journal one line each.
  EXPECT_EQ(lib.LeCartaoSeguro(), 0);
  EXPECT_EQ(lib.LeCartaoDiretoSeguro(), 0);
  EXPECT_EQ(Calls(Journal(), "LeCartaoSeguro").size(), 1u);
  EXPECT_EQ(Calls(Journal(), "LeCartaoDiretoSeguro").size(), 1u);
}

// A process that approved a function and died without finalising it: the library is loaded in a
// child, which ends with _exit as a killed process would, so nothing of it stays in this one.
class PendingAfterDeathTest : public SimulatorTest {
 protected:
  // The child loads its own copy and approves one function. Exit codes 1 to 3 tell which step
  // failed. _exit skips destructors and exit handlers, so nothing is finalised as on a normal
  // exit.
  void ApproveInDyingProcess(const char* document, const char* date, const char* time) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SimLibrary lib((dir_.path() / "libclisitef.so").string());
      int code = lib.Configura("127.0.0.1", "00000000", "SE000001", 0, "[];") == 0 ? 0 : 1;
      if (code == 0 && lib.Inicia(3, "12,50", document, date, time, "", "[10];") != kContinue) code = 2;
      if (code == 0) {
        Dialogue d(lib);
        if (d.RunToEnd() != 0) code = 3;
      }
      _exit(code);
    }
    int status = 0;
    // The child must end normally with 0, or the approval never happened.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
};

TEST_F(PendingAfterDeathTest, FinalisationWithTheFiscalDataOfItsStartSettlesIt) {
  Scenario(R"({"functions": {"*": {"steps": [{"cmd": 3, "text": "x"}, {"result": 0}]}}})");
  ApproveInDyingProcess("500", "20261212", "101010");
  auto& lib = Load();
  ASSERT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, "[];"), 0);
  EXPECT_EQ(lib.Pendentes("20261212", "500"), 1);

  // The finalisation of a live function may carry any moment; this one is known by its start.
  lib.FinalizaFuncao(1, "500", "20261212", "101011", "");
  // Wrong date with the right time leaves it pending, just as the right date with the wrong time
  // did.
  lib.FinalizaFuncao(1, "500", "20261213", "101010", "");
  EXPECT_EQ(lib.Pendentes("20261212", "500"), 1);
  lib.FinalizaFuncao(1, "500", "20261212", "101010", "");
  EXPECT_EQ(lib.Pendentes("20261212", "500"), 0);

  // Settled for good: the next start has nothing to undo.
  ASSERT_EQ(Start(3, "501"), kContinue);
  for (const auto& line : Journal()) EXPECT_FALSE(line.contains("event")) << line;
}

TEST_F(PendingAfterDeathTest, NextStartUndoesWhatIsStillOpenAndNsusGoOn) {
  // Field 133 shows the NSU, so the test can see that the counter survived the child.
  Scenario(R"({"functions": {"*": {"steps": [{"cmd": 0, "field": 133, "text": "{NSU}"}, {"result": 0}]}}})");
  ApproveInDyingProcess("600", "20261212", "111111");
  auto& lib = Load();
  ASSERT_EQ(lib.Configura("127.0.0.1", "00000000", "SE000001", 0, "[];"), 0);
  ASSERT_EQ(Start(3, "601"), kContinue);
  Dialogue d(lib);
  // The network never hands out an NSU twice, restart or not.
  EXPECT_EQ(d.Next("").text, "000002");

  const auto journal = Journal();
  std::vector<json> events;
  for (const auto& line : journal)
    if (line.contains("event")) events.push_back(line);
  // One undo, of the dead process's document; the new start raises no other event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(R"({"event": "auto_undo", "CupomFiscal": "600"})"));
  EXPECT_EQ(lib.Pendentes("20261212", "600"), 0);
  // No .tmp file may be left in the folder once the state has been saved.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(SimulatorBuilds, OnlyTheVariantLacksThePinpadCheck) {
  // The main build exports all twelve functions; the variant lacks VerificaPresencaPinPad, which
  // SimLibrary leaves null instead of throwing.
  struct Case { const char* path; bool hasPinpadCheck; };
  const Case cases[] = {{CLISITEF_SIM_LIBRARY, true}, {CLISITEF_SIM_NOPINPAD_LIBRARY, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SimLibrary lib(c.path);  // throws when any of the other eleven is missing
    EXPECT_EQ(lib.PresencaPinPad != nullptr, c.hasPinpadCheck);
  }
}

}  // namespace
}  // namespace simtest
