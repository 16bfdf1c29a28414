/*
 * Tests how the data module answers the CliSiTef component's events. DoExibeMsg turns each message
 * kind into a JSON prompt or notice, sends it on the connection in service, reads incoming
 * messages until one answers it, and returns a modal result. Other handlers set the shared flags
 * fCancelado, fProcessando and fPodeCancelar, or send their own messages. A TServingConnection
 * scope makes the fake connection the current one, and a substituted sleeper records delays
 * instead of waiting.
 */
#include <gtest/gtest.h>

#include "DmSitefFixture.h"
#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "tef/JsonWriter.h"
#include "tefcomponent/ZuCliSiTef.h"

namespace {

using Replies = std::vector<std::string>;

// Builds the exact JSON the module sends for a prompt, with can_cancel always false, so tests
// compare whole strings.
std::string Prompt(const char* type, const std::string& text, const std::vector<std::string>& options) {
  JsonValue o = JsonValue::Array();
  for (const auto& s : options) o.Push(s);
  return JsonValue::Object()
      .Add("type", type)
      .Add("message", text)
      .Add("options", std::move(o))
      .Add("can_cancel", false)
      .Dump();
}
// A notice is a prompt of type "message" with an empty options array.
std::string Notice(const std::string& text) { return Prompt("message", text, {}); }

const std::string kConfirm = R"({"route":"/transaction","type":"confirmation"})";
// JsonQuote escapes the response, so answers with accented text such as "Não" stay valid JSON.
std::string Answer(const std::string& response) {
  return R"({"route":"/transaction","type":"question","response":)" + JsonQuote(response) + "}";
}

class DialogueTest : public DmSitefFixture {
 protected:
  void SetUp() override {
    DmSitefFixture::SetUp();
    // The scope is opened after the fixture has built `dm`, so every prompt in these tests has a
    // connection in service.
    serving = std::make_unique<TDmSitef::TServingConnection>(conn);
    dm->SetSleeper([this](std::chrono::milliseconds d) { slept.push_back(d.count()); });
  }
  void TearDown() override {
    // The scope is closed before the fixture's own teardown runs.
    serving.reset();
    DmSitefFixture::TearDown();
  }

  // Raises the component's message event as CliSiTef's dialogue does; returns the modal result.
  int Show(TZuCliSiTefOperacaoMensagem op, const std::string& text, std::vector<std::string> answers = {}) {
    // Clears what earlier steps sent, so `conn.sent` holds only this message's output. The answers
    // become the messages the module reads while it waits.
    conn.sent.clear();
    conn.incoming.assign(answers.begin(), answers.end());
    return dm->Component().DoExibeMsg(op, text);
  }

