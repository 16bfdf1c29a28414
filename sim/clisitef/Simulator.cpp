/*
 * Acts out the library for each export and records every call as one JSON line in a journal file.
 * The scenario is reread at each configuration and function start, and loaded on first need by the
 * other calls. StartFunction sets up a Running record for a modality; Continue walks its steps,
 * sending commands, checking expected answers, repeating and going back or cancelling, until End
 * gives the result. An approved function that counts as pending joins pending_, which Finish
 * settles by document and CountPending counts. The NSU counter and the pending list are kept in a
 * state file beside the journal, read at construction and replaced after each change. Functions
 * and track reads run only after a successful configuration.
 */
#include "Simulator.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace clisitefsim {
namespace {

using Line = nlohmann::ordered_json;

// The result that tells the caller to go on calling ContinuaFuncaoSiTefInterativo; Issue returns
// it with every command.
constexpr int kContinue = 10000;
// Our own code for "no function is running" or "the scenario could not be read".
constexpr int kNotInitialised = -1;
// Returned when the scenario has no function for the modality (not even "*") or no "trilha3"
// function.
constexpr int kInvalidModality = -3;
// Configuration result for a scenario file that cannot be read: "the library has problems".
constexpr int kBrokenLibrary = 8;
// A non-empty value names the scenario file and takes priority over a file beside the library.
constexpr const char* kScenarioVariable = "CLISITEF_SIM_SCENARIO";
// A non-empty value names the journal file, and with it the state file, whose name is derived from
// it.
constexpr const char* kJournalVariable = "CLISITEF_SIM_JOURNAL";

// An absent text becomes JSON null, so the journal tells a null argument apart from "".
Line TextValue(const Text& text) { return text ? Line(*text) : Line(nullptr); }

// Only the listed results leave the simulator unconfigured. kBrokenLibrary is among them, so an
// unreadable scenario blocks every function.
bool ConfigurationSucceeded(int result) {
  switch (result) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 11: case 12: case 13:
      return false;
    default:
      return true;
  }
}

// Commands that ask the operator something; going back lands on the latest of them.
bool IsQuestion(int cmd) {
  return cmd == 20 || cmd == 21 || cmd == 30 || cmd == 31 || cmd == 34 || cmd == 35;
}

// The search resumes after the inserted text, so a replacement that contains the pattern, such as
// "A{NSU}" for "{NSU}", is not expanded again.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Loading the state here lets the NSU counter and the unconfirmed functions of an earlier process
// carry on.
Simulator::Simulator(std::string libraryFolder) : libraryFolder_(std::move(libraryFolder)) { LoadState(); }

std::string Simulator::StatePath() const { return JournalPath() + ".state"; }

void Simulator::LoadState() {
  const std::string path = StatePath();
  // A write cut short by the death of the process leaves only its temporary file behind.
  std::remove((path + ".tmp").c_str());
  std::ifstream in(path);
  // With no state file, the counter starts at 0 and nothing is pending.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  try {
    const Line state = Line::parse(text.str());
    nsuCounter_ = state.value("nsu", 0u);
    for (const Line& p : state.value("pending", Line::array()))
      pending_.push_back({p.value("CupomFiscal", ""), p.value("DataFiscal", ""), p.value("HoraFiscal", ""), true});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clisitef simulator: state file %s ignored: %s\n", path.c_str(), e.what());
  }
}

void Simulator::SaveState() const {
  Line state;
  state["nsu"] = nsuCounter_;
  state["pending"] = Line::array();
  for (const Pending& p : pending_)
    state["pending"].push_back({{"CupomFiscal", p.cupomFiscal}, {"DataFiscal", p.dataFiscal}, {"HoraFiscal", p.horaFiscal}});
  // Replaced by a rename, so that a process killed in the middle leaves the previous state whole.
  const std::string path = StatePath();
  const std::string temp = path + ".tmp";
  // Mode "w" truncates any leftover temporary file before the new state is written.
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "clisitef simulator: cannot write state file %s\n", temp.c_str());
    return;
  }
  const std::string text = state.dump();
  const bool written = std::fputs(text.c_str(), f) >= 0;
  // The rename happens only after both the write and the close succeed. On any failure the
  // temporary file is removed and the previous state file stays as it was.
  if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "clisitef simulator: cannot write state file %s\n", path.c_str());
    std::remove(temp.c_str());
  }
}

