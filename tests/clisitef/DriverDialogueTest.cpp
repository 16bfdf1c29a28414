/*
 * Runs the payment engine's interactive dialogue against a scripted library from the fixture. Each
 * test scripts the library's steps with Funcao or Cenario, initialises with Iniciar and starts a
 * card payment through engine.CRT. It then checks what the library was sent (Chamadas,
 * RespostaAoPasso, ContinuaAoPasso), what operator and client were shown (Mensagens, Exibiu) and
 * what tef.Resp() mapped. Handlers such as OnExibeMenu, OnObtemCampo and OnAguardaResp supply the
 * operator's answers. Tests with several cases in one body rescript, remove the journal file, pay
 * again and call engine.NCN after each payment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverFixture.h"

namespace {

class DialogueTest : public DriverTest {
 protected:
  // Pays 1250 cents. engine.CRT takes the installment count after the card number, expiry and CVV,
  // not first as this helper does.
  bool Pagar(const std::string& qtdParcela = "", const std::string& numeroCartao = "",
             const std::string& dataVencimento = "", const std::string& cvv = "") {
    return engine.CRT(Currency::FromCents(1250), "01", numeroCartao, dataVencimento, cvv, qtdParcela, "", 0);
  }
  // Starts a payment whose dialogue is `passos`, after initialising.
  bool Dialogo(const json& passos, const std::string& qtdParcela = "") {
    Funcao(passos);
    Iniciar();
    return Pagar(qtdParcela);
  }
};

TEST_F(DialogueTest, FirstCallSendsContinuaZeroAndAnEmptyBuffer) {
  ASSERT_TRUE(Dialogo({{{"cmd", 1}, {"text", "Aguarde"}}, {{"result", 0}}}));
  auto continua = Chamadas("ContinuaFuncaoSiTefInterativo");
  // One call opens the dialogue without a step, and one answers the cmd 1 step.
  ASSERT_EQ(continua.size(), 2u);
  EXPECT_TRUE(continua[0]["step"].is_null());
  EXPECT_EQ(continua[0]["Continua"], 0);
  EXPECT_EQ(continua[0]["answer"], "");
  EXPECT_EQ(continua[0]["TamanhoBuffer"], 20001);
  EXPECT_TRUE(Exibiu(opmExibirMsgOperador, "Aguarde"));
}

// Even when the library returns 0 at once, without any dialogue, the fiscal data is sent and the
// response is filled.
TEST_F(DialogueTest, StartAnswersAndFiscalDocument) {
  ASSERT_TRUE(Dialogo({{{"result", 0}}}));
  auto inicia = Chamadas("IniciaFuncaoSiTefInterativo");
  ASSERT_EQ(inicia.size(), 1u);
  EXPECT_EQ(inicia[0]["Modalidade"], 0);
  EXPECT_EQ(inicia[0]["Valor"], "12,50");
  const std::string documento = inicia[0]["CupomFiscal"];
  // The fiscal document is the engine's IDSeq as text, and the same value ends up as the
  // response's linked document.
  EXPECT_EQ(documento, std::to_string(engine.IDSeq()));
  EXPECT_EQ(std::string(inicia[0]["DataFiscal"]).size(), 8u);
  EXPECT_EQ(std::string(inicia[0]["HoraFiscal"]).size(), 6u);
  // The library answered 0 at once: the closing steps still mapped the response.
  EXPECT_EQ(tef.Resp().DocumentoVinculado(), documento);
  EXPECT_EQ(tef.Resp().Header(), "CRT");
  EXPECT_EQ(tef.Resp().ValorTotal(), Currency::FromCents(1250));
  EXPECT_FALSE(engine.AguardandoResposta());
  EXPECT_NE(Log().find("CRT -> Result: -1"), std::string::npos);
}

TEST_F(DialogueTest, MessagesTitleAndRemovals) {
  ASSERT_TRUE(Dialogo({{{"cmd", 2}, {"text", "Linha 1@Linha 2/nLinha 3"}},
                       {{"cmd", 3}, {"text", "Ambos"}},
                       {{"cmd", 11}},
                       {{"cmd", 12}},
                       {{"cmd", 13}},
                       {{"cmd", 52}, {"field", 4128}, {"text", "QR@CODE"}},
                       {{"cmd", 52}, {"field", 1}, {"text", "outro"}},
                       {{"cmd", 9}, {"field", 7}},
                       {{"result", 0}}}));
  // cmd 2 shows a client message with its breaks converted, and cmd 3 shows the text to operator
  // then client. cmd 11 and 12 remove the operator and client messages, and cmd 13 removes both.
  // cmd 52 with field 4128 is a QR code, while with another field it shows like cmd 3. cmd 9 adds
  // nothing.
  EXPECT_EQ(Mensagens, (std::vector<MensagemExibida>{
                           {opmExibirMsgCliente, "Linha 1\r\nLinha 2\r\nLinha 3"},
                           {opmExibirMsgOperador, "Ambos"},
                           {opmExibirMsgCliente, "Ambos"},
                           {opmRemoverMsgOperador, ""},
                           {opmRemoverMsgCliente, ""},
                           {opmRemoverMsgOperador, ""},
                           {opmRemoverMsgCliente, ""},
                           {opmQRCode, "QR\r\nCODE"},
                           {opmExibirMsgOperador, "outro"},
                           {opmExibirMsgCliente, "outro"},
                       }));
}

// cmd 20 asks a yes/no question, using "CONFIRMA ?" when its text is empty. A handler answer of 6
// is sent back as "0", and 7 as "1".
TEST_F(DialogueTest, YesNoQuestion) {
  struct Caso {
    std::string texto;
    int resposta;
    std::string pergunta, enviado;
  } casos[] = {
      {"", 6, "CONFIRMA ?", "0"},
      {"", 7, "CONFIRMA ?", "1"},
      {"Imprimir?", 6, "Imprimir?", "0"},
  };
  Iniciar();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.pergunta + std::to_string(c.resposta));
    Funcao({{{"cmd", 20}, {"text", c.texto}}, {{"result", 0}}});
    // The same fixture pays once per case, so the journal left by the previous case's payment is
    // removed first.
    std::filesystem::remove(journal);
    Mensagens.clear();
    RespostaSimNao = c.resposta;
    ASSERT_TRUE(Pagar());
    engine.NCN();
    EXPECT_TRUE(Exibiu(opmYesNo, c.pergunta));
    EXPECT_EQ(RespostaAoPasso(0), c.enviado);
  }
}

TEST_F(DialogueTest, MenuOptionsTitleAndChoice) {
  std::vector<std::string> opcoesVistas;
  std::string tituloVisto;
  tef.OnExibeMenu = [&](const std::string& titulo, const std::vector<std::string>& opcoes, int& item, bool&) {
    tituloVisto = titulo;
    opcoesVistas = opcoes;
    item = 1;
  };
  // The handler keeps what the last menu saw. cmd 14 cleared the title cmd 4 set, and the trailing
  // ";" produced no empty option.
  ASSERT_TRUE(Dialogo({{{"cmd", 4}, {"text", "Forma de pagamento"}},
                       {{"cmd", 21}, {"text", "1:Cheque;2:Cartão de Débito;3"}},
                       {{"cmd", 14}},
                       {{"cmd", 21}, {"text", "1:A;2:B;"}},
                       {{"result", 0}}}));
  // Index 1 in the first menu picks "2:Cartão de Débito", and only the code before ":" is sent.
  EXPECT_EQ(RespostaAoPasso(1), "2");
  EXPECT_EQ(opcoesVistas, (std::vector<std::string>{"1:A", "2:B"}));
  EXPECT_EQ(tituloVisto, "");
}

TEST_F(DialogueTest, MenuTitleComesFromCommand4) {
  std::string tituloVisto;
  std::vector<std::string> opcoesVistas;
  tef.OnExibeMenu = [&](const std::string& titulo, const std::vector<std::string>& opcoes, int& item, bool&) {
    tituloVisto = titulo;
    opcoesVistas = opcoes;
    item = 2;
  };
  // Without cmd 14 in between, the cmd 4 text reaches the menu as its title. A last option with no
  // trailing ";" is still kept.
  ASSERT_TRUE(Dialogo({{{"cmd", 4}, {"text", "Forma de pagamento"}},
                       {{"cmd", 21}, {"text", "1:Cheque;2:Cartão de Débito;Sem código"}},
                       {{"result", 0}}}));
  EXPECT_EQ(tituloVisto, "Forma de pagamento");
  EXPECT_EQ(opcoesVistas, (std::vector<std::string>{"1:Cheque", "2:Cartão de Débito", "Sem código"}));
  EXPECT_EQ(RespostaAoPasso(1), "");  // an option without ":" answers empty
}

TEST_F(DialogueTest, MenuAutomaticAnswersByOperation) {
  struct Caso {
    int operacao;
    std::string menu, qtdParcela;
    bool automatico;
    std::string resposta;
  } casos[] = {
      {2, "1:Magnetico/Chip;2:Digitado;", "", true, "1"},
      {2, "1:VISA ELECTRON;2:VISA;", "", true, "1"},
      {2, "1:A Vista;2:Parcelado;", "", true, "1"},
      {3, "1:Magnetico/Chip;2:Digitado;", "", true, "1"},
      {3, "1:A Vista;2:Parcelado;", "01", true, "1"},
      {3, "1:A Vista;2:Parcelado;", "03", true, "2"},
      {3, "1:VISA ELECTRON;2:VISA;", "", false, "2"},
      {0, "1:Magnetico/Chip;2:Digitado;", "", false, "2"},
  };
  // Counts how often the operator is asked. In the automatic cases no menu is shown and the answer
  // is chosen by OperacaoCRT. Operation 2 picks "1" in every menu shown. Operation 3 picks "1" for
  // the reading-mode menu and answers the cash/installment menu from the installment count ("01"
  // gives "1", "03" gives "2"). The brand menu under operation 3 and any menu under operation 0
  // are asked, and index 1 then sends "2".
  int menus = 0;
  tef.OnExibeMenu = [&](const std::string&, const std::vector<std::string>&, int& item, bool&) {
    ++menus;
    item = 1;
  };
  Iniciar();
  for (const auto& c : casos) {
    SCOPED_TRACE(std::to_string(c.operacao) + " " + c.menu + " " + c.qtdParcela);
    Funcao({{{"cmd", 21}, {"text", c.menu}}, {{"result", 0}}});
    std::filesystem::remove(journal);
    menus = 0;
    engine.OperacaoCRT = c.operacao;
    ASSERT_TRUE(Pagar(c.qtdParcela));
    engine.NCN();
    EXPECT_EQ(menus, c.automatico ? 0 : 1);
    EXPECT_EQ(RespostaAoPasso(0), c.resposta);
  }
}

TEST_F(DialogueTest, MenuLeftUnchosenCancelsTheFunction) {
  // A handler that leaves the item untouched makes the engine cancel the step (Continua -1). The
  // operator sees the cancellation text, and the operator message is then removed.
  tef.OnExibeMenu = [](const std::string&, const std::vector<std::string>&, int&, bool&) {};
  EXPECT_FALSE(Dialogo({{{"cmd", 21}, {"text", "1:A;2:B;"}}, {{"result", 0}}}));
  EXPECT_EQ(ContinuaAoPasso(0), -1);
  EXPECT_TRUE(Exibiu(opmExcept, "Operação cancelada pelo operador"));
  EXPECT_TRUE(Exibiu(opmRemoverMsgOperador, ""));
}

TEST_F(DialogueTest, GoingBackFromAFieldSendsContinuaOne) {
  int perguntas = 0;
  tef.OnObtemCampo = [&](const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo, AnsiString& r,
                         bool&, bool& voltar) {
    // Setting voltar sends Continua 1 for the step, and the scripted library asks the same field
    // again. The second answer, "ok", goes out with Continua 0.
    if (++perguntas == 1) voltar = true;
    else r = "ok";
  };
  ASSERT_TRUE(Dialogo({{{"cmd", 30}, {"field", 1}, {"text", "Campo"}}, {{"result", 0}}}));
  auto continua = Chamadas("ContinuaFuncaoSiTefInterativo");
  ASSERT_EQ(continua.size(), 3u);
  EXPECT_EQ(continua[1]["Continua"], 1);
  EXPECT_EQ(continua[2]["Continua"], 0);
  EXPECT_EQ(continua[2]["answer"], "ok");
  EXPECT_EQ(perguntas, 2);
}

// Answering the cmd 22 notice goes back to the menu, as step 1's Continua 1 shows. The menu's
// second showing is left unchosen, so the payment ends false. The notice text decides what is
// shown. Ordinary or empty text only removes messages. " Unauthorized " becomes an exception with
// its trailing space trimmed. "Transacao ja efetuada" becomes an OK message asking for the last
// receipt and a manual payment.
TEST_F(DialogueTest, NoticeGoesBackAndRemovesMessages) {
  struct Caso {
    std::string texto;
    TZuCliSiTefOperacaoMensagem op;
    std::string exibido;
  } casos[] = {
      {"Qualquer aviso", opmRemoverMsgOperador, ""},
      {"", opmRemoverMsgOperador, ""},
      {" Unauthorized ", opmExcept, " Unauthorized"},
      {"Transacao ja efetuada",
       opmOK,
       "Transação já efetuada no sitef\r\nImprima o ultimo comprovante de pagamento e informe o pagamento manual."},
  };
  // Going back from the notice asks the menu again, which is then left unchosen to end.
  int menus = 0;
  tef.OnExibeMenu = [&](const std::string&, const std::vector<std::string>&, int& item, bool&) {
    if (++menus == 1) item = 0;
  };
  Iniciar();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    Funcao({{{"cmd", 21}, {"text", "1:Credito;"}}, {{"cmd", 22}, {"text", c.texto}}, {{"result", 0}}});
    std::filesystem::remove(journal);
    Mensagens.clear();
    menus = 0;
    EXPECT_FALSE(Pagar());
    EXPECT_EQ(menus, 2);
    EXPECT_EQ(ContinuaAoPasso(1), 1);
    EXPECT_TRUE(Exibiu(c.op, c.exibido));
    EXPECT_TRUE(Exibiu(opmRemoverMsgOperador, ""));
    EXPECT_TRUE(Exibiu(opmRemoverMsgCliente, ""));
  }
}

TEST_F(DialogueTest, InterruptionPollCancels) {
  int polls = 0;
  tef.OnAguardaResp = [&](const std::string& arquivo, int segundos, bool& interromper) {
    EXPECT_EQ(arquivo, "23");
    EXPECT_EQ(segundos, 0);
    // cmd 23 with repeat 5 polls OnAguardaResp with file "23" and 0 seconds. Each poll that does
    // not interrupt answers Continua 0. Interrupting on the third poll makes the fourth call
    // Continua -1 with result -2.
    interromper = ++polls == 3;
  };
  EXPECT_FALSE(Dialogo({{{"cmd", 23}, {"repeat", 5}}, {{"result", 0}}}));
  auto continua = Chamadas("ContinuaFuncaoSiTefInterativo");
  ASSERT_EQ(continua.size(), 4u);
  EXPECT_EQ(continua[1]["Continua"], 0);
  EXPECT_EQ(continua[3]["Continua"], -1);
  EXPECT_EQ(continua[3]["result"], -2);
  EXPECT_TRUE(Exibiu(opmExcept, "Operação cancelada pelo operador"));
}

TEST_F(DialogueTest, FieldRulesOfCommand30) {
  std::vector<int> perguntados;
  tef.OnObtemCampo = [&](const std::string&, int, int, int campo, TZuCliSiTefCliSiTefOperacaoCampo op,
                         AnsiString& r, bool&, bool&) {
    perguntados.push_back(campo);
    if (campo == 514) {
      EXPECT_EQ(op, tcSeguranca);
    }
    if (campo == 505) r = "06";
    if (campo == 999) r = "typed";
  };
  Funcao({{{"cmd", 30}, {"field", 512}},
          {{"cmd", 30}, {"field", 513}},
          {{"cmd", 30}, {"field", 514}},
          {{"cmd", 30}, {"field", 505}},
          {{"cmd", 30}, {"field", 505}},
          {{"cmd", 21}, {"text", "1:A Vista;2:Parcelado;"}},
          {{"cmd", 30}, {"field", 999}},
          {{"result", 0}}});
  Iniciar();
  // Operation 3 lets the later cash/installment menu answer itself from the installment count: the
  // typed 6 gives "2" at step 5.
  engine.OperacaoCRT = 3;
  // Card number given, expiry empty: no question for 512 nor 513, 514 asked.
  ASSERT_TRUE(engine.CRT(Currency::FromCents(1250), "01", "4111111111111111", "", "", "0", "", 0));
  EXPECT_EQ(RespostaAoPasso(0), "4111111111111111");
  EXPECT_EQ(RespostaAoPasso(1), "");
  EXPECT_EQ(RespostaAoPasso(3), "06");
  EXPECT_EQ(RespostaAoPasso(4), "06");  // the typed count is kept for the rest of the dialogue
  EXPECT_EQ(RespostaAoPasso(5), "2");
  EXPECT_EQ(RespostaAoPasso(6), "");  // card data given: general fields are not asked
  EXPECT_EQ(perguntados, (std::vector<int>{514, 505}));
  EXPECT_EQ(tef.Resp().NumeroCartao(), "");
  EXPECT_EQ(tef.Resp().Conteudo().LeInformacao(512, 0).AsString(), "4111111111111111");
  EXPECT_EQ(tef.Resp().QtdParcelas(), 6);
}

TEST_F(DialogueTest, CardDataAnswersWithoutQuestions) {
  int perguntas = 0;
  tef.OnObtemCampo = [&](const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo, AnsiString&, bool&,
                         bool&) { ++perguntas; };
  Funcao({{{"cmd", 30}, {"field", 512}},
          {{"cmd", 30}, {"field", 513}},
          {{"cmd", 30}, {"field", 514}},
          {{"cmd", 30}, {"field", 505}},
          {{"result", 0}}});
  Iniciar();
  // Card number, expiry, CVV and installment count from CRT answer fields 512, 513, 514 and 505
  // directly, so no handler is called.
  ASSERT_TRUE(engine.CRT(Currency::FromCents(1250), "01", "4111", "1230", "999", "03", "", 0));
  EXPECT_EQ(RespostaAoPasso(0), "4111");
  EXPECT_EQ(RespostaAoPasso(1), "1230");
  EXPECT_EQ(RespostaAoPasso(2), "999");
  EXPECT_EQ(RespostaAoPasso(3), "03");
  EXPECT_EQ(perguntas, 0);
}

TEST_F(DialogueTest, CancellationFieldsComeFromTheEngine) {
  engine.CancelandoTransacaoTEF = true;
  engine.CancelandoTransacaoNSU = "654321";
  engine.CancelandoTransacaoDATA = EncodeDate(2026, 3, 7);
  engine.CancelandoTransacaoVALOR = Currency::FromCents(4990);
  // While cancelling, field 146 (under cmd 34 or cmd 30) is answered with the engine's
  // cancellation amount written with a comma. Field 515 gets the cancellation date as eight
  // digits, day first, and field 516 gets the NSU. The response records the cancelled NSU and
  // date.
  ASSERT_TRUE(Dialogo({{{"cmd", 34}, {"field", 146}},
                       {{"cmd", 30}, {"field", 515}},
                       {{"cmd", 30}, {"field", 516}},
                       {{"cmd", 30}, {"field", 146}},
                       {{"result", 0}}}));
  EXPECT_EQ(RespostaAoPasso(0), "49,90");
  EXPECT_EQ(RespostaAoPasso(1), "07032026");
  EXPECT_EQ(RespostaAoPasso(2), "654321");
  EXPECT_EQ(RespostaAoPasso(3), "49,90");
  EXPECT_EQ(tef.Resp().NSUTransacaoCancelada(), "654321");
  EXPECT_EQ(tef.Resp().DataHoraTransacaoCancelada(), EncodeDate(2026, 3, 7));
}

// Field 130 under cmd 34 is read with LerValorMonetario and resent with two decimals, and
// unreadable text gives "0,00". Boarding-fee prompts send the typed amount only with
// FornecerTaxaDeEmbarque on. The service-fee prompt with it off gives "0,00", and so does the
// "VISA ELECTRON\nSAQUE" prompt even with it on.
TEST_F(DialogueTest, AmountsAreNormalised) {
  struct Caso {
    std::string texto, digitado, enviado;
    bool embarque;
  } casos[] = {
      {"Valor", "1.234,50", "1234,50", false},
      {"Valor", "7.5", "7,50", false},
      {"Valor", "12,50", "12,50", false},
      {"Valor", "abc", "0,00", false},
      {"Forneca a taxa de embarque", "3,00", "0,00", false},
      {"Forneca a taxa de embarque", "3", "3,00", true},
      {"Forneca a taxa de servico", "3,00", "0,00", false},
      {"VISA ELECTRON\nSAQUE", "3,00", "0,00", true},
  };
  Iniciar();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto + " " + c.digitado);
    tef.FornecerTaxaDeEmbarque = c.embarque;
    tef.OnObtemCampo = [&](const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo op, AnsiString& r,
                           bool&, bool&) {
      EXPECT_EQ(op, tcCurrency);
      r = c.digitado;
    };
    Funcao({{{"cmd", 34}, {"field", 130}, {"text", c.texto}}, {{"result", 0}}});
    std::filesystem::remove(journal);
    ASSERT_TRUE(Pagar());
    engine.NCN();
    EXPECT_EQ(RespostaAoPasso(0), c.enviado);
  }
}

TEST_F(DialogueTest, ResultFieldRules) {
  tef.CodigoNsu = "111";
  std::string senha;
  tef.OnObterSenha = [&](const std::string& titulo, bool&) { senha = titulo; };
  // With the engine's hash emptied, the first field 800 fills it; the second reaches only the
  // response.
  engine.SetCodigoHASH("");
  ASSERT_TRUE(Dialogo({{{"cmd", 0}, {"field", 15}, {"text", "qualquer"}},
                       {{"cmd", 0}, {"field", 131}, {"text", "REDE1"}},
                       {{"cmd", 0}, {"field", 132}, {"text", "VISA"}},
                       {{"cmd", 0}, {"field", 133}, {"text", "222"}},
                       {{"cmd", 0}, {"field", 500}, {"text", "Senha do supervisor"}},
                       {{"cmd", 0}, {"field", 732}, {"text", "Aviso@operador"}},
                       {{"cmd", 0}, {"field", 800}, {"text", "HASH1"}},
                       {{"cmd", 0}, {"field", 800}, {"text", "HASH2"}},
                       {{"result", 0}}}));
  // Field 15 is recorded as "True" whatever text the library sent.
  EXPECT_EQ(tef.Resp().Conteudo().LeInformacao(15, 0).AsString(), "True");
  EXPECT_EQ(tef.CodigoRede, "REDE1");
  EXPECT_EQ(tef.CodigoBandeira, "VISA");
  EXPECT_EQ(tef.CodigoNsu, "111");  // the component keeps its first value
  EXPECT_EQ(tef.Resp().NSU(), "222");
  // Field 500 asks OnObterSenha with the step's text as its title.
  EXPECT_EQ(senha, "Senha do supervisor");
  EXPECT_TRUE(Exibiu(opmExibirMsgOperador, "Aviso\r\noperador"));
  EXPECT_EQ(engine.CodigoHASH(), "HASH1");
  EXPECT_EQ(tef.Resp().CodigoHASH(), "HASH2");
}

TEST_F(DialogueTest, ChequeQrCodeAndBarCodeCommands) {
  std::vector<TZuCliSiTefCliSiTefOperacaoCampo> ops;
  tef.OnObtemCampo = [&](const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo op, AnsiString& r,
                         bool&, bool&) {
    ops.push_back(op);
    r = "X";
  };
  std::string cheque;
  tef.OnObtemCheque = [&](const std::string& titulo, int campo, TZuCliSiTefCliSiTefOperacaoCampo op, AnsiString& r,
                          bool&, bool&) {
    cheque = titulo;
    EXPECT_EQ(campo, 517);
    EXPECT_EQ(op, tcString);
    r = "0:123";
  };
  std::string qr;
  tef.OnExibeQRCode = [&](const std::string& texto) { qr = texto; };
  // cmd 31 with field 517 goes to OnObtemCheque, and with field 518 to OnObtemCampo as CMC7. cmd
  // 35 is asked as a bar code. cmd 50 reaches OnExibeQRCode only for field 584, which is why qr
  // keeps "00020101PIX" after field 585.
  ASSERT_TRUE(Dialogo({{{"cmd", 31}, {"field", 517}, {"text", "Dados do cheque"}},
                       {{"cmd", 31}, {"field", 518}},
                       {{"cmd", 35}, {"field", 519}},
                       {{"cmd", 50}, {"field", 584}, {"text", "00020101PIX"}},
                       {{"cmd", 50}, {"field", 585}, {"text", "outro"}},
                       {{"result", 0}}}));
  EXPECT_EQ(cheque, "Dados do cheque");
  EXPECT_EQ(RespostaAoPasso(0), "0:123");
  EXPECT_EQ(ops, (std::vector<TZuCliSiTefCliSiTefOperacaoCampo>{tcCMC7, tcBarCode}));
  EXPECT_EQ(qr, "00020101PIX");
}

TEST_F(DialogueTest, TextsCrossTheLibraryAsCp1252) {
  tef.OnObtemCampo = [&](const std::string& titulo, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo, AnsiString& r,
                         bool&, bool&) {
    // Handlers get library texts in UTF-8 and answer in CP1252. The scripted step then records
    // "São Paulo" in UTF-8 again.
    EXPECT_EQ(titulo, "Endereço");
    r = Utf8ToCp1252("São Paulo");
  };
  ASSERT_TRUE(Dialogo({{{"cmd", 30}, {"field", 1}, {"text", "Endereço"}},
                       {{"cmd", 0}, {"field", 121}, {"text", "Cartão\nVia"}},
                       {{"result", 0}}}));
  EXPECT_EQ(RespostaAoPasso(0), "São Paulo");
  // Field 121 is split at its newline into the lines of the first receipt copy.
  EXPECT_EQ(tef.Resp().ImagemComprovante1aVia(), (TZuCliSiTefComprovante{"Cartão", "Via"}));
}

TEST_F(DialogueTest, HandlerErrorLeavesTheLoopAndStillMapsTheResponse) {
  tef.OnObtemCampo = [](const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo, AnsiString&, bool&,
                        bool&) { throw std::runtime_error("cliente desconectado"); };
  Funcao({{{"cmd", 0}, {"field", 133}, {"text", "777"}}, {{"cmd", 30}, {"field", 1}}, {{"result", 0}}});
  Iniciar();
  // The handler's exception leaves CRT as the same type. The NSU from the earlier result step is
  // still mapped, and the engine stops waiting.
  EXPECT_THROW(Pagar(), std::runtime_error);
  EXPECT_FALSE(engine.AguardandoResposta());
  EXPECT_EQ(tef.Resp().NSU(), "777");
  // The library was told to cancel the field it asked, and its function ended there.
  const auto continua = Chamadas("ContinuaFuncaoSiTefInterativo");
  ASSERT_EQ(continua.size(), 3u);
  EXPECT_EQ(continua.back()["Continua"], -1);
  EXPECT_EQ(continua.back()["step"], 1);
  EXPECT_EQ(continua.back()["result"], -2);
}

TEST_F(DialogueTest, InstallmentCountThatIsNotANumberIsAnError) {
  Funcao({{{"cmd", 30}, {"field", 505}}, {{"result", 0}}});
  Iniciar();
  // A non-numeric installment count with field 505 scripted makes CRT throw std::invalid_argument,
  // and the engine is left not waiting.
  EXPECT_THROW(Pagar("x2"), std::invalid_argument);
  EXPECT_FALSE(engine.AguardandoResposta());
}

TEST_F(DialogueTest, IDAmigoFromTrack3) {
  Cenario({{"functions", {{"trilha3", {{"steps", {{{"cmd", 3}, {"text", "Passe o cartão"}},
                                                   {{"result", 0}, {"text", "X1234567890"}}}}}}}}});
  Iniciar();
  AnsiString resposta = "inalterada";
  // The result text "X1234567890" loses its first character to become IDAmigo "1234567890". The
  // caller's string is left as it was. LeTrilha3 is called once with an empty Area, and the pinpad
  // gets two permanent messages, in the order checked below.
  EXPECT_EQ(engine.LerTrilha3(resposta), 10000);
  EXPECT_EQ(resposta, "inalterada");
  EXPECT_EQ(tef.IDAmigo, "1234567890");
  auto trilha = Chamadas("LeTrilha3");
  ASSERT_EQ(trilha.size(), 1u);
  EXPECT_EQ(trilha[0]["Area"], "");
  auto pinpad = Chamadas("EscreveMensagemPermanentePinPad");
  ASSERT_EQ(pinpad.size(), 2u);
  EXPECT_EQ(pinpad[0]["Mensagem"], "ID Amigo");
  EXPECT_EQ(pinpad[1]["Mensagem"], "** BOA VIAGEM **");
}

}  // namespace