  std::unique_ptr<TDmSitef::TServingConnection> serving;
  std::vector<long> slept;
};

TEST_F(DialogueTest, EveryEventOfTheComponentIsWired) {
  TZuCliSiTef& c = dm->Component();
  const std::pair<const char*, bool> events[] = {
      {"OnAguardaResp", bool(c.OnAguardaResp)},
      {"OnExibeMsg", bool(c.OnExibeMsg)},
      {"OnRestauraFocoAplicacao", bool(c.OnRestauraFocoAplicacao)},
      {"OnComandaECF", bool(c.OnComandaECF)},
      {"OnComandaImpressao", bool(c.OnComandaImpressao)},
      {"OnComandaECFPagamento", bool(c.OnComandaECFPagamento)},
      {"OnComandaECFAbreVinculado", bool(c.OnComandaECFAbreVinculado)},
      {"OnComandaECFImprimeVia", bool(c.OnComandaECFImprimeVia)},
      {"OnInfoECF", bool(c.OnInfoECF)},
      {"OnDepoisConfirmarTransacoes", bool(c.OnDepoisConfirmarTransacoes)},
      {"OnAntesCancelarTransacao", bool(c.OnAntesCancelarTransacao)},
      {"OnDepoisCancelarTransacoes", bool(c.OnDepoisCancelarTransacoes)},
      {"OnMudaEstadoReq", bool(c.OnMudaEstadoReq)},
      {"OnMudaEstadoResp", bool(c.OnMudaEstadoResp)},
      {"OnExibeMenu", bool(c.OnExibeMenu)},
      {"OnObtemCampo", bool(c.OnObtemCampo)},
      {"OnObtemCheque", bool(c.OnObtemCheque)},
      {"OnObterSenha", bool(c.OnObterSenha)},
      {"OnExibeQRCode", bool(c.OnExibeQRCode)},
  };
  for (const auto& [name, wired] : events) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(wired);
  }
  EXPECT_FALSE(c.Televenda);
  EXPECT_EQ(c.EsperaSTS(), 7);
  EXPECT_FALSE(c.Identificacao().NomeAplicacao().empty());
  // The component's log file lies in a Log subfolder of the fixture folder, and the next line
  // checks that this folder is also created, not only named.
  EXPECT_EQ(c.ArqLOG(), folder.string() + "/Log/06-2025/TEF-01-06-2025.log");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "Log" / "06-2025"));
  EXPECT_EQ(c.TEFCliSiTef(), static_cast<TZuCliSiTefClass*>(&dm->TEFCliSiTef()));
  EXPECT_NO_THROW(dm->ConnectionEnded());
}

TEST_F(DialogueTest, PromptsAndTheirAnswers) {
  struct Case {
    std::string name;
    TZuCliSiTefOperacaoMensagem op;
    std::string text;
    std::vector<std::string> answers;
    Replies sent;
    int modal;
  };
  // Modal results: an acknowledged OK gives 0, "Sim" gives 6, "Não" gives 7 and "Reimprimir" gives
  // 1. Matching is case-sensitive, so "sim" gives 0. Removing a customer notice sends nothing,
  // while removing an operator notice sends an empty notice. A reply missing route or type gets an
  // error message and ends the prompt with 0. Other routes, other types and a new transaction
  // request are passed over. An acknowledgement or non-JSON text ends a question with 0.
  const Case cases[] = {
      {"ok acknowledged", opmOK, "Aprovado", {kConfirm}, {Prompt("confirmation", "Aprovado", {"Ok"})}, 0},
      {"yes", opmYesNo, "Confirma?", {Answer("Sim")}, {Prompt("question", "Confirma?", {"Sim", "Não"})}, 6},
      {"no", opmYesNo, "Confirma?", {Answer("Não")}, {Prompt("question", "Confirma?", {"Sim", "Não"})}, 7},
      {"lower-case sim is no answer", opmYesNo, "Confirma?", {Answer("sim")},
       {Prompt("question", "Confirma?", {"Sim", "Não"})}, 0},
      {"reprint", opmYesNoCustom, "Via?", {Answer("Reimprimir")},
       {Prompt("question", "Via?", {"Sim", "Não", "Reimprimir"})}, 1},
      {"operator notice", opmExibirMsgOperador, "Aguarde", {}, {Notice("Aguarde")}, 0},
      {"customer notice", opmExibirMsgCliente, "Insira o cartão", {}, {Notice("Insira o cartão")}, 0},
      {"operator notice removed", opmRemoverMsgOperador, "", {}, {Notice("")}, 0},
      {"customer notice removed: nothing sent", opmRemoverMsgCliente, "", {}, {}, 0},
      {"qr code as a notice", opmQRCode, "QR", {}, {Notice("QR")}, 0},
      {"answer without route", opmYesNo, "Confirma?", {R"({"type":"question","response":"Sim"})"},
       {Prompt("question", "Confirma?", {"Sim", "Não"}), TDmSitef::BuildErrorMessage("Campo route nao encontrado.")},
       0},
      {"answer without type", opmOK, "Aprovado", {R"({"route":"/transaction"})"},
       {Prompt("confirmation", "Aprovado", {"Ok"}), TDmSitef::BuildErrorMessage("Campo type nao encontrado.")}, 0},
      // What is not an answer to this prompt answers nothing; the prompt waits for its own answer.
      {"another route", opmYesNo, "Confirma?", {R"({"route":"/pinpad/status","type":"status"})", Answer("Sim")},
       {Prompt("question", "Confirma?", {"Sim", "Não"})}, 6},
      {"a second transaction request", opmYesNo, "Confirma?",
       {R"({"route":"/transaction","type":"transaction","operation":3,"payer_name":"Ana"})", Answer("Não")},
       {Prompt("question", "Confirma?", {"Sim", "Não"})}, 7},
      {"an answer of another kind", opmYesNo, "Confirma?",
       {R"({"route":"/transaction","type":"menu","response":"1"})", Answer("Não")},
       {Prompt("question", "Confirma?", {"Sim", "Não"})}, 7},
      {"an acknowledgement answers a question", opmYesNo, "Confirma?", {kConfirm, Answer("Sim")},
       {Prompt("question", "Confirma?", {"Sim", "Não"})}, 0},
      {"text that is not JSON counts as no answer", opmYesNo, "Confirma?", {"not json", Answer("Sim")},
       {Prompt("question", "Confirma?", {"Sim", "Não"})}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(c.op, c.text, c.answers), c.modal);
    EXPECT_EQ(conn.sent, c.sent);
    // No case, not even an error or an unknown answer, counts as a cancel.
    EXPECT_FALSE(dm->fCancelado);
  }
}