std::string Simulator::JournalPath() const {
  if (const char* path = std::getenv(kJournalVariable); path && *path) return path;
  return libraryFolder_ + "/clisitef-sim.journal";
}

Simulator::~Simulator() {
  if (journal_) std::fclose(journal_);
}

void Simulator::Write(const std::string& line) const {
  // A test may remove or rotate the file between calls: the open file is used only while the
  // path still names it.
  const std::string path = JournalPath();
  struct stat named{};
  // The open file is reused only if the journal path is unchanged and still names the same file,
  // which is checked by its device and inode.
  const bool same = journal_ && path == journalOpenPath_ && ::stat(path.c_str(), &named) == 0 &&
                    named.st_dev == journalDevice_ && named.st_ino == journalInode_;
  if (!same) {
    if (journal_) std::fclose(journal_);
    // Appends and, through the glibc "e" flag, closes the file across exec. The identity of the
    // opened file is recorded for the check above.
    journal_ = std::fopen(path.c_str(), "ae");
    struct stat opened{};
    if (!journal_ || ::fstat(::fileno(journal_), &opened) != 0) {
      if (journal_) std::fclose(journal_);
      journal_ = nullptr;
      std::fprintf(stderr, "clisitef simulator: cannot append to journal %s\n", path.c_str());
      return;
    }
    journalOpenPath_ = path;
    journalDevice_ = opened.st_dev;
    journalInode_ = opened.st_ino;
  }
  std::fputs(line.c_str(), journal_);
  std::fputc('\n', journal_);
  // Each line is flushed at once, so a reader sees it immediately and a process that dies loses
  // none.
  std::fflush(journal_);
}

namespace {
// Compact output that keeps non-ASCII characters as they are. Invalid UTF-8 is replaced instead of
// throwing. The ordered JSON keeps members in insertion order, with "call" or "event" first.
std::string Dump(const Line& line) { return line.dump(-1, ' ', false, Line::error_handler_t::replace); }
}  // namespace

void Simulator::Event(const std::string& name, const std::string& cupomFiscal) const {
  Line line;
  line["event"] = name;
  line["CupomFiscal"] = cupomFiscal;
  Write(Dump(line));
}

void Simulator::JournalCall(const std::string& exportName, int result) {
  Line line;
  line["call"] = exportName;
  line["result"] = result;
  Write(Dump(line));
}

// The order is the variable's file, then clisitef-sim.json beside the library, then the built-in
// scenario. scenarioLoaded_ is set even on failure, so EnsureScenario does not retry.
bool Simulator::ReloadScenario() {
  scenarioLoaded_ = true;
  try {
    const char* named = std::getenv(kScenarioVariable);
    if (named && *named) {
      scenario_ = LoadScenarioFile(named);
      return true;
    }
    const std::string beside = libraryFolder_ + "/clisitef-sim.json";
    // Opening the file only tests that it exists. A file that is present but broken throws below
    // instead of falling back to the built-in scenario.
    if (std::FILE* f = std::fopen(beside.c_str(), "rb")) {
      std::fclose(f);
      scenario_ = LoadScenarioFile(beside);
    } else {
      scenario_ = ParseScenario(BuiltInScenarioJson());
    }
    return true;
  } catch (const std::exception& e) {
    // A broken scenario must not pass for the default one: say so and answer with errors.
    std::fprintf(stderr, "clisitef simulator: %s\n", e.what());
    scenario_ = Scenario{};
    Line line;
    line["event"] = "scenario_error";
    line["message"] = e.what();
    Write(Dump(line));
    return false;
  }
}

void Simulator::EnsureScenario() {
  if (!scenarioLoaded_) ReloadScenario();
}

int Simulator::Configure(const Text& enderecoIP, const Text& codigoLoja, const Text& numeroTerminal,
                         int reservado, const Text& paramAdic) {
  // When the scenario cannot be read, the result is kBrokenLibrary, not the configureResult of the
  // empty scenario.
  const int result = ReloadScenario() ? scenario_.configureResult : kBrokenLibrary;
  // Every configuration sets the flag again, so a later one with a failing result turns functions
  // off.
  configured_ = ConfigurationSucceeded(result);
  Line line;
  line["call"] = "ConfiguraIntSiTefInterativoEx";
  line["EnderecoIP"] = TextValue(enderecoIP);
  line["CodigoLoja"] = TextValue(codigoLoja);
  line["NumeroTerminal"] = TextValue(numeroTerminal);
  line["Reservado"] = reservado;
  line["ParamAdic"] = TextValue(paramAdic);
  line["result"] = result;
  Write(Dump(line));
  return result;
}

