#pragma once
// Loads a copy of the simulator by path, as the driver does, and drives its dialogue.
//   SimCopy sim(dir);                        // copies libclisitef.so into dir and loads it
//   sim.lib.Configura("127.0.0.1", "00000000", "SE000001", 0, "");
//   Dialogue d(sim.lib);
//   Exchange e = d.Next("", 0);             // first call: empty buffer, Continua 0
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace simtest {

using ConfiguraFn = int (*)(const char*, const char*, const char*, int32_t, const char*);
using IniciaFn = int (*)(int32_t, const char*, const char*, const char*, const char*, const char*, const char*);
using LeTrilha3Fn = int (*)(char*);
using NoArgumentFn = int (*)();
using LeCartaoDiretoExFn = int (*)(char*, char*, char*, int16_t, int32_t);
using ContinuaFn = int (*)(int32_t*, int32_t*, int16_t*, int16_t*, char*, int32_t, int32_t);
using FinalizaFuncaoFn = int (*)(int32_t, const char*, const char*, const char*, const char*);
using FinalizaTransacaoFn = int (*)(int32_t, const char*, const char*, const char*);
using TextFn = int (*)(const char*);
using PendentesFn = int (*)(const char*, const char*);

class SimLibrary {
 public:
  explicit SimLibrary(const std::string& path);
  ~SimLibrary();
  SimLibrary(const SimLibrary&) = delete;
  SimLibrary& operator=(const SimLibrary&) = delete;

  void* Symbol(const char* name) const;  // null when absent

  ConfiguraFn Configura;
  IniciaFn Inicia;
  LeTrilha3Fn LeTrilha3;
  NoArgumentFn LeCartaoSeguro;
  NoArgumentFn LeCartaoDiretoSeguro;
  LeCartaoDiretoExFn LeCartaoDiretoEx;
  ContinuaFn Continua;
  FinalizaFuncaoFn FinalizaFuncao;
  FinalizaTransacaoFn FinalizaTransacao;
  TextFn MensagemPinPad;
  PendentesFn Pendentes;
  NoArgumentFn PresencaPinPad;

 private:
  void* handle_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Exchange {
  int result = 0;
  int cmd = 0;
  int field = 0;
  int min = 0;
  int max = 0;
  std::string ansi;  // buffer text as the library wrote it (CP1252)
  std::string text;  // the same as UTF-8
};

class Dialogue {
 public:
  explicit Dialogue(SimLibrary& lib);
  // Writes the answer (UTF-8, sent as CP1252) into the buffer and calls Continua.
  Exchange Next(const std::string& answer, int continua = 0);
  // Answers every command with an empty text until the function ends; returns its result.
  int RunToEnd(std::vector<Exchange>* seen = nullptr);
  const char* buffer() const { return buffer_.data(); }

 private:
  SimLibrary& lib_;
  std::vector<char> buffer_;
};

std::vector<nlohmann::json> ReadJournal(const std::filesystem::path& path);
// Journal lines of one call name.
std::vector<nlohmann::json> Calls(const std::vector<nlohmann::json>& journal, const std::string& name);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace simtest
