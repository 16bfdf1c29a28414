#pragma once
// A data module whose program folder holds the CliSiTef simulator in dll/, a token key and a
// fixed local time zone, with helpers to make session tokens and to read the simulator's journal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "DmSitefFixture.h"
#include "tef/JsonWriter.h"
#include "tef/Jwt.h"
#include "support/FixedZone.h"
#include "support/PythonRunner.h"

#ifndef KELVRA_CLISITEF_SIM
#error "KELVRA_CLISITEF_SIM must name the simulator library"
#endif


class SimulatorFixture : public DmSitefFixture {
 protected:
  static constexpr const char* kKey = "k3lvra-test-key-0123456789abcdefghij";

  void SetUp() override {
    DmSitefFixture::SetUp();
    std::filesystem::create_directories(folder / "dll");
    // A copy per test: the process keeps every loaded copy, and each copy keeps its own state.
    std::filesystem::copy_file(KELVRA_CLISITEF_SIM, folder / "dll" / "libclisitef.so");
    WriteScenario(R"({"configure_result":0,"pinpad":1})");
    ini->WriteString("security", "jwt_secret", kKey);
    ini->WriteInteger("sitef", "pdv_number", 3);
    Recreate();
  }

  // A new data module over the same folder and INI file, as after a service restart.
  void Recreate() {
    dm.reset();
    log.clear();
    dm = std::make_unique<TDmSitef>(
        (folder.string() + "/"), *ini, [this](const std::string& line) { log.push_back(line); return true; },
        Clock());
  }

  void WriteScenario(const std::string& json) {
    const auto tmp = folder / "dll" / "clisitef-sim.json.tmp";
    std::ofstream(tmp) << json;
    std::filesystem::rename(tmp, folder / "dll" / "clisitef-sim.json");
  }

  // Every journal line of the given call.
  std::vector<nlohmann::json> Journal(const std::string& call) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder / "dll" / "clisitef-sim.journal");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == call) out.push_back(j);
    }
    return out;
  }

  static nlohmann::ordered_json DefaultClaims() {
    return nlohmann::ordered_json{{"secctional_code", "15"}, {"ip_address", "127.0.0.1"},
                                  {"store_code", "00000000"}, {"additional_parameters", ""},
                                  {"operator", "operador"},  {"sale_id", 42},
                                  {"company_id", 7},         {"callback_url", "https://127.0.0.1:8443/"}};
  }
  static nlohmann::ordered_json TlsClaims(const std::string& registrationToken) {
    auto c = DefaultClaims();
    c["connection_type"] = "TLS";
    c["store_cnpj"] = "12.345.678/0001-90";
    c["tef_cnpj"] = "98.765.432/0001-10";
    c["registration_token"] = registrationToken;
    return c;
  }

  static std::string Token(const nlohmann::ordered_json& claims, const std::string& key = kKey,
                           const char* alg = "HS256") {
    return JwtSignCompact(alg, key, std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", claims.dump());
  }
  static std::string StartMessage(const std::string& token) {
    return nlohmann::ordered_json{{"route", "/session/start"}, {"type", "session"}, {"token", token}}.dump();
  }
  std::vector<std::string> Start(const nlohmann::ordered_json& claims) { return Route(StartMessage(Token(claims))); }

  static std::string Notice(const std::string& text) {
    return R"({"type":"message","message":)" + JsonQuote(text) + R"(,"options":[],"can_cancel":false})";
  }

  bool Logged(const std::string& line) const {
    for (const auto& l : log)
      if (l == line) return true;
    return false;
  }

  FixedZone zone;
};