int Simulator::StartFunction(int modalidade, const Text& valor, const Text& cupomFiscal, const Text& dataFiscal,
                             const Text& horaFiscal, const Text& operador, const Text& paramAdic) {
  const bool scenarioRead = ReloadScenario();
  // The real network undoes what was never confirmed before it accepts a new function.
  for (const auto& p : pending_) Event("auto_undo", p.cupomFiscal);
  // A function left in the middle of its dialogue is dropped, even when nothing new can start
  // below.
  pending_.clear();
  running_.reset();

  int result = kNotInitialised;
  // Without a readable scenario or a successful configuration, the result is -1 and nothing runs,
  // though pending functions were still undone above.
  if (scenarioRead && configured_) {
    if (const ScenarioFunction* f = scenario_.FindFunction(modalidade)) {
      Running run;
      run.key = std::to_string(modalidade);
      run.function = *f;
      run.valor = valor.value_or("");
      run.cupomFiscal = cupomFiscal.value_or("");
      run.dataFiscal = dataFiscal.value_or("");
      run.horaFiscal = horaFiscal.value_or("");
      char nsu[16];
      // Each started function advances the unsigned counter and uses six zero-padded digits:
      // counter 41 becomes 42 and gives "000042", while 999999 becomes 1000000 and gives "000000".
      std::snprintf(nsu, sizeof nsu, "%06u", ++nsuCounter_ % 1000000);
      run.nsu = nsu;
      running_ = std::move(run);
      result = f->start;
      // A start other than the continue result ends the function at once; a start of 0 on a
      // pending function makes it pending right away.
      if (result != kContinue) End(result, std::nullopt);
    } else {
      result = kInvalidModality;
    }
  }
  // Saved in every case, because the pending list was cleared and the counter may have moved.
  SaveState();

  Line line;
  line["call"] = "IniciaFuncaoSiTefInterativo";
  line["Modalidade"] = modalidade;
  line["Valor"] = TextValue(valor);
  line["CupomFiscal"] = TextValue(cupomFiscal);
  line["DataFiscal"] = TextValue(dataFiscal);
  line["HoraFiscal"] = TextValue(horaFiscal);
  line["Operador"] = TextValue(operador);
  line["ParamAdic"] = TextValue(paramAdic);
  line["result"] = result;
  Write(Dump(line));
  return result;
}

// Unlike StartFunction, this neither rereads the scenario nor undoes pending functions; it only
// drops a running one.
int Simulator::ReadTrack3(const Text& area) {
  EnsureScenario();
  running_.reset();
  int result = kNotInitialised;
  if (configured_) {
    if (const ScenarioFunction* f = scenario_.FindExact("trilha3")) {
      Running run;
      run.key = "trilha3";
      run.function = *f;
      // Reading a card is not a financial function: it never waits for confirmation.
      run.function.pending = false;
      running_ = std::move(run);
      result = f->start;
      if (result != kContinue) End(result, std::nullopt);
    } else {
      result = kInvalidModality;
    }
  }
  Line line;
  line["call"] = "LeTrilha3";
  line["Area"] = TextValue(area);
  line["result"] = result;
  Write(Dump(line));
  return result;
}

int Simulator::ReadCardWithoutArguments(const char* exportName) {
  // The driver binds these but never calls them; nothing here reads a card.
  JournalCall(exportName, 0);
  return 0;
}

// The answer comes straight from the scenario's card, with no check that configuration succeeded.
CardOutput Simulator::ReadCardDirect(const Text& areaA, int valor16, int zero) {
  EnsureScenario();
  CardOutput out;
  out.result = scenario_.card.result;
  out.a = scenario_.card.a;
  out.b = scenario_.card.b;
  out.c = scenario_.card.c;
  Line line;
  line["call"] = "LeCartaoDiretoEx";
  line["AreaA"] = TextValue(areaA);
  line["Valor16"] = valor16;
  line["Zero"] = zero;
  line["result"] = out.result;
  Write(Dump(line));
  return out;
}

