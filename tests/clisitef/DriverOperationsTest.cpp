/*
 * Runs the engine's payment, cheque, cancellation, administrative and confirmation flows against
 * scripted simulator dialogues. A scenario from Funcao lists the steps the library hands back (a
 * command, a field code, an optional text) and ends with a result. The tests then check what the
 * driver sent: the start parameters, the answer given to each step and the finalisation calls.
 * They also check what the component did: messages, pending responses, backup files and fiscal
 * printer commands. OperationsTest adds shortcuts for a fixed card payment and a cheque, and reads
 * the restriction text and modality of the nth start call from the journal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverFixture.h"
#include "tefcomponent/ZuCliSiTefErros.h"

namespace {

class OperationsTest : public DriverTest {
 protected:
  // The default payment is 1250 cents, sent with payment index "01".
  bool Pagar(Currency valor = Currency::FromCents(1250)) {
    return engine.CRT(valor, "01", "", "", "", "", "", 0);
  }
  // The cheque is always 5000 cents with a fixed document number and date; only the person kind,
  // CMC7, bank, agency and account vary between cases.
  bool Cheque(char tipoPessoa, const std::string& cmc7 = "", const std::string& banco = "1",
              const std::string& agencia = "123", const std::string& conta = "4567") {
    return engine.CHQ(Currency::FromCents(5000), "02", "", cmc7, tipoPessoa, "123.456.789-01",
                      EncodeDate(2026, 1, 31), banco, agencia, "", conta, "", "", "", "");
  }
  // at(i) throws if fewer than i + 1 start calls were journalled.
  std::string Restricoes(size_t i) const { return Chamadas("IniciaFuncaoSiTefInterativo").at(i)["ParamAdic"]; }
  int Modalidade(size_t i) const { return Chamadas("IniciaFuncaoSiTefInterativo").at(i)["Modalidade"]; }
};

// The six start calls come in the order Pagar, Cheque, Pagar, ATV, ADM, CNC, and NCN closes each
// payment before the next. Setting Restricoes replaces the card payment's default restriction and
// is also sent by ADM, while ATV and CNC send none. ATV and CNC both send the amount "0,00", even
// though CNC was given 100 cents.
TEST_F(OperationsTest, RestrictionsAndModalitiesOfEachOperation) {
  Funcao({{{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  engine.NCN();
  ASSERT_TRUE(Cheque('F'));
  engine.NCN();
  engine.Restricoes = "[99];";
  ASSERT_TRUE(Pagar());
  engine.NCN();
  engine.ATV();
  ASSERT_TRUE(engine.ADM());
  ASSERT_TRUE(engine.CNC("", "123", EncodeDate(2026, 1, 2), Currency::FromCents(100)));
  struct Caso {
    std::string restricoes;
    int modalidade;
  } esperado[] = {{"[10];", 0}, {"[15;25]", 1}, {"[99];", 0}, {"", 111}, {"[99];", 110}, {"", 200}};
  ASSERT_EQ(Chamadas("IniciaFuncaoSiTefInterativo").size(), std::size(esperado));
  for (size_t i = 0; i < std::size(esperado); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Restricoes(i), esperado[i].restricoes);
    EXPECT_EQ(Modalidade(i), esperado[i].modalidade);
  }
  auto inicia = Chamadas("IniciaFuncaoSiTefInterativo");
  EXPECT_EQ(inicia[3]["Valor"], "0,00");
  EXPECT_EQ(inicia[5]["Valor"], "0,00");
}

// Before the result, a step with command 1 shows a message, so Mensagens.back() being the
// opmExcept text shows the error came last. Each status also appears in the log through
// AvaliaErro.
TEST_F(OperationsTest, FailedFunctionsShowTheirMessages) {
  struct Caso {
    int resultado;
    std::string mensagem;
  } casos[] = {
      {-1, "Módulo não inicializado"},
      {-2, "Operação cancelada pelo operador"},
      {-3, "Fornecida uma modalidade inválida"},
      {-4, "Falta de memória para rodar a função"},
      {-5, "Não foi possivel realizar a conexão com o servidor SiTef\r\nPor favor tente mais tarde..."},
      {-6, "Operação cancelada pelo usuário"},
      {-43, "Operadora do cartão de crédito off-line (-43)"},
      {5, "Negada pelo autorizador (5)"},
  };
  Iniciar();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.resultado);
    Funcao({{{"cmd", 1}, {"text", "Aguarde"}}, {{"result", c.resultado}}});
    Mensagens.clear();
    EXPECT_FALSE(Pagar());
    EXPECT_EQ(Mensagens.back(), (MensagemExibida{opmExcept, c.mensagem}));
    EXPECT_NE(Log().find("AvaliaErro: STS " + std::to_string(c.resultado)), std::string::npos);
  }
  // The log holds a CRT result of 0, and no failed payment is left among the pending responses.
  EXPECT_NE(Log().find("CRT -> Result: 0"), std::string::npos);
  EXPECT_EQ(tef.RespostasPendentes().Count(), 0);
}

// A start result of 5 ends the payment with no ContinuaFuncaoSiTefInterativo call and the same
// text as a dialogue that ends with 5.
TEST_F(OperationsTest, StartRefusedByTheLibraryIsEvaluatedWithoutADialogue) {
  Cenario({{"functions", {{"*", {{"start", 5}}}}}});
  Iniciar();
  EXPECT_FALSE(Pagar());
  EXPECT_TRUE(Chamadas("ContinuaFuncaoSiTefInterativo").empty());
  EXPECT_TRUE(Exibiu(opmExcept, "Negada pelo autorizador (5)"));
}

// In service mode, OnDepoisConfirmarTransacoes runs once per approved payment and receives the
// whole pending list. The first payment is confirmed through ConfirmarTransacao, yet the list
// holds 1 after it and 2 after the second. The last entry's NSU differs between the two payments.
TEST_F(OperationsTest, ApprovedPaymentInServiceModeIsHandedOverOncePerPayment) {
  std::vector<int> contagens;
  std::vector<std::string> nsus;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes& lista) {
    contagens.push_back(lista.Count());
    nsus.push_back(lista[lista.Count() - 1].NSU());
  };
  Funcao({{{"cmd", 0}, {"field", 133}, {"text", "{NSU}"}}, {{"cmd", 0}, {"field", 121}, {"text", "VIA 1"}},
          {{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  tef.ConfirmarTransacao(true, tef.Resp().DocumentoVinculado());
  ASSERT_TRUE(Pagar(Currency::FromCents(300)));
  EXPECT_EQ(contagens, (std::vector<int>{1, 2}));
  ASSERT_EQ(nsus.size(), 2u);
  EXPECT_NE(nsus[0], nsus[1]);
  EXPECT_EQ(tef.RespostasPendentes()[0].IndiceFPG_ECF(), "01");
  EXPECT_EQ(tef.RespostasPendentes()[0].TipoGP(), gpCliSiTef);
  EXPECT_NE(Log().find("ProcessarRespostaPagamento: RespostasPendentes (2)"), std::string::npos);
}

// A zero Currency raises runtime_error before any start call reaches the library.
TEST_F(OperationsTest, InvalidAmountSendsNothing) {
  Iniciar();
  EXPECT_THROW(Pagar(Currency{}), std::runtime_error);
  EXPECT_TRUE(Chamadas("IniciaFuncaoSiTefInterativo").empty());
}

// With OperacaoCRT 201, both amount fields are answered with the payment amount in comma format
// (1050 cents gives "10,50"). Respostas lists them as code=value. NCN empties that list, and with
// OperacaoCRT 0 no presets are made.
TEST_F(OperationsTest, RefundModalityPresetsTheAmountFields) {
  Funcao({{{"cmd", 30}, {"field", 146}}, {{"cmd", 30}, {"field", 147}}, {{"result", 0}}});
  Iniciar();
  engine.OperacaoCRT = 201;
  ASSERT_TRUE(Pagar(Currency::FromCents(1050)));
  EXPECT_EQ(RespostaAoPasso(0), "10,50");
  EXPECT_EQ(RespostaAoPasso(1), "10,50");
  EXPECT_EQ(engine.Respostas(), (std::vector<std::string>{"146=10,50", "147=10,50"}));
  engine.NCN();
  EXPECT_TRUE(engine.Respostas().empty());

  engine.OperacaoCRT = 0;
  ASSERT_TRUE(Pagar(Currency::FromCents(1050)));
  EXPECT_TRUE(engine.Respostas().empty());
}

// Traced from the first run: 502 gets the document without punctuation, and 506 gets the date as
// ddmmyyyy (31 January 2026 gives "31012026"). Without a CMC7, 517 gets "0:" and fixed-width
// zero-padded bank, agency and account fields separated by zeros. In the cases, longer values are
// cut to their leading characters: bank 0341 becomes 034, agency 12345 becomes 1234, and account
// 123456789012 becomes 1234567890. With a CMC7, 517 gets "1:" and the CMC7 as given, and a blank
// person kind answers 501 like 'F'.
TEST_F(OperationsTest, ChequePresets) {
  Funcao({{{"cmd", 30}, {"field", 501}},
          {{"cmd", 30}, {"field", 502}},
          {{"cmd", 30}, {"field", 506}},
          {{"cmd", 31}, {"field", 517}},
          {{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Cheque('J'));
  EXPECT_EQ(RespostaAoPasso(0), "1");
  EXPECT_EQ(RespostaAoPasso(1), "12345678901");
  EXPECT_EQ(RespostaAoPasso(2), "31012026");
  EXPECT_EQ(RespostaAoPasso(3), "0:" "000" "001" "0123" "0" "0000004567" "0" "000000" "0");
  engine.NCN();

  struct Caso {
    char tipo;
    std::string cmc7, banco, agencia, conta, preset501, preset517;
  } casos[] = {
      {'F', "", "1", "123", "4567", "0", "0:00000101230000000456700000000"},
      {' ', "", "0341", "12345", "123456789012", "0", "0:00003412340123456789000000000"},
      {'J', "<34112345>0011234567<123456789012>", "", "", "", "1", "1:<34112345>0011234567<123456789012>"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.preset517);
    // Removing the journal lets RespostaAoPasso find this cheque's answers, since step numbers
    // restart at 0 for every function and the search takes the first match.
    std::filesystem::remove(journal);
    ASSERT_TRUE(Cheque(c.tipo, c.cmc7, c.banco, c.agencia, c.conta));
    EXPECT_EQ(RespostaAoPasso(0), c.preset501);
    EXPECT_EQ(RespostaAoPasso(3), c.preset517);
    engine.NCN();
  }
}

// A cheque that ends with result 51 keeps its presets. The next card payment, whose steps ask for
// 501 and 517, still gets the cheque's 'J' answer and account layout.
TEST_F(OperationsTest, FailedChequePresetsServeTheNextPayment) {
  Funcao({{{"cmd", 30}, {"field", 1}}, {{"result", 51}}});
  Iniciar();
  EXPECT_FALSE(Cheque('J'));
  Funcao({{{"cmd", 30}, {"field", 501}}, {{"cmd", 31}, {"field", 517}}, {{"result", 0}}});
  std::filesystem::remove(journal);
  ASSERT_TRUE(Pagar());
  EXPECT_EQ(RespostaAoPasso(0), "1");
  EXPECT_EQ(RespostaAoPasso(1), "0:00000101230000000456700000000");
}

// For a cancellation, the currency field 146 is preset from the amount (2500 cents gives "25,00")
// and that value reaches OnObtemCampo. Field 515 gets the date as ddmmyyyy and 516 the document.
// One response is reported to OnDepoisConfirmarTransacoes, but none stays pending and the state
// stays respProcessando.
TEST_F(OperationsTest, CancellationPresets) {
  Funcao({{{"cmd", 34}, {"field", 146}},
          {{"cmd", 30}, {"field", 515}},
          {{"cmd", 30}, {"field", 516}},
          {{"cmd", 0}, {"field", 121}, {"text", "CANCELAMENTO"}},
          {{"result", 0}}});
  Iniciar();
  int relatorios = 0;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes& lista) { relatorios += lista.Count(); };
  tef.OnObtemCampo = [](const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo op, AnsiString& r,
                        bool&, bool&) {
    if (op == tcCurrency) {
      EXPECT_EQ(r, "25,00");  // the preset is offered to the operator
    }
  };
  ASSERT_TRUE(engine.CNC("", "000777", EncodeDate(2026, 2, 14), Currency::FromCents(2500)));
  EXPECT_EQ(RespostaAoPasso(0), "25,00");
  EXPECT_EQ(RespostaAoPasso(1), "14022026");
  EXPECT_EQ(RespostaAoPasso(2), "000777");
  EXPECT_EQ(relatorios, 1);
  EXPECT_EQ(tef.RespostasPendentes().Count(), 0);
  EXPECT_EQ(tef.EstadoResp(), respProcessando);
}

// CNF in service mode finalises with Confirma 1, the linked document and empty ParamAdic, and
// shows no opmOK message. NCN after the next payment sends Confirma 0 and shows the not-done
// message.
TEST_F(OperationsTest, ConfirmationInServiceModeNamesTheDocument) {
  Funcao({{{"cmd", 0}, {"field", 121}, {"text", "VIA"}}, {{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  const std::string documento = tef.Resp().DocumentoVinculado();
  engine.CNF();
  auto finaliza = Chamadas("FinalizaFuncaoSiTefInterativo");
  ASSERT_EQ(finaliza.size(), 1u);
  EXPECT_EQ(finaliza[0]["Confirma"], 1);
  EXPECT_EQ(finaliza[0]["CupomFiscal"], documento);
  EXPECT_EQ(finaliza[0]["ParamAdic"], "");
  EXPECT_NE(Log().find("*** FinalizaFuncaoSiTefInterativo -> Confirmação: SIM Documento: " + documento),
            std::string::npos);
  EXPECT_EQ(Contar(opmOK), 0);

  ASSERT_TRUE(Pagar());
  engine.NCN();
  finaliza = Chamadas("FinalizaFuncaoSiTefInterativo");
  ASSERT_EQ(finaliza.size(), 2u);
  EXPECT_EQ(finaliza[1]["Confirma"], 0);
  EXPECT_TRUE(Exibiu(opmOK, "Transação \"TEF\" não efetuada."));
  // Nothing was left pending, so nothing was undone behind the driver's back.
  for (const json& j : Journal()) EXPECT_NE(j.value("event", ""), "auto_undo");
}

// The start call and the response both use the number returned by NumeroDocumento, and the
// callback gets a non-zero moment. DataFiscal and HoraFiscal keep the values sent to the start
// call.
TEST_F(OperationsTest, DocumentNumberComesFromTheApplicationWhenItGivesOne) {
  Funcao({{{"result", 0}}});
  Iniciar();
  TDateTime asked = 0;
  engine.NumeroDocumento = [&asked](TDateTime momento) {
    asked = momento;
    return 90001;
  };
  ASSERT_TRUE(Pagar());
  const auto inicia = Chamadas("IniciaFuncaoSiTefInterativo");
  ASSERT_EQ(inicia.size(), 1u);
  EXPECT_EQ(inicia[0]["CupomFiscal"], "90001");
  EXPECT_EQ(tef.Resp().DocumentoVinculado(), "90001");
  EXPECT_NE(asked, 0);
  // The fiscal data the function started with, for settling it after a restart.
  EXPECT_EQ(engine.DataFiscal(), inicia[0]["DataFiscal"]);
  EXPECT_EQ(engine.HoraFiscal(), inicia[0]["HoraFiscal"]);
  engine.NCN();

  // A number that cannot be given keeps the function from starting.
  engine.NumeroDocumento = [](TDateTime) -> int { throw std::runtime_error("disco cheio"); };
  EXPECT_THROW(Pagar(), std::runtime_error);
  EXPECT_EQ(Chamadas("IniciaFuncaoSiTefInterativo").size(), 1u);
}

// The given document, date and time go straight to FinalizaFuncaoSiTefInterativo, with Confirma
// taken from the flag and empty ParamAdic. The library's result is returned, and the log line
// names the date and time.
TEST_F(OperationsTest, FunctionOfAnEarlierRunIsFinalisedWithTheFiscalDataGiven) {
  Iniciar();
  EXPECT_EQ(engine.FinalizarFuncaoPendente(true, "43200", "20261212", "120000"), 0);
  EXPECT_EQ(engine.FinalizarFuncaoPendente(false, "43201", "20261212", "120001"), 0);
  const auto finaliza = Chamadas("FinalizaFuncaoSiTefInterativo");
  ASSERT_EQ(finaliza.size(), 2u);
  EXPECT_EQ(finaliza[0], json::parse(R"({"call": "FinalizaFuncaoSiTefInterativo", "Confirma": 1,
      "CupomFiscal": "43200", "DataFiscal": "20261212", "HoraFiscal": "120000", "ParamAdic": "", "result": 0})"));
  EXPECT_EQ(finaliza[1]["Confirma"], 0);
  EXPECT_NE(Log().find("*** FinalizaFuncaoSiTefInterativo -> Cancelamento: NÃO Documento: 43201 Data: 20261212 "
                       "Hora: 120001"),
            std::string::npos);
  // Nothing shown: the settlement reports through the service log, not to an operator.
  EXPECT_TRUE(Mensagens.empty());
}

// Once the engine leaves service mode, CNF calls neither finalisation function.
TEST_F(OperationsTest, ConfirmationOutsideServiceModeSendsNothing) {
  Funcao({{{"cmd", 0}, {"field", 121}, {"text", "VIA"}}, {{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  engine.SetModoServico(false);
  engine.CNF();
  EXPECT_TRUE(Chamadas("FinalizaFuncaoSiTefInterativo").empty());
  EXPECT_TRUE(Chamadas("FinalizaTransacaoSiTefInterativo").empty());
}

// Outside service mode, NCN of an approved payment goes through FinalizaTransacaoSiTefInterativo
// with Confirma 0. OnComandaImpressao is called with the cancelled flag set, and both the
// retain-receipt and not-done messages are shown.
TEST_F(OperationsTest, UndoOutsideServiceModeAsksForTheReceipt) {
  Funcao({{{"cmd", 0}, {"field", 121}, {"text", "VIA"}}, {{"cmd", 0}, {"field", 110}, {"text", "1"}},
          {{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  engine.SetModoServico(false);
  bool canceladoVisto = false;
  tef.OnComandaImpressao = [&](int& r, TZuCliSiTefResp&, bool cancelado) {
    canceladoVisto = cancelado;
    r = 1;
  };
  engine.NCN();
  auto finaliza = Chamadas("FinalizaTransacaoSiTefInterativo");
  ASSERT_EQ(finaliza.size(), 1u);
  EXPECT_EQ(finaliza[0]["Confirma"], 0);  // the component in service mode keeps the caller's choice
  EXPECT_TRUE(canceladoVisto);
  EXPECT_TRUE(Exibiu(opmOK, "Transação efetuada com sucesso.\r\nFavor reter o Cupom"));
  EXPECT_TRUE(Exibiu(opmOK, "Transação \"TEF\" não efetuada."));
}

// When the scenario leaves nothing pending and has a field 56 step, NCN sends no finalisation,
// still shows the not-done message, and leaves no started request, so VerificaRequisicaoIniciada
// throws.
TEST_F(OperationsTest, UndoAfterAReprintSendsNothing) {
  Cenario({{"functions", {{"*", {{"pending", false},
                                  {"steps", {{{"cmd", 0}, {"field", 56}, {"text", "1"}},
                                             {{"cmd", 0}, {"field", 121}, {"text", "VIA"}},
                                             {{"result", 0}}}}}}}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  engine.NCN();
  EXPECT_TRUE(Chamadas("FinalizaFuncaoSiTefInterativo").empty());
  EXPECT_TRUE(Chamadas("FinalizaTransacaoSiTefInterativo").empty());
  EXPECT_TRUE(Exibiu(opmOK, "Transação \"TEF\" não efetuada."));
  EXPECT_THROW(engine.VerificaRequisicaoIniciada(), EZuCliSiTefErro);
}

// Confirming through the component reaches the library once and clears the started request, after
// which VerificaRequisicaoIniciada throws its text.
TEST_F(OperationsTest, ComponentConfirmationReachesTheLibrary) {
  Funcao({{{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  EXPECT_NO_THROW(engine.VerificaRequisicaoIniciada());
  EXPECT_TRUE(tef.ConfirmarTransacao(true, tef.Resp().DocumentoVinculado()));
  EXPECT_EQ(Chamadas("FinalizaFuncaoSiTefInterativo").size(), 1u);
  try {
    engine.VerificaRequisicaoIniciada();
    ADD_FAILURE() << "no error";
  } catch (const EZuCliSiTefErro& e) {
    EXPECT_STREQ(e.what(), "Nenhuma Requisição Iniciada");
  }
}

// A payment left neither confirmed nor undone is undone by the simulator when ADM starts, and the
// journal records an auto_undo event carrying that payment's document.
TEST_F(OperationsTest, UnconfirmedPaymentIsUndoneByTheNextStart) {
  Funcao({{{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  const std::string documento = tef.Resp().DocumentoVinculado();
  ASSERT_TRUE(engine.ADM());
  bool desfeito = false;
  for (const json& j : Journal())
    if (j.value("event", "") == "auto_undo" && j["CupomFiscal"] == documento) desfeito = true;
  EXPECT_TRUE(desfeito);
}

}  // namespace

namespace {

// OnObtemCampo runs inside the payment's dialogue, so ADM called from it is refused with a
// runtime_error. No second start call is made, and the outer payment still succeeds.
TEST_F(OperationsTest, SecondStartDuringADialogueIsRefused) {
  std::string erro;
  tef.OnObtemCampo = [&](const std::string&, int, int, int, TZuCliSiTefCliSiTefOperacaoCampo, AnsiString&, bool&,
                         bool&) {
    try {
      engine.ADM();
    } catch (const std::runtime_error& e) {
      erro = e.what();
    }
  };
  Funcao({{{"cmd", 30}, {"field", 1}}, {{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  EXPECT_EQ(erro, "Requisição anterior não concluida");
  EXPECT_EQ(Chamadas("IniciaFuncaoSiTefInterativo").size(), 1u);
}

// With the component outside service mode and automatic payment on, the approved payment is sent
// once to the fiscal printer as index=cents ("01=1250"). It stays pending with OrdemPagamento 2
// and a zero balance, and one backup file exists.
TEST_F(OperationsTest, DesktopPaymentIsBackedUpAndRegisteredOnTheFiscalPrinter) {
  tef.ModoServico = false;
  tef.SetAutoEfetuarPagamento(true);
  tef.SetAutoFinalizarCupom(false);
  std::vector<std::string> pagamentos;
  tef.OnComandaECFPagamento = [&](const std::string& indice, Currency valor, int& r) {
    pagamentos.push_back(indice + "=" + std::to_string(valor.ToCents()));
    r = 1;
  };
  Funcao({{{"cmd", 0}, {"field", 121}, {"text", "VIA"}}, {{"result", 0}}});
  Iniciar();
  ASSERT_TRUE(Pagar());
  EXPECT_EQ(pagamentos, (std::vector<std::string>{"01=1250"}));
  ASSERT_EQ(tef.RespostasPendentes().Count(), 1);
  EXPECT_EQ(tef.RespostasPendentes()[0].OrdemPagamento(), 2);
  EXPECT_EQ(tef.RespostasPendentes().SaldoAPagar, Currency{});
  EXPECT_EQ(engine.ListarArquivosBackup().size(), 1u);
}

// The printer refuses the payment (r = 0), and setting RespostaSimNao to 7 answers the retry
// question without a reprint, so only one attempt is made. The component then sends
// opeCancelaCupom first, and its undo sweep clears the pending response and the backup, while
// Pagar still returns true.
TEST_F(OperationsTest, DesktopPaymentGivenUpWhenThePrinterFails) {
  tef.ModoServico = false;
  tef.SetAutoEfetuarPagamento(true);
  tef.SetAutoFinalizarCupom(false);
  engine.SetModoServico(false);
  int tentativas = 0;
  tef.OnComandaECFPagamento = [&](const std::string&, Currency, int& r) {
    ++tentativas;
    r = 0;
  };
  std::vector<TZuCliSiTefOperacaoECF> comandos;
  tef.OnComandaECF = [&](TZuCliSiTefOperacaoECF op, TZuCliSiTefResp&, int& r) {
    comandos.push_back(op);
    r = 1;
  };
  RespostaSimNao = 7;
  Funcao({{{"cmd", 0}, {"field", 121}, {"text", "VIA"}}, {{"result", 0}}});
  tef.Inicializar(gpCliSiTef);  // enables the engine for the component's undo sweep
  EXPECT_TRUE(Pagar());
  EXPECT_EQ(tentativas, 1);
  EXPECT_TRUE(Exibiu(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?"));
  ASSERT_FALSE(comandos.empty());
  EXPECT_EQ(comandos.front(), opeCancelaCupom);
  // The pending payment was undone by the component's sweep.
  EXPECT_EQ(tef.RespostasPendentes().Count(), 0);
  EXPECT_TRUE(engine.ListarArquivosBackup().empty());
}

}  // namespace
