// The front end's permission to cancel around the end of a transaction, against the CliSiTef
// simulator: where it ends, and what a cancel that came before the result does to an approved
// function.
#include <gtest/gtest.h>

#include "SimulatorFixture.h"
#include "tefcomponent/ZuCliSiTef.h"

namespace {

using ordered = nlohmann::ordered_json;
using Replies = std::vector<std::string>;

const std::string kAck = R"({"route":"/transaction","type":"confirmation"})";
const std::string kCanCancelFalse = R"({"type":"can_cancel","can_cancel":false})";
const std::string kNotDone =
    R"({"type":"confirmation","message":"Transa\u00E7\u00E3o \"TEF\" n\u00E3o efetuada.","options":["Ok"],"can_cancel":false})";

class CancelWindowTest : public SimulatorFixture {
 protected:
  void SetUp() override {
    SimulatorFixture::SetUp();
    const Replies started = Start(DefaultClaims());
    ASSERT_FALSE(started.empty());
    session = ordered::parse(started.back()).value("session_uuid", "");
    ASSERT_FALSE(session.empty()) << started.back();
  }

  std::string session;
};

TEST_F(CancelWindowTest, ANewTransactionTellsTheFrontEndThatAnOldPermissionIsGone) {
  WriteScenario(R"({"functions":{"*":{"steps":[{"result":5}]}}})");
  dm->fPodeCancelar = true;
  conn.incoming.assign({kAck});
  const Replies sent = Route(ordered{{"route", "/transaction"}, {"type", "transaction"}, {"operation", 3},
                                     {"payer_name", "Ana"}, {"session_uuid", session}}.dump());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), kCanCancelFalse);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), kCanCancelFalse), 1);
  EXPECT_EQ(sent.back(), R"({"type":"result","status":"canceled","message":"Transa\u00E7\u00E3o TEF n\u00E3o realizada."})");
  EXPECT_FALSE(dm->fPodeCancelar);
}

TEST_F(CancelWindowTest, CancelBeforeTheResultUndoesTheApprovedFunctionAtOnce) {
  const std::string unauthorized =
      R"({"type":"result","status":"unauthorized","message":"Transa\u00E7\u00E3o TEF n\u00E3o realizada."})";
  const std::string undone =
      R"({"type":"result","status":"unauthorized","message":"Transa\u00E7\u00E3o TEF n\u00E3o realizada. )"
      R"(A transa\u00E7\u00E3o aprovada foi desfeita."})";
  struct Case {
    const char* name;
    const char* indice;  // payment index of the pending response
    bool canCancel;      // the permission was still on when the result came
    int undos;           // FinalizaFuncaoSiTefInterativo calls, all with Confirma 0
    Replies sent;
  };
  const Case cases[] = {
      {"payment", "02", true, 1, {kCanCancelFalse, kNotDone, undone}},
      {"payment, cancel taken during a prompt", "02", false, 1, {kNotDone, undone}},
      // A reprint is not a transaction of its own: nothing to undo, and the result does not say so.
      {"reprint", "113", true, 0, {kCanCancelFalse, unauthorized}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Journal("FinalizaFuncaoSiTefInterativo").size();
    log.clear();
    dm->fCancelado = true;
    dm->fPodeCancelar = c.canCancel;
    dm->fConcluido = false;
    TZuCliSiTefRespostasPendentes& pending = dm->Component().RespostasPendentes();
    auto resp = std::make_unique<TZuCliSiTefResp>();
    resp->SetIndiceFPG_ECF(c.indice);
    pending.Add(std::move(resp));

    conn.sent.clear();
    conn.incoming.assign({kAck});
    {
      TDmSitef::TServingConnection serving(conn);
      dm->Component().OnDepoisConfirmarTransacoes(pending);
    }
    EXPECT_EQ(conn.sent, c.sent);
    const auto finalisations = Journal("FinalizaFuncaoSiTefInterativo");
    ASSERT_EQ(finalisations.size(), before + c.undos);
    for (size_t i = before; i < finalisations.size(); ++i) EXPECT_EQ(finalisations[i]["Confirma"], 0);
    // Settled: nothing left to join the next result, nothing counted as done, no cancel taken now.
    EXPECT_TRUE(pending.Vazia());
    EXPECT_FALSE(dm->fConcluido);
    EXPECT_FALSE(dm->fPodeCancelar);
    const std::string undoLine = "Cancelamento pedido após a aprovação: transação desfeita. Documento: ";
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(undoLine, 0) == 0; }),
              c.undos);
  }
}

}  // namespace
