// Payment records left by a process that died, settled through the CliSiTef simulator: at start and
// before the next function, each under the library configuration its payment ran with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "SimulatorFixture.h"
#include "tef/PaymentRecord.h"

namespace {

class LeftoverPaymentsTest : public SimulatorFixture {
 protected:
  // A payment of another store, accepted by the back end, never confirmed.
  static TPaymentRecord AcceptedElsewhere(const std::string& document) {
    TPaymentRecord r;
    r.Stage = TPaymentStage::Posted;
    r.StatusCode = 201;
    r.Documento = document;
    r.DataFiscal = "20250601";
    r.HoraFiscal = "095959";
    r.Config.EnderecoIP = "10.0.0.9";
    r.Config.CodigoLoja = "00000099";
    r.Config.NumeroTerminal = "SE990001";
    return r;
  }

  // Every journal line, in order, as "<call or event> <the members that matter here>".
  std::vector<std::string> Story() const {
    std::vector<std::string> story;
    std::ifstream in(folder / "dll" / "clisitef-sim.journal");
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line);
      const std::string call = j.value("call", j.value("event", ""));
      if (call == "ConfiguraIntSiTefInterativoEx")
        story.push_back(call + " " + j["EnderecoIP"].get<std::string>() + " " + j["CodigoLoja"].get<std::string>());
      else if (call == "FinalizaFuncaoSiTefInterativo")
        story.push_back(call + " " + std::to_string(j["Confirma"].get<int>()) + " " + j["CupomFiscal"].get<std::string>() +
                        " " + j["DataFiscal"].get<std::string>() + " " + j["HoraFiscal"].get<std::string>());
      else if (call == "IniciaFuncaoSiTefInterativo" || call == "auto_undo")
        story.push_back(call);
    }
    return story;
  }
};

TEST_F(LeftoverPaymentsTest, AtStartUnderTheRecordedConfiguration) {
  dm->PaymentRecords().Save(AcceptedElsewhere("777"));
  dm->SettleLeftoverPaymentsAtStart();
  EXPECT_EQ(Story(), (std::vector<std::string>{"ConfiguraIntSiTefInterativoEx 10.0.0.9 00000099",
                                               "FinalizaFuncaoSiTefInterativo 1 777 20250601 095959"}));
  EXPECT_TRUE(dm->PaymentRecords().Load().empty());
  bool logged = false;
  for (const auto& line : log) logged = logged || line.rfind("Pagamento pendente confirmado: Documento: 777", 0) == 0;
  EXPECT_TRUE(logged);
}

// The host pushes systemd's start timeout from this hook: it must run before every step, not
// once for the whole settlement.
TEST_F(LeftoverPaymentsTest, StartUpHookRunsBeforeEachStep) {
  dm->PaymentRecords().Save(AcceptedElsewhere("780"));
  dm->PaymentRecords().Save(AcceptedElsewhere("781"));
  std::vector<long> finalisedBefore;
  dm->SettleLeftoverPaymentsAtStart([&] {
    const auto story = Story();
    finalisedBefore.push_back(std::count_if(story.begin(), story.end(), [](const std::string& line) {
      return line.rfind("FinalizaFuncaoSiTefInterativo", 0) == 0;
    }));
  });
  EXPECT_EQ(finalisedBefore, (std::vector<long>{0, 1}));
  EXPECT_TRUE(dm->PaymentRecords().Load().empty());
}

TEST_F(LeftoverPaymentsTest, BeforeTheNextFunctionThenBackToTheSessionsConfiguration) {
  const auto created = Start(DefaultClaims());
  ASSERT_FALSE(created.empty());
  const std::string uuid = nlohmann::json::parse(created.back())["session_uuid"];
  // A record the start could not settle (the library refused it then) is still there.
  dm->PaymentRecords().Save(AcceptedElsewhere("778"));
  WriteScenario(R"({"configure_result":0,"functions":{"*":{"start":5}}})");

  const auto before = Story().size();

  // The declined start's notice is acknowledged at once.
  conn.incoming.push_back(R"({"route":"/transaction","type":"confirmation"})");
  Route(R"({"route":"/transaction","type":"transaction","operation":3,"payer_name":"A","transaction_value":5,)"
        R"("session_uuid":")" + uuid + "\"}");
  const auto story = Story();
  EXPECT_EQ(std::vector<std::string>(story.begin() + before, story.end()),
            (std::vector<std::string>{"ConfiguraIntSiTefInterativoEx 10.0.0.9 00000099",
                                               "FinalizaFuncaoSiTefInterativo 1 778 20250601 095959",
                                               "ConfiguraIntSiTefInterativoEx 127.0.0.1 00000000",
                                               "IniciaFuncaoSiTefInterativo"}));
  EXPECT_TRUE(dm->PaymentRecords().Load().empty());
}

TEST_F(LeftoverPaymentsTest, RefusedSettlementStaysForTheNextStart) {
  // The library cannot be configured for the recorded store: nothing is finalised, nothing lost.
  WriteScenario(R"({"configure_result":2})");
  dm->PaymentRecords().Save(AcceptedElsewhere("779"));
  dm->SettleLeftoverPaymentsAtStart();
  EXPECT_EQ(Story(), std::vector<std::string>{"ConfiguraIntSiTefInterativoEx 10.0.0.9 00000099"});
  ASSERT_EQ(dm->PaymentRecords().Load().size(), 1u);

  WriteScenario(R"({"configure_result":0})");
  Recreate();
  dm->SettleLeftoverPaymentsAtStart();
  EXPECT_EQ(Story().back(), "FinalizaFuncaoSiTefInterativo 1 779 20250601 095959");
  EXPECT_TRUE(dm->PaymentRecords().Load().empty());
}

}  // namespace
