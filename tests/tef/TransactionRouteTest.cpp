// Menu and field prompts, the cancel question, the interruption poll and the cancel flag, with
// an in-memory front end; the whole payment runs end to end in tests/e2e.
#include <gtest/gtest.h>

#include "DmSitefFixture.h"
#include "platform/AtomicFile.h"
#include "tef/JsonWriter.h"
#include "tef/PaymentRecord.h"
#include "tefcomponent/ZuCliSiTef.h"

namespace {

using Replies = std::vector<std::string>;

std::string MenuAnswer(const std::string& response, bool back = false) {
  return R"({"route":"/transaction","type":"menu","response":)" + JsonQuote(response) +
         R"(,"back_menu":)" + (back ? "true" : "false") + "}";
}
std::string Typed(const std::string& value) {
  return R"({"route":"/transaction","type":"collect","typed":true,"response":)" + JsonQuote(value) + "}";
}
std::string NotTyped(bool back) {
  return std::string(R"({"route":"/transaction","type":"collect","typed":false,"back_menu":)") +
         (back ? "true" : "false") + "}";
}
std::string Question(const std::string& response) {
  return R"({"route":"/transaction","type":"question","response":)" + JsonQuote(response) + "}";
}
const std::string kCancelRoute = R"({"route":"/transaction/cancel","type":"cancellation"})";
const std::string kCancelQuestion =
    R"({"type":"question","message":"Deseja realmente cancelar esta opera\u00E7\u00E3o?","options":["Sim","N\u00E3o"],"can_cancel":false})";

class TransactionRouteTest : public DmSitefFixture {
 protected:
  void SetUp() override {
    DmSitefFixture::SetUp();
    serving = std::make_unique<TDmSitef::TServingConnection>(conn);
  }
  void TearDown() override {
    serving.reset();
    DmSitefFixture::TearDown();
  }
  void Answers(std::vector<std::string> answers) {
    conn.sent.clear();
    conn.incoming.assign(answers.begin(), answers.end());
  }