std::string Simulator::Expand(const std::string& text) const {
  if (!running_ || text.find('{') == std::string::npos) return text;
  const Running& r = *running_;
  std::string out = text;
  // Eight characters are read as year, month and day: "12345678" becomes "78/56/1234". Any other
  // length is used unchanged.
  std::string date = r.dataFiscal.size() == 8
                         ? r.dataFiscal.substr(6, 2) + "/" + r.dataFiscal.substr(4, 2) + "/" + r.dataFiscal.substr(0, 4)
                         : r.dataFiscal;
  // Six characters become "12:34:56" from "123456"; any other length is used unchanged.
  std::string time = r.horaFiscal.size() == 6
                         ? r.horaFiscal.substr(0, 2) + ":" + r.horaFiscal.substr(2, 2) + ":" + r.horaFiscal.substr(4, 2)
                         : r.horaFiscal;
  ReplaceAll(out, "{Valor}", r.valor);
  ReplaceAll(out, "{CupomFiscal}", r.cupomFiscal);
  ReplaceAll(out, "{DataFiscal}", r.dataFiscal);
  ReplaceAll(out, "{HoraFiscal}", r.horaFiscal);
  ReplaceAll(out, "{Data}", date);
  ReplaceAll(out, "{Hora}", time);
  // Each pass runs over the whole text, including values already put in, so a value that contains
  // a later placeholder is expanded too.
  ReplaceAll(out, "{NSU}", r.nsu);
  return out;
}

// Only a result of 0 on a function that counts as pending adds an entry. The running function is
// always cleared, so a later Continue returns -1.
ContinueOutput Simulator::End(int result, const std::optional<std::string>& text) {
  ContinueOutput out;
  out.result = result;
  if (text) out.text = Expand(*text);
  if (running_) {
    if (result == 0 && running_->function.pending) {
      pending_.push_back({running_->cupomFiscal, running_->dataFiscal, running_->horaFiscal, false});
      SaveState();
    }
    running_.reset();
  }
  return out;
}

