/*
 * Implements the test helpers. SimLibrary opens a copy of the library with dlopen and resolves
 * each export into a typed function pointer, and TempDir makes a unique folder and removes it
 * again. Dialogue drives ContinuaFuncaoSiTefInterativo through one reused 20001-byte buffer:
 * answers go in converted from UTF-8 to CP1252, and what the library writes comes back in both
 * encodings. ReadJournal and Calls read the JSON-lines journal and pick out the lines of one call,
 * and WriteFile replaces a file by writing a sibling and renaming it.
 */
#include "SimTestSupport.h"

#include "platform/Cp1252.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace simtest {

// RTLD_NOW resolves every reference at load, so a broken build fails here. RTLD_LOCAL keeps this
// copy's symbols from resolving references of libraries loaded later.
SimLibrary::SimLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  // Every export but the pinpad check is required; a missing one throws with its name.
  auto need = [this](const char* name) {
    void* p = Symbol(name);
    if (p == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return p;
  };
  Configura = reinterpret_cast<ConfiguraFn>(need("ConfiguraIntSiTefInterativoEx"));
  Inicia = reinterpret_cast<IniciaFn>(need("IniciaFuncaoSiTefInterativo"));
  LeTrilha3 = reinterpret_cast<LeTrilha3Fn>(need("LeTrilha3"));
  LeCartaoSeguro = reinterpret_cast<NoArgumentFn>(need("LeCartaoSeguro"));
  LeCartaoDiretoSeguro = reinterpret_cast<NoArgumentFn>(need("LeCartaoDiretoSeguro"));
  LeCartaoDiretoEx = reinterpret_cast<LeCartaoDiretoExFn>(need("LeCartaoDiretoEx"));
  Continua = reinterpret_cast<ContinuaFn>(need("ContinuaFuncaoSiTefInterativo"));
  FinalizaFuncao = reinterpret_cast<FinalizaFuncaoFn>(need("FinalizaFuncaoSiTefInterativo"));
  FinalizaTransacao = reinterpret_cast<FinalizaTransacaoFn>(need("FinalizaTransacaoSiTefInterativo"));
  MensagemPinPad = reinterpret_cast<TextFn>(need("EscreveMensagemPermanentePinPad"));
  Pendentes = reinterpret_cast<PendentesFn>(need("ObtemQuantidadeTransacoesPendentes"));
  // Looked up without need: it stays null when absent, which OnlyTheVariantLacksThePinpadCheck
  // relies on.
  PresencaPinPad = reinterpret_cast<NoArgumentFn>(Symbol("VerificaPresencaPinPad"));
}

SimLibrary::~SimLibrary() { dlclose(handle_); }

void* SimLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "clisitef-sim-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string whose data() it
  // receives.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// 20000 characters plus the terminator; Next passes the same 20001 as TamanhoBuffer.
Dialogue::Dialogue(SimLibrary& lib) : lib_(lib), buffer_(20001, '\0') {}

Exchange Dialogue::Next(const std::string& answer, int continua) {
  const AnsiString ansi = Utf8ToCp1252(answer);
  std::memcpy(buffer_.data(), ansi.data(), ansi.size());
  // The terminator right after the answer keeps leftover text of the previous exchange out of it.
  buffer_[ansi.size()] = '\0';
  // -99 shows when the library leaves an out-argument unwritten.
  int32_t cmd = -99, field = -99;
  int16_t min = -99, max = -99;
  Exchange e;
  e.result = lib_.Continua(&cmd, &field, &min, &max, buffer_.data(), 20001, continua);
  e.cmd = cmd;
  e.field = field;
  e.min = min;
  e.max = max;
  // Taken up to the first NUL the library wrote.
  e.ansi = buffer_.data();
  e.text = Cp1252ToUtf8(e.ansi);
  return e;
}

int Dialogue::RunToEnd(std::vector<Exchange>* seen) {
  // After 100000 exchanges it throws rather than spinning forever.
  for (int i = 0; i < 100000; ++i) {
    Exchange e = Next("");
    if (seen) seen->push_back(e);
    if (e.result != 10000) return e.result;
  }
  throw std::runtime_error("the function never ended");
}

std::vector<nlohmann::json> ReadJournal(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  // One JSON object per line; a line that fails to parse throws.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::vector<nlohmann::json> Calls(const std::vector<nlohmann::json>& journal, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& line : journal)
    if (line.value("call", "") == name) out.push_back(line);
  return out;
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  // Written aside and renamed, so the library never reads half a file.
  const auto temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // rename replaces the target in one step, so a reader sees either the old file or the whole new
  // one.
  std::filesystem::rename(temp, path);
}

}  // namespace simtest