TEST_F(DialogueTest, WhatArrivedBeforeThePromptDoesNotAnswerIt) {
  // The second click of a double-clicked "Sim", and a late acknowledgement.
  conn.arrived.assign({Answer("Sim"), kConfirm});
  log.clear();
  EXPECT_EQ(Show(opmYesNo, "Confirma?", {Answer("Não")}), 7);
  EXPECT_TRUE(conn.arrived.empty());
  EXPECT_TRUE(conn.incoming.empty());
  EXPECT_EQ(conn.sent, Replies{Prompt("question", "Confirma?", {"Sim", "Não"})});
  EXPECT_EQ(log, (std::vector<std::string>{
                     R"(Mensagem descartada durante a transação: rota "/transaction", tipo "question".)",
                     R"(Mensagem descartada durante a transação: rota "/transaction", tipo "confirmation".)"}));
}

TEST_F(DialogueTest, ACancelThatArrivedBeforeThePromptIsACancelRequestAsAtAPoll) {
  const std::string cancel = R"({"route":"/transaction/cancel","type":"cancellation"})";
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    dm->fCancelado = false;
    dm->fPodeCancelar = allowed;
    conn.arrived.assign({cancel});
    log.clear();
    // A queued cancel is handled as a cancel request, which sets fCancelado only while
    // fPodeCancelar is on. The prompt is then still answered, here with 6.
    EXPECT_EQ(Show(opmYesNo, "Confirma?", {Answer("Sim")}), 6);
    EXPECT_EQ(bool(dm->fCancelado), allowed);
    EXPECT_TRUE(conn.arrived.empty());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), allowed ? "Setou no cancelamento = true" : "Não pode cancelar");
  }
}

TEST_F(DialogueTest, WithoutAConnectionThePromptFailsQuietly) {
  serving.reset();
  // With no connection in service, the prompt returns 0, sends nothing and logs the drop instead
  // of throwing.
  EXPECT_EQ(dm->Component().DoExibeMsg(opmOK, "Aprovado"), 0);
  EXPECT_TRUE(conn.sent.empty());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Mensagem descartada: nenhuma conexão em atendimento.");
}