// Requires a running function. again marks a repeat of the same step, so timesAsked counts how
// many times it has been sent; any other step resets the count to 1.
ContinueOutput Simulator::Issue(std::size_t index, bool again) {
  Running& r = *running_;
  // Running off the end of the steps approves, as a function whose last step is {"result": 0}.
  if (index >= r.function.steps.size()) return End(0, std::nullopt);
  const ScenarioStep& step = r.function.steps[index];
  // The delay comes before both commands and results, so a result step can be slowed down as well.
  if (step.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
  // A result step ends with its own text, expanded: the built-in "trilha3" function returns its
  // digits this way.
  if (step.isResult) return End(step.result, step.text);
  r.timesAsked = again ? r.timesAsked + 1 : 1;
  r.asked = index;
  r.hasAsked = true;
  ContinueOutput out;
  out.result = kContinue;
  out.hasCommand = true;
  out.cmd = step.cmd;
  out.field = step.field;
  out.min = step.min;
  out.max = step.max;
  out.text = Expand(step.text.value_or(""));
  return out;
}

// answered is the index of the last command sent, and is empty before the first one. The checks
// run in order: cancel (-1), go back (1), the first step, then the expected answer, the repeat
// count and moving on.
ContinueOutput Simulator::Continue(const std::string& answer, int tamanhoBuffer, int continua) {
  std::optional<std::size_t> answered;
  ContinueOutput out;
  if (!running_) {
    out.result = kNotInitialised;
  } else {
    Running& r = *running_;
    if (r.hasAsked) answered = r.asked;
    if (continua == -1) {
      out = End(scenario_.cancelResult, std::nullopt);
    } else if (continua == 1) {
      // Back to the latest question before the step being answered; with none, start over.
      std::size_t target = 0;
      if (answered) {
        // Scans from the step before the answered one down to 0. With a question at index 2 and
        // index 4 answered, the dialogue goes back to 2. The answered step itself is never the
        // target.
        for (std::size_t i = *answered; i-- > 0;) {
          const ScenarioStep& s = r.function.steps[i];
          if (!s.isResult && IsQuestion(s.cmd)) {
            target = i;
            break;
          }
        }
      }
      out = Issue(target, false);
    } else if (!answered) {
      out = Issue(0, false);
    } else {
      const ScenarioStep& step = r.function.steps[*answered];
      // The answer arrives converted from CP1252 to UTF-8 and must equal the expected text
      // exactly; otherwise the function ends with mismatchResult.
      if (step.expect && *step.expect != answer) {
        out = End(scenario_.mismatchResult, std::nullopt);
      } else if (r.timesAsked < step.repeat) {
        out = Issue(*answered, true);
      } else {
        out = Issue(*answered + 1, false);
      }
    }
  }

  Line line;
  line["call"] = "ContinuaFuncaoSiTefInterativo";
  if (out.hasCommand) {
    line["ProximoComando"] = out.cmd;
    line["TipoCampo"] = out.field;
    line["TamanhoMinimo"] = out.min;
    line["TamanhoMaximo"] = out.max;
  }
  if (out.text) line["Buffer"] = *out.text;
  line["TamanhoBuffer"] = tamanhoBuffer;
  line["Continua"] = continua;
  // Null until the first command of the function has been sent.
  line["step"] = answered ? Line(*answered) : Line(nullptr);
  line["answer"] = answer;
  line["result"] = out.result;
  Write(Dump(line));
  return out;
}

int Simulator::Finish(bool withParamAdic, int confirma, const Text& cupomFiscal, const Text& dataFiscal,
                      const Text& horaFiscal, const Text& paramAdic) {
  // The document names a function of this load; the date is then the moment of finalisation,
  // not of the start. One left by an earlier load needs the fiscal date and time of its start.
  const std::string document = cupomFiscal.value_or("");
  // Confirma is not read: confirming and undoing both settle the entry. A restored entry also
  // needs its fiscal date and time to match.
  const auto settled = std::erase_if(pending_, [&](const Pending& p) {
    return p.cupomFiscal == document &&
           (!p.restored || (p.dataFiscal == dataFiscal.value_or("") && p.horaFiscal == horaFiscal.value_or("")));
  });
  // The state file is rewritten only when an entry was removed.
  if (settled > 0) SaveState();
  Line line;
  line["call"] = withParamAdic ? "FinalizaFuncaoSiTefInterativo" : "FinalizaTransacaoSiTefInterativo";
  line["Confirma"] = confirma;
  line["CupomFiscal"] = TextValue(cupomFiscal);
  line["DataFiscal"] = TextValue(dataFiscal);
  line["HoraFiscal"] = TextValue(horaFiscal);
  if (withParamAdic) line["ParamAdic"] = TextValue(paramAdic);
  line["result"] = 0;
  Write(Dump(line));
  return 0;
}

int Simulator::WritePinpadMessage(const Text& mensagem) {
  Line line;
  line["call"] = "EscreveMensagemPermanentePinPad";
  line["Mensagem"] = TextValue(mensagem);
  line["result"] = 0;
  Write(Dump(line));
  return 0;
}

// A fixed pendingCount in the scenario wins. Otherwise entries with the same fiscal date are
// counted, and the document narrows the count only when it is given and not empty.
int Simulator::CountPending(const Text& dataFiscal, const Text& cupomFiscal) {
  EnsureScenario();
  int result = 0;
  if (scenario_.pendingCount) {
    result = *scenario_.pendingCount;
  } else {
    const std::string date = dataFiscal.value_or("");
    for (const auto& p : pending_)
      if (p.dataFiscal == date && (!cupomFiscal || cupomFiscal->empty() || p.cupomFiscal == *cupomFiscal)) ++result;
  }
  Line line;
  line["call"] = "ObtemQuantidadeTransacoesPendentes";
  line["DataFiscal"] = TextValue(dataFiscal);
  line["CupomFiscal"] = TextValue(cupomFiscal);
  line["result"] = result;
  Write(Dump(line));
  return result;
}

int Simulator::CheckPinpad() {
  EnsureScenario();
  // The answer is taken from the scenario as it is, 1 when the scenario does not set it.
  const int result = scenario_.pinpad;
  JournalCall("VerificaPresencaPinPad", result);
  return result;
}

}  // namespace clisitefsim