  std::unique_ptr<TDmSitef::TServingConnection> serving;
};

const std::vector<std::string> kOptions = {"1:Cheque", "2:Cartao de Debito"};

TEST_F(TransactionRouteTest, MenuAnswersAndTheCancelQuestion) {
  const std::string menu =
      R"({"type":"menu","title":"Forma","options":["1:Cheque","2:Cartao de Debito"],"can_cancel":false,"back_menu":false})";
  const std::string invalid = Error("Opção inválida: 9:Outro");
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool canCancel;
    int item;
    bool back;
    bool canceled;
    Replies sent;
  };
  const Case cases[] = {
      {"option chosen", {MenuAnswer(" 2:CARTAO DE DEBITO ")}, false, 1, false, false, {menu}},
      {"option chosen by its code", {MenuAnswer(" 2 ")}, false, 1, false, false, {menu}},
      {"unknown option, then one by its code", {MenuAnswer(" 9:Outro "), MenuAnswer("1")}, false, 0, false, false,
       {menu, invalid, menu}},
      // Confirmed: no item and no going back, so the library is told to cancel.
      {"back, then Sim", {MenuAnswer("", true), Question("Sim")}, false, -1, false, true, {menu, kCancelQuestion}},
      {"cancel, then Sim", {MenuAnswer(""), Question("Sim")}, false, -1, false, true, {menu, kCancelQuestion}},
      {"back, then Não", {MenuAnswer("", true), Question("Não")}, false, -1, true, false, {menu, kCancelQuestion}},
      // Withdrawn: the same menu again, and its answer stands.
      {"cancel, then Não", {MenuAnswer(""), Question("Não"), MenuAnswer("2:Cartao de Debito")}, false, 1, false, false,
       {menu, kCancelQuestion, menu}},
      {"cancel request, then Não", {kCancelRoute, Question("Não"), MenuAnswer("1:Cheque")}, true, 0, false, false,
       {menu, kCancelQuestion, menu}},
      {"cancel request, then Sim", {kCancelRoute, Question("Sim")}, true, -1, false, true, {menu, kCancelQuestion}},
      {"back, then Reimprimir", {MenuAnswer("", true), Question("Reimprimir")}, false, -1, true, false,
       {menu, kCancelQuestion}},
      {"back, then a cancel request", {MenuAnswer("", true), kCancelRoute}, true, -1, true, true, {menu, kCancelQuestion}},
      {"back, then an acknowledgement", {MenuAnswer("", true), R"({"route":"/transaction","type":"confirmation"})"},
       false, -1, true, true, {menu, kCancelQuestion}},
      // Another prompt's answer answers nothing: the menu waits for its own.
      {"another prompt's answer, then the menu's", {Typed("1"), MenuAnswer("2")}, false, 1, false, false, {menu}},
      // a huge answer is not written back whole: 80 characters of it, then "…"
      {"unknown option of a megabyte", {MenuAnswer(std::string(1 << 20, 'x')), MenuAnswer("1")}, false, 0, false,
       false, {menu, Error("Opção inválida: " + std::string(80, 'x') + "\u2026"), menu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dm->fCancelado = false;
    dm->fPodeCancelar = c.canCancel;
    Answers(c.answers);
    int item = -1;
    bool back = false;
    dm->Component().OnExibeMenu("Forma", kOptions, item, back);
    EXPECT_EQ(item, c.item);
    EXPECT_EQ(back, c.back);
    EXPECT_EQ(bool(dm->fCancelado), c.canceled);
    EXPECT_EQ(conn.sent, c.sent);
    EXPECT_TRUE(conn.incoming.empty());
  }
}

TEST_F(TransactionRouteTest, CollectAnswersAndTheCancelQuestion) {
  const std::string collect =
      R"({"type":"collect","title":"N\u00FAmero do cart\u00E3o","minimum_size":13,"maximum_size":19,)"
      R"("field_type":512,"field_operation":"string","can_cancel":false,"back_menu":false,"typed":true})";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    AnsiString resposta;
    bool typed;
    bool back;
    bool canceled;
    Replies sent;
  };
  const Case cases[] = {
      {"typed, in the ANSI code page", {Typed("José")}, "Jos\xE9", true, false, false, {collect}},
      // Going back is not a cancellation: no question.
      {"back", {NotTyped(true)}, "preset", true, true, false, {collect}},
      // Withdrawn: the same collect again, and what is typed then is the answer.
      {"cancel, then Não", {NotTyped(false), Question("Não"), Typed("4111")}, "4111", true, false, false,
       {collect, kCancelQuestion, collect}},
      {"cancel request, then Não", {kCancelRoute, Question("Não"), Typed("5274")}, "5274", true, false, false,
       {collect, kCancelQuestion, collect}},
      // Confirmed: the library gets Continua -1 from the cleared Digitado.
      {"cancel, then Sim", {NotTyped(false), Question("Sim")}, "preset", false, false, true, {collect, kCancelQuestion}},
      {"cancel, then a cancel request", {NotTyped(false), kCancelRoute}, "preset", true, false, true,
       {collect, kCancelQuestion}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dm->fCancelado = false;
    dm->fPodeCancelar = true;
    Answers(c.answers);
    AnsiString resposta = "preset";
    bool typed = true, back = false;
    dm->Component().OnObtemCampo("Número do cartão", 13, 19, 512, tcString, resposta, typed, back);
    EXPECT_EQ(resposta, c.resposta);
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(back, c.back);
    EXPECT_EQ(bool(dm->fCancelado), c.canceled);
    EXPECT_EQ(conn.sent, c.sent);
    EXPECT_TRUE(conn.incoming.empty());
  }
}

TEST_F(TransactionRouteTest, CollectWithoutAResponseMemberFails) {
  Answers({R"({"route":"/transaction","type":"collect","typed":true})"});
  AnsiString resposta;
  bool typed = true, back = false;
  try {
    dm->ZuCliSiTefObtemCampo("Valor", 1, 12, 146, tcCurrency, resposta, typed, back);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Campo response nao encontrado.");
  }
}

TEST_F(TransactionRouteTest, InterruptionPoll) {
  TZuCliSiTef& c = dm->Component();
  c.SetGPAtual(gpCliSiTef);

  // The first poll allows cancelling; with nothing sent it does not interrupt.
  Answers({});
  bool interromper = false;
  c.OnAguardaResp("23", 0, interromper);
  EXPECT_FALSE(interromper);
  EXPECT_TRUE(dm->fPodeCancelar);
  EXPECT_EQ(conn.sent, Replies{R"({"type":"can_cancel","can_cancel":true})"});

  // What arrives before a prompt answers nothing, neither now nor later: it is dropped, and the
  // next prompt waits for its own answer. A second transaction request does not cancel either.
  Answers({MenuAnswer("1:cheque")});
  c.OnAguardaResp("23", 0, interromper);
  Answers({R"({"route":"/transaction","type":"cancellation","cancellation_nsu":"1"})"});
  c.OnAguardaResp("23", 0, interromper);
  EXPECT_FALSE(interromper);
  EXPECT_TRUE(conn.sent.empty());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{
                R"(Mensagem descartada durante a transação: rota "/transaction", tipo "menu".)",
                R"(Mensagem descartada durante a transação: rota "/transaction", tipo "cancellation".)"}));
  Answers({MenuAnswer("2")});
  int item = -1;
  bool back = false;
  c.OnExibeMenu("", kOptions, item, back);
  EXPECT_EQ(item, 1);
  EXPECT_TRUE(conn.incoming.empty());

