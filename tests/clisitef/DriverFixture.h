#pragma once
// A component with its CliSiTef engine bound to a private copy of the simulator.
//   DriverTest: Cenario({...}) writes the scenario, Iniciar() initialises the engine, Journal()
//   reads back every library call; Mensagens holds what went through OnExibeMsg.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "support/TempDir.h"
#include "tefcomponent/ZuCliSiTef.h"

using json = nlohmann::json;

struct MensagemExibida {
  TZuCliSiTefOperacaoMensagem operacao;
  std::string texto;
  bool operator==(const MensagemExibida&) const = default;
};

class DriverTest : public ::testing::Test {
 protected:
  DriverTest();
  ~DriverTest() override;

  // Copies a build of the simulator into <temp>/dll as libclisitef.so.
  void InstalarBiblioteca(const std::string& origem);
  void Cenario(const json& cenario);
  // Scenario with one function for any modality.
  void Funcao(const json& passos, const json& extra = json::object());
  void Iniciar();

  std::vector<json> Journal() const;
  std::vector<json> Chamadas(const std::string& nome) const;
  // The answer the driver sent to a step (the buffer of the call that answered it) and the
  // Continua of that call.
  std::string RespostaAoPasso(int passo) const;
  int ContinuaAoPasso(int passo) const;
  std::string Log() const;
  bool Exibiu(TZuCliSiTefOperacaoMensagem op, const std::string& texto) const;
  int Contar(TZuCliSiTefOperacaoMensagem op) const;

  TempDir dir;
  std::string dll;
  std::string journal;
  std::string cenario;
  TZuCliSiTef tef;
  TZuCliSiTefCliSiTef& engine;
  std::vector<MensagemExibida> Mensagens;
  int RespostaSimNao = 6;
};