TEST_F(DialogueTest, CancellingNotices) {
  // opmExcept is sent as a confirmation with no options, sets fCancelado and logs the text.
  EXPECT_EQ(Show(opmExcept, "Erro 12", {kConfirm}), 0);
  EXPECT_EQ(conn.sent, Replies{Prompt("confirmation", "Erro 12", {})});
  EXPECT_TRUE(dm->fCancelado);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "opmExcept: Erro 12");

  dm->fCancelado = false;
  dm->fProcessando = true;
  // The text must be exactly "Sem conexao SiTef": it cancels and clears fProcessando, while the
  // same text with a trailing period does neither.
  Show(opmOK, "Sem conexao SiTef", {kConfirm});
  EXPECT_TRUE(dm->fCancelado);
  EXPECT_FALSE(dm->fProcessando);

  dm->fCancelado = false;
  dm->fProcessando = true;
  Show(opmOK, "Sem conexao SiTef.", {kConfirm});
  EXPECT_FALSE(dm->fCancelado);
  EXPECT_TRUE(dm->fProcessando);
}

TEST_F(DialogueTest, UnansweredPromptTimesOutAndCancels) {
  ini->WriteInteger("sitef", "answer_timeout_s", 1);
  EXPECT_EQ(dm->AnswerTimeout(), std::chrono::seconds(1));
  dm->fProcessando = true;
  // No answer is queued, so the prompt waits the full one-second limit, then returns 0, cancels
  // and clears fProcessando.
  EXPECT_EQ(Show(opmYesNo, "Confirma?"), 0);
  EXPECT_TRUE(dm->fCancelado);
  EXPECT_FALSE(dm->fProcessando);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "GetClientResponse: timeout aguardando resposta do cliente.");

  // Zero, negative or non-numeric values fall back to 120 seconds.
  for (const char* value : {"0", "-5", "x"}) {
    ini->WriteString("sitef", "answer_timeout_s", value);
    EXPECT_EQ(dm->AnswerTimeout(), std::chrono::seconds(120)) << value;
  }
}

TEST_F(DialogueTest, HighlightedCopyCountsDown) {
  Show(opmDestaqueVia, "Destaque a 1ª Via");
  // The count runs 2, 1, 0, each notice sent twice, then the plain text. A 500 ms sleep follows
  // each of the six numbered sends, and the last text sent is kept in fUltimaMsg without a number.
  EXPECT_EQ(conn.sent, (Replies{Notice("Destaque a 1ª Via 2"), Notice("Destaque a 1ª Via 2"),
                                Notice("Destaque a 1ª Via 1"), Notice("Destaque a 1ª Via 1"),
                                Notice("Destaque a 1ª Via 0"), Notice("Destaque a 1ª Via 0"),
                                Notice("Destaque a 1ª Via")}));
  EXPECT_EQ(slept, (std::vector<long>{500, 500, 500, 500, 500, 500}));
  EXPECT_EQ(dm->fUltimaMsg, "Destaque a 1ª Via");
}

TEST_F(DialogueTest, HighlightedCopyEndsWithThePlainNoticeWhenASendFails) {
  struct FailingOnce : FakeConnection {
    bool failed = false;
    void SendClientMessage(const std::string& msg) override {
      if (!failed) {
        failed = true;
        throw std::runtime_error("send failed");
      }
      FakeConnection::SendClientMessage(msg);
    }
  } failing;
  // This scope makes `failing` the connection in service for the call below in place of the
  // fixture's `conn`.
  TDmSitef::TServingConnection scope(failing);
  dm->Component().DoExibeMsg(opmDestaqueVia, "Destaque a 2ª Via");
  // The failed send ends the countdown; the plain notice still goes, then the error.
  EXPECT_EQ(failing.sent, (Replies{Notice("Destaque a 2ª Via"), TDmSitef::BuildErrorMessage("send failed")}));
}