  // A cancellation interrupts and is consumed.
  dm->fProcessando = true;
  Answers({R"({"route":"/transaction/cancel","type":"cancellation"})"});
  c.OnAguardaResp("23", 0, interromper);
  EXPECT_TRUE(interromper);
  EXPECT_FALSE(dm->fCancelado);
  EXPECT_FALSE(dm->fProcessando);

  // Not while cancelling is not allowed.
  c.SetEstadoResp(respAguardandoResposta);
  c.SetEstadoResp(respProcessando);
  ASSERT_FALSE(dm->fPodeCancelar);
  dm->fUltimaMsg = "Retire o cartao da leitora";
  Answers({R"({"type":"cancellation"})"});
  interromper = false;
  c.OnAguardaResp("23", 0, interromper);
  EXPECT_FALSE(interromper);
  EXPECT_FALSE(dm->fPodeCancelar);

  // Text that is not JSON is dropped.
  Answers({"not json"});
  c.OnAguardaResp("23", 0, interromper);
  EXPECT_FALSE(interromper);
  EXPECT_EQ(log.back(), "Mensagem descartada durante a transação: não é um objeto JSON.");
  EXPECT_FALSE(dm->FProcessandoMsg);
  EXPECT_FALSE(dm->FAguardandoRespCanc);
}

TEST_F(TransactionRouteTest, AFrontEndGoneInterruptsTheNextPoll) {
  TZuCliSiTef& c = dm->Component();
  c.SetGPAtual(gpCliSiTef);
  dm->fProcessando = true;
  Answers({});
  // Gone whether or not cancelling is allowed: nobody is left to answer or to see the result.
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    dm->fPodeCancelar = allowed;
    dm->fUltimaMsg = "Retire o cartao da leitora";
    conn.connected = true;
    bool interromper = false;
    c.OnAguardaResp("23", 0, interromper);
    EXPECT_FALSE(interromper);

    conn.connected = false;
    log.clear();
    c.OnAguardaResp("23", 0, interromper);
    EXPECT_TRUE(interromper);
    EXPECT_FALSE(dm->fCancelado);
    EXPECT_EQ(log, std::vector<std::string>{"Cliente desconectado durante a transação: função interrompida."});
  }
}

TEST_F(TransactionRouteTest, CancelRequestSetsTheFlagOnlyWhenAllowed) {
  const std::string uuid = OpenSession();
  const std::string request = R"({"route":"/transaction/cancel","type":"cancellation","session_uuid":")" + uuid + "\"}";
  dm->fPodeCancelar = false;
  EXPECT_EQ(Route(request), Replies{});
  EXPECT_FALSE(dm->fCancelado);
  EXPECT_EQ(log.back(), "Não pode cancelar");

  dm->fPodeCancelar = true;
  EXPECT_EQ(Route(request), Replies{});
  EXPECT_TRUE(dm->fCancelado);
  EXPECT_EQ(log.back(), "Setou no cancelamento = true");

  dm->fCancelado = false;
  EXPECT_EQ(Route(R"({"route":"/transaction/cancel","type":"other","session_uuid":")" + uuid + "\"}"), Replies{});
  EXPECT_FALSE(dm->fCancelado);
}

