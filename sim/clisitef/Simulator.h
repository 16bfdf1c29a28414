#pragma once
// The state machine behind the exported calls: scenario loading, the dialogue of the running
// function, pending functions and the journal. Texts here are UTF-8; the export layer converts
// to and from CP1252 at the boundary. Not thread-safe: the export layer serialises calls.
//   Simulator sim("/opt/app/dll");
//   sim.Configure("127.0.0.1", "00000000", "SE000001", 0, "");
//   if (sim.StartFunction(3, "10,00", "43200", "20261212", "120000", "", "") == 10000) ...
#include "Scenario.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace clisitefsim {

// A text argument; nullopt stands for a null pointer.
using Text = std::optional<std::string>;

struct ContinueOutput {
  int result = 0;
  bool hasCommand = false;  // out-arguments to write: a command is waiting
  int cmd = 0;
  int field = -1;
  int min = 0;
  int max = 0;
  std::optional<std::string> text;  // buffer text to write, when any
};

struct CardOutput {
  int result = 0;
  std::string a, b, c;
};

class Simulator {
 public:
  explicit Simulator(std::string libraryFolder);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int Configure(const Text& enderecoIP, const Text& codigoLoja, const Text& numeroTerminal, int reservado,
                const Text& paramAdic);
  int StartFunction(int modalidade, const Text& valor, const Text& cupomFiscal, const Text& dataFiscal,
                    const Text& horaFiscal, const Text& operador, const Text& paramAdic);
  int ReadTrack3(const Text& area);
  int ReadCardWithoutArguments(const char* exportName);
  CardOutput ReadCardDirect(const Text& areaA, int valor16, int zero);
  ContinueOutput Continue(const std::string& answer, int tamanhoBuffer, int continua);
  // FinalizaFuncaoSiTefInterativo when paramAdic is given, FinalizaTransacaoSiTefInterativo otherwise.
  int Finish(bool withParamAdic, int confirma, const Text& cupomFiscal, const Text& dataFiscal,
             const Text& horaFiscal, const Text& paramAdic);
  int WritePinpadMessage(const Text& mensagem);
  int CountPending(const Text& dataFiscal, const Text& cupomFiscal);
  int CheckPinpad();

  // Extra lines the caller wants recorded, such as a call refused for bad arguments.
  void JournalCall(const std::string& exportName, int result);

 private:
  struct Running {
    std::string key;
    ScenarioFunction function;
    std::string valor, cupomFiscal, dataFiscal, horaFiscal, nsu;
    std::size_t asked = 0;  // index of the step whose answer the next call carries
    bool hasAsked = false;
    int timesAsked = 0;  // how often the asked step went out in a row (for "repeat")
  };
  struct Pending {
    std::string cupomFiscal, dataFiscal, horaFiscal;
    // Left by an earlier load of the library (or an earlier process): only a finalisation with
    // its own fiscal date and time settles it, as the network knows it by those.
    bool restored = false;
  };

  bool ReloadScenario();
  void EnsureScenario();
  std::string JournalPath() const;
  // The pending functions and the NSU counter outlive the library and the process in this file,
  // beside the journal.
  std::string StatePath() const;
  void LoadState();
  void SaveState() const;
  void Write(const std::string& line) const;
  void Event(const std::string& name, const std::string& cupomFiscal) const;
  std::string Expand(const std::string& text) const;
  ContinueOutput Issue(std::size_t index, bool again);
  ContinueOutput End(int result, const std::optional<std::string>& text);

  std::string libraryFolder_;
  // The journal stays open from call to call; Write opens it again when its path names another
  // file (removed, rotated or renamed meanwhile).
  mutable std::FILE* journal_ = nullptr;
  mutable std::string journalOpenPath_;
  mutable unsigned long long journalDevice_ = 0, journalInode_ = 0;
  Scenario scenario_;
  bool scenarioLoaded_ = false;
  bool configured_ = false;
  std::optional<Running> running_;
  std::vector<Pending> pending_;
  unsigned nsuCounter_ = 0;
};

}  // namespace clisitefsim