TEST_F(DialogueTest, FiscalPrinterHandlers) {
  TZuCliSiTef& c = dm->Component();
  std::string answer;
  c.OnInfoECF(ineEstadoECF, answer);
  EXPECT_EQ(answer, "L");  // no CliSiTef kind selected yet
  c.SetGPAtual(gpCliSiTef);
  c.OnInfoECF(ineEstadoECF, answer);
  EXPECT_EQ(answer, "R");  // CliSiTef selected but not initialised

  // Amounts are written with a comma and two decimals, and the whole part is padded to at least
  // two digits: 5 gives "05,00", 0.07 gives "00,07", and 1234.56 gives "1234,56". InfoECFAsDouble
  // reads the same text back as the original value.
  const std::pair<double, const char*> values[] = {{12.5, "12,50"}, {5, "05,00"}, {0, "00,00"}, {1234.56, "1234,56"},
                                                   {0.07, "00,07"}};
  for (const auto& [value, text] : values) {
    SCOPED_TRACE(text);
    dm->fValorTransacao = Currency::FromDouble(value);
    c.OnInfoECF(ineSubTotal, answer);
    EXPECT_EQ(answer, text);
    c.OnInfoECF(ineTotalAPagar, answer);
    EXPECT_EQ(answer, text);
    EXPECT_DOUBLE_EQ(c.InfoECFAsDouble(ineSubTotal, -1), value);
  }

  TZuCliSiTefResp& resp = c.Resp();
  int r = -1;
  // Each fiscal-printer command handler reports 1 in its result argument.
  c.OnComandaECF(opeAbreGerencial, resp, r);
  EXPECT_EQ(r, 1);
  r = -1;
  c.OnComandaImpressao(r, resp, false);
  EXPECT_EQ(r, 1);
  r = -1;
  c.OnComandaECFPagamento("01", Currency::FromDouble(1), r);
  EXPECT_EQ(r, 1);
  r = -1;
  c.OnComandaECFAbreVinculado("123", "01", Currency::FromDouble(1), r);
  EXPECT_EQ(r, 1);

  conn.sent.clear();
  r = -1;
  c.OnComandaECFImprimeVia(trVinculado, 2, {"LINHA 1", "Cartão"}, r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(conn.sent, Replies{R"({"type":"receipt","copy_number":2,"data":["LINHA 1","Cart\u00E3o"]})"});
}

TEST_F(DialogueTest, SmallHandlersKeepTheFlags) {
  TZuCliSiTef& c = dm->Component();
  c.SetGPAtual(gpCliSiTef);
  conn.sent.clear();
  // Waiting for a response turns the permission to cancel on and processing turns it off. Each
  // change is sent to the front end as a can_cancel message.
  c.SetEstadoResp(respAguardandoResposta);
  EXPECT_TRUE(dm->fPodeCancelar);
  c.SetEstadoResp(respProcessando);
  EXPECT_FALSE(dm->fPodeCancelar);
  EXPECT_EQ(conn.sent, (Replies{R"({"type":"can_cancel","can_cancel":true})",
                                R"({"type":"can_cancel","can_cancel":false})"}));

  dm->fCancelado = true;
  // A new request clears any earlier cancel.
  c.SetEstadoReq(reqIniciando);
  EXPECT_FALSE(dm->fCancelado);

  dm->fProcessando = true;
  c.OnAntesCancelarTransacao(c.Resp());
  EXPECT_FALSE(dm->fProcessando);

  bool tratado = true;
  c.OnRestauraFocoAplicacao(tratado);
  EXPECT_FALSE(tratado);

  AnsiString resposta = "x";
  bool digitado = false, voltar = true;
  // The cheque handler sets both flags to true and leaves the answer text unchanged; the PIN
  // handler sets its flag to false.
  c.OnObtemCheque("Cheque", 1, tcCMC7, resposta, digitado, voltar);
  EXPECT_TRUE(digitado);
  EXPECT_TRUE(voltar);
  EXPECT_EQ(resposta, "x");
  c.OnObterSenha("Senha", voltar);
  EXPECT_FALSE(voltar);

  conn.sent.clear();
  // The QR code data is passed on unchanged in a message of type "qrcode".
  c.OnExibeQRCode("00020126");
  EXPECT_EQ(conn.sent, Replies{R"({"type":"qrcode","data":"00020126"})"});
}

}  // namespace