TEST_F(TransactionRouteTest, RunningTransactionDropsAnotherRequest) {
  const std::string uuid = OpenSession();
  dm->fProcessando = true;
  dm->fVenda_Id = 5;
  EXPECT_EQ(Route(R"({"route":"/transaction","type":"transaction","operation":3,"payer_name":"B","sale_id":9,)"
                  R"("session_uuid":")" + uuid + "\"}"),
            Replies{});
  EXPECT_EQ(dm->fVenda_Id, 5);
  EXPECT_TRUE(dm->fProcessando);
}

TEST_F(TransactionRouteTest, WithoutCliSiTefTheRequestFails) {
  const std::string uuid = OpenSession();
  const auto replies = Route(R"({"route":"/transaction","type":"reprint","operation":113,"session_uuid":")" + uuid + "\"}");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(R"("type":"error")"), std::string::npos);
  EXPECT_FALSE(dm->fProcessando);
}

}  // namespace

namespace {

// A front end that has gone away: every send fails.
class GoneConnection : public FakeConnection {
 public:
  void SendClientMessage(const std::string&) override { throw std::runtime_error("connection closed"); }
};

TEST_F(TransactionRouteTest, UnreachableBackEndIsAFailedCallbackEvenWhenTheClientHasGone) {
  // Nothing listens on port 1: the request fails at once, and the caller must get false so that
  // it undoes the payment instead of leaving it open.
  dm->fCallbackURL = "https://127.0.0.1:1/";
  dm->fEmpresa_Id = 7;
  GoneConnection gone;
  TDmSitef::TServingConnection scope(gone);
  JsonValue result = JsonValue::Object();
  result.Add("type", "result").Add("transaction_data", JsonValue::Array().Push(JsonValue::Object().Add("sale_id", 42)));
  bool accepted = true;
  EXPECT_NO_THROW(accepted = dm->PostSalesCallback(result));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(result.Dump(),
            R"({"type":"result","transaction_data":[{"sale_id":42,"payment_id":0,"company_id":7}]})");
}

}  // namespace

namespace {

TEST_F(TransactionRouteTest, CallbackIsSentOnlyOnceItsRecordIsDurable) {
  // Nothing listens on port 1, so a callback that goes out fails at once and says so in the log.
  const std::string sentAndFailed = "Erro ao registrar transação na API: ";
  struct Case {
    const char* name;
    bool writeFails;
    TPaymentStage stageAfter;
  };
  const Case cases[] = {{"record written", false, TPaymentStage::Posted},
                        {"record not written", true, TPaymentStage::Approved}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dm->fCallbackURL = "https://127.0.0.1:1/";
    log.clear();
    TPaymentRecord record;
    record.Documento = "43200";
    record.DataFiscal = "20250601";
    record.HoraFiscal = "100000";
    dm->PaymentRecords().Save(record);

    JsonValue result = JsonValue::Object();
    result.Add("type", "result").Add("transaction_data", JsonValue::Array().Push(JsonValue::Object()));
    if (c.writeFails) {
      SetAtomicWriteHookForTesting([](AtomicWriteStep step) {
        if (step == AtomicWriteStep::Write) throw std::system_error(std::make_error_code(std::errc::io_error), "E/S");
      });
    }
    EXPECT_FALSE(dm->PostSalesCallback(result, &record));
    SetAtomicWriteHookForTesting(nullptr);

    bool sent = false;
    for (const std::string& line : log) sent = sent || line.rfind(sentAndFailed, 0) == 0;
    EXPECT_EQ(sent, !c.writeFails);
    const auto loaded = dm->PaymentRecords().Load();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0].Record);
    EXPECT_EQ(loaded[0].Record->Stage, c.stageAfter);
    // Either way the settlement after a crash undoes it: no answer from the back end.
    EXPECT_EQ(DecideSettlement(*loaded[0].Record), TSettleAction::Undo);
    // The body as it went out: before payment_id and company_id were added.
    EXPECT_EQ(loaded[0].Record->Body, c.writeFails ? "" : R"({"type":"result","transaction_data":[{}]})");
  }
}

}  // namespace
