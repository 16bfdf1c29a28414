/*
 * Builds the fixture every driver test runs in. It sets up a temporary folder holding a private
 * copy of the simulator library, a scenario file the simulator reads and a journal it writes, and
 * it sets component callbacks that answer every printer and fiscal prompt with success. A test
 * writes a scenario with Cenario or Funcao and calls Iniciar. It then reads back the library calls
 * through Journal, Chamadas, RespostaAoPasso and ContinuaAoPasso, and the messages the component
 * showed through Exibiu and Contar. The two environment variables tell the simulator where both
 * files are, so they are set before any Iniciar, and the destructor clears them.
 */
#include "DriverFixture.h"

#include <stdlib.h>

#include <fstream>

#include "platform/Cp1252.h"

// Members initialise in declaration order, so dir and the three path strings exist before tef is
// built, and engine binds to the object RegisterCliSiTefEngine returns for tef.
DriverTest::DriverTest()
    : dll(dir.File("dll")),
      journal(dir.File("sim.journal")),
      cenario(dir.File("sim.json")),
      tef(dir.Folder()),
      engine(RegisterCliSiTefEngine(tef)) {
  std::filesystem::create_directories(dll);
  std::filesystem::create_directories(tef.PathBackup());
  InstalarBiblioteca(CLISITEF_SIM_LIBRARY);
  ::setenv("CLISITEF_SIM_SCENARIO", cenario.c_str(), 1);
  ::setenv("CLISITEF_SIM_JOURNAL", journal.c_str(), 1);
  // An empty scenario is written at once, so the file exists even for tests that call Iniciar
  // without choosing one.
  Cenario(json::object());

  tef.SetArqLOG(dir.File("tef.log"));
  // Every message is recorded in order. A yes/no prompt is answered with RespostaSimNao, which is
  // 6 unless a test sets another value (for example 7) before the dialogue.
  tef.OnExibeMsg = [this](TZuCliSiTefOperacaoMensagem op, const std::string& texto, int& resultado) {
    Mensagens.push_back({op, texto});
    if (op == opmYesNo) resultado = RespostaSimNao;
  };
  // All ECF and printing callbacks report success with 1, so a dialogue never stops on a printer
  // step unless a test replaces them.
  tef.OnComandaECF = [](TZuCliSiTefOperacaoECF, TZuCliSiTefResp&, int& r) { r = 1; };
  tef.OnComandaImpressao = [](int& r, TZuCliSiTefResp&, bool) { r = 1; };
  tef.OnComandaECFAbreVinculado = [](const std::string&, const std::string&, Currency, int& r) { r = 1; };
  tef.OnComandaECFImprimeVia = [](TZuCliSiTefTipoRelatorio, int, const TZuCliSiTefComprovante&, int& r) { r = 1; };
  tef.OnInfoECF = [](TZuCliSiTefInfoECF, std::string& r) { r = "L"; };
  tef.ModoServico = true;
  tef.SetGPAtual(gpCliSiTef);

  // The folder ends with a slash, and CaminhoBiblioteca appends libclisitef.so to it.
  engine.PathDLL = dll + "/";
  engine.EnderecoIP = "127.0.0.1";
  engine.CodigoLoja = "00000000";
  engine.NumeroTerminal = "SE000001";
  engine.SetModoServico(true);
}

DriverTest::~DriverTest() {
  ::unsetenv("CLISITEF_SIM_SCENARIO");
  ::unsetenv("CLISITEF_SIM_JOURNAL");
}

void DriverTest::InstalarBiblioteca(const std::string& origem) {
  // A copy, not a link: every test gets its own instance of the library and its memory.
  std::filesystem::copy_file(origem, dll + "/libclisitef.so",
                             std::filesystem::copy_options::overwrite_existing);
}

// Writing under a temporary name and then renaming means the simulator never sees a half-written
// scenario; the rename replaces any earlier file.
void DriverTest::Cenario(const json& c) {
  const std::string temporario = cenario + ".tmp";
  TempDir::Write(temporario, c.dump());
  std::filesystem::rename(temporario, cenario);
}

// Steps go under the "*" key, so they apply to whatever modality the driver starts. Keys in extra
// are kept, but any steps in it are replaced by passos.
void DriverTest::Funcao(const json& passos, const json& extra) {
  json c = extra;
  c["functions"]["*"]["steps"] = passos;
  Cenario(c);
}

void DriverTest::Iniciar() { engine.Inicializar(); }

// Each non-empty journal line is one JSON object. If no journal exists yet, the stream reads
// nothing and the result is empty; a malformed line makes json::parse throw.
std::vector<json> DriverTest::Journal() const {
  std::vector<json> linhas;
  std::ifstream in(journal);
  for (std::string linha; std::getline(in, linha);)
    if (!linha.empty()) linhas.push_back(json::parse(linha));
  return linhas;
}

std::vector<json> DriverTest::Chamadas(const std::string& nome) const {
  std::vector<json> out;
  for (const json& j : Journal())
    if (j.value("call", "") == nome) out.push_back(j);
  return out;
}

// Returns the answer of the first ContinuaFuncaoSiTefInterativo entry whose step equals passo. If
// none matches, it records a non-fatal failure and returns an empty string, so a journal holding
// two functions must be cleared between them.
std::string DriverTest::RespostaAoPasso(int passo) const {
  for (const json& j : Chamadas("ContinuaFuncaoSiTefInterativo"))
    if (j["step"].is_number() && j["step"] == passo) return j["answer"];
  ADD_FAILURE() << "no answer to step " << passo;
  return {};
}

// Uses the same search as RespostaAoPasso but returns the Continua value, or 99 after a non-fatal
// failure when no entry matches.
int DriverTest::ContinuaAoPasso(int passo) const {
  for (const json& j : Chamadas("ContinuaFuncaoSiTefInterativo"))
    if (j["step"].is_number() && j["step"] == passo) return j["Continua"];
  ADD_FAILURE() << "no call answering step " << passo;
  return 99;
}

std::string DriverTest::Log() const { return TempDir::Read(dir.File("tef.log")); }

bool DriverTest::Exibiu(TZuCliSiTefOperacaoMensagem op, const std::string& texto) const {
  for (const auto& m : Mensagens)
    if (m.operacao == op && m.texto == texto) return true;
  return false;
}

// Each match adds the bool converted to 1.
int DriverTest::Contar(TZuCliSiTefOperacaoMensagem op) const {
  int n = 0;
  for (const auto& m : Mensagens) n += m.operacao == op;
  return n;
}
