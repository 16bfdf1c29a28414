/*
 * Tests the engine side of TZuCliSiTefClass through a ComponentFixture that provides the component
 * `tef`, a test engine `engine`, a temporary folder `pasta` and the lists `ecf`, `mensagens` and
 * `engine->chamadas` that the expectations compare against. EngineTest makes that engine current.
 * It then feeds it data in one of two ways: CarregarResp fills the engine's own response, and
 * Pendente appends a record to the component's pending list. The tests cover amount checks, backup
 * numbering, the start-up confirm and undo sweeps, payment grouping, report and pending-receipt
 * printing, and payment processing. A separate test checks the log writer's file mode and line
 * format.
 */
#include "tefcomponent/ZuCliSiTefClass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "ComponentFixture.h"
#include "tefcomponent/ZuCliSiTef.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class EngineTest : public ComponentFixture {
 protected:
  // Makes the CliSiTef engine current, so that component calls such as ImprimirTransacoesPendentes
  // and ConfirmarTransacoesPendentes reach `engine`.
  EngineTest() { tef.SetGPAtual(gpCliSiTef); }

  void CarregarResp(std::initializer_list<std::pair<std::string, std::string>> campos) {
    // Writes the pairs as response text. ConteudoToProperty then parses that text into the
    // response's fields. The order matters because the properties are read from the content that
    // is already set.
    engine->Resp().Conteudo().SetText(Linhas(campos));
    engine->Resp().ConteudoToProperty();
  }

  // A pending record of the test engine's kind.
  TZuCliSiTefResp& Pendente(std::initializer_list<std::pair<std::string, std::string>> campos) {
    // Takes the reference before the record is moved. The list stores the pointer, so the object
    // does not move, and callers can keep adjusting it with SetArqBackup or SetTipoGP.
    auto r = RespostaTXT(campos);
    r->SetTipoGP(gpCliSiTef);
    TZuCliSiTefResp& ref = *r;
    tef.RespostasPendentes().Add(std::move(r));
    return ref;
  }
};

// ---- amounts --------------------------------------------------------------------------------

TEST_F(EngineTest, VerificaValorRefusesAmountsThatRoundToNothing) {
  // 0.004 and 0.005 both round to zero cents, and zero and negative amounts are refused in the
  // same way. 0.005 becomes 0 because the half-way case goes to the even cent.
  for (double v : {0.004, 0.005, 0.0, -5.0}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(MensagemDe<std::runtime_error>([&] { engine->VerificaValor(Currency::FromDouble(v)); }),
              "Valor inválido");
  }
  // An accepted amount is stored as SaldoAPagar after rounding: 0.015 becomes 2 cents.
  engine->VerificaValor(Currency::FromDouble(0.015));
  EXPECT_EQ(tef.RespostasPendentes().SaldoAPagar, Currency::FromCents(2));
}

TEST_F(EngineTest, VerificaValorMultipleCardAndChangeLimits) {
  struct Caso {
    const char* nome;
    bool multiplos;
    int maximo;
    double troco;
    int pendentes;
    double valor;
    const char* erro;
  };
  const char* const doisLinhas =
      "Multiplos Cartões Limitado a 2 operações.\r\nEsta Operação TEF deve ser igual ao Saldo a Pagar";
  // The total is 100.00 unless change is allowed, in which case it is 50.00. With a limit of 2 and
  // one pending card, the next card is the last one, so 60.00 differs from the balance and gives
  // the two-line error while 100.00 passes. With two cards already pending, any value hits the
  // limit. A maximum of 0 means no limit, even with 5 pending. With change up to 10.00 on a total
  // of 50.00, 60.00 passes and 60.01 is refused.
  const Caso casos[] = {
      {"último cartão diferente do saldo", true, 2, 0, 1, 60.00, doisLinhas},
      {"último cartão igual ao saldo", true, 2, 0, 1, 100.00, nullptr},
      {"terceiro cartão", true, 2, 0, 2, 100.00, "Multiplos Cartões Limitado a 2 operações."},
      {"sem limite", true, 0, 0, 5, 60.00, nullptr},
      {"troco no limite", false, 0, 10.00, 0, 60.00, nullptr},
      {"troco acima", false, 0, 10.00, 0, 60.01, "Operação TEF permite Troco Máximo de R$ 10,00"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    tef.RespostasPendentes().Clear();
    tef.SetMultiplosCartoes(c.multiplos);
    tef.SetNumeroMaximoCartoes(c.maximo);
    tef.TrocoMaximo = c.troco;
    // Records already registered on the printer do not count in the balance.
    for (int i = 0; i < c.pendentes; ++i) Pendente({{"000-000", "CRT"}, {"003-000", "1000"}, {"899-003", "1"}});
    // Cases that allow change use a 50.00 total, so that 60.00 means exactly 10.00 of change.
    tef.RespostasPendentes().ValorTotalAPagar = Currency::FromCents(c.troco > 0 ? 5000 : 10000);
    const Currency valor = Currency::FromDouble(c.valor);
    if (c.erro) {
      EXPECT_EQ(MensagemDe<std::runtime_error>([&] { engine->VerificaValor(valor); }), c.erro);
    } else {
      EXPECT_NO_THROW(engine->VerificaValor(valor));
      // On success VerificaValor sets the list's SaldoAPagar to the checked amount.
      EXPECT_EQ(tef.RespostasPendentes().SaldoAPagar, valor);
    }
  }
}

TEST_F(EngineTest, PendingAmounts) {
  auto& lista = tef.RespostasPendentes();
  lista.ValorTotalAPagar = Currency::FromCents(10000);
  lista.ValorDinheiro = Currency::FromCents(1000);
  // Traced through the expected balance: the 708-000 field is subtracted from the record's amount
  // and the 709-000 field is added.
  Pendente({{"003-000", "3000"}, {"708-000", "500"}, {"709-000", "150"}});
  Pendente({{"003-000", "2000"}, {"709-000", "200"}});
  Pendente({{"003-000", "4000"}, {"899-003", "2"}});  // registered: leaves the balance
  EXPECT_EQ(lista.TotalDesconto(), -Currency::FromCents(350));
  EXPECT_EQ(lista.TotalPago(), Currency::FromCents(8500));
  // 100 - (10 + (30 - 5 + 1.5) + (20 + 2))
  EXPECT_EQ(lista.SaldoRestante(), Currency::FromCents(4150));

  // Sub-cent parts round half to even.
  EXPECT_EQ(ArredondarCentavos(Currency::FromRaw(125)), Currency::FromCents(1));
  // 175 goes to the nearer cent. -250 is the exact half-way case, and it lands on the even -2
  // rather than -3.
  EXPECT_EQ(ArredondarCentavos(Currency::FromRaw(175)), Currency::FromCents(2));
  EXPECT_EQ(ArredondarCentavos(Currency::FromRaw(-250)), Currency::FromCents(-2));
  // The formatter uses a comma decimal and keeps the minus sign on amounts below one unit.
  EXPECT_EQ(FormatarValor(Currency::FromCents(-30)), "-0,30");
}

// ---- backup files ---------------------------------------------------------------------------

TEST_F(EngineTest, CopiarRespostaTakesTheLowestFreeNumberAndGoesPast999) {
  GravarBackup(1, {{"000-000", "CRT"}});
  GravarBackup(3, {{"000-000", "CRT"}});
  // Numbers 1 and 3 are taken, so the copy takes the lowest gap, 002, rather than the highest
  // number plus one. The name is padded to three digits.
  CarregarResp({{"000-000", "CRT"}, {"002-000", "55"}});
  const std::string nome = engine->CopiarResposta();
  EXPECT_EQ(nome, Backup() + "/ZuCliSiTef_Teste_002.tef");
  // CopiarResposta also stores the new name in the response as its ArqBackup.
  EXPECT_EQ(engine->Resp().ArqBackup(), nome);
  EXPECT_THAT(TempDir::Read(nome), HasSubstr("002-000 = 55\r\n"));

  // Fills every number up to 999. The next copy then gets 1000, with four digits, and numbering
  // does not wrap.
  for (int n = 4; n <= 999; ++n) GravarBackup(n, {{"000-000", "CRT"}});
  EXPECT_EQ(engine->CopiarResposta(), Backup() + "/ZuCliSiTef_Teste_1000.tef");
  const auto lista = engine->ListarArquivosBackup();
  // ListarArquivosBackup also finds the four-digit name: 999 files plus the 1000th.
  EXPECT_EQ(lista.size(), 1000u);
  EXPECT_NE(std::find(lista.begin(), lista.end(), Backup() + "/ZuCliSiTef_Teste_1000.tef"), lista.end());
}

TEST_F(EngineTest, SafeDeleteRaisesWhenTheFileStays) {
  // An empty path or a missing file is a no-op. A non-empty directory cannot be removed, so the
  // call raises EZuCliSiTefArquivo with the path in the message.
  EXPECT_NO_THROW(TZuCliSiTefClass::ApagarArquivoSeguro(""));
  EXPECT_NO_THROW(TZuCliSiTefClass::ApagarArquivoSeguro(pasta.File("nao-existe")));
  std::filesystem::create_directories(pasta.File("ocupado/dentro"));
  EXPECT_EQ(MensagemDe<EZuCliSiTefArquivo>([&] { TZuCliSiTefClass::ApagarArquivoSeguro(pasta.File("ocupado")); }),
            "Erro ao apagar o arquivo:\r\n" + pasta.File("ocupado"));
}

// ---- start-up sweep -------------------------------------------------------------------------

TEST_F(EngineTest, StartUpSweepOverAnEmptyFolderDoesNothing) {
  int eventos = 0;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes&) { ++eventos; };
  // The sweep clears TransacaoConfirmada at its start even when the folder holds no files. With
  // nothing confirmed, neither the event nor a message fires.
  tef.TransacaoConfirmada = true;
  engine->ConfirmarTransacoesPendentesClass();
  EXPECT_FALSE(tef.TransacaoConfirmada);
  EXPECT_EQ(eventos, 0);
  EXPECT_TRUE(mensagens.empty());
}

TEST_F(EngineTest, StartUpSweepConfirmsEveryFileAndShowsOneMessage) {
  const auto a = GravarBackup(1, {{"000-000", "CRT"}, {"002-000", "10"}, {"012-000", "111"}});
  const auto b = GravarBackup(2, {{"000-000", "CRT"}, {"002-000", "20"}, {"012-000", "222"}});
  std::vector<bool> pendentes;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes& lista) {
    for (int i = 0; i < lista.Count(); ++i) pendentes.push_back(lista[i].Pendente());
  };
  engine->ConfirmarTransacoesPendentesClass();
  // Files are loaded and confirmed in file-number order.
  EXPECT_THAT(engine->chamadas, ElementsAre("CNF:10", "CNF:20"));
  // OnDepoisConfirmarTransacoes sees the records still marked as pending. Afterwards the list is
  // emptied and both files are deleted.
  EXPECT_THAT(pendentes, ElementsAre(true, true));
  EXPECT_TRUE(tef.TransacaoConfirmada);
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
  EXPECT_FALSE(Existe(a));
  EXPECT_FALSE(Existe(b));
  // A single OK message collects every NSU (field 012) and then every document number (field 002).
  // Each value is followed by CRLF.
  EXPECT_THAT(mensagens, ElementsAre("opmOK|Transação TEF efetuada.\r\nFavor reimprimir último Cupom.\r\nNSU: "
                                     "111\r\n222\r\n\r\nNº Documento: 10\r\n20\r\n\r\n(Para Cielo utilizar os 6 "
                                     "últimos dígitos.)"));
}

TEST_F(EngineTest, StartUpSweepLeavesAFailingFileAndMovesOn) {
  const auto a = GravarBackup(1, {{"000-000", "CRT"}, {"002-000", "10"}, {"012-000", "111"}});
  const auto b = GravarBackup(2, {{"000-000", "CRT"}, {"002-000", "20"}, {"012-000", "222"}});
  // Record 10 fails. Its file stays for a later sweep, and the loop still goes on to confirm
  // record 20.
  engine->falhar = {"10"};
  int registros = 0;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes& lista) { registros = lista.Count(); };
  engine->ConfirmarTransacoesPendentesClass();
  EXPECT_TRUE(Existe(a));
  EXPECT_FALSE(Existe(b));
  // The event's list holds only the record that was confirmed.
  EXPECT_EQ(registros, 1);
  EXPECT_THAT(engine->chamadas, ElementsAre("CNF:20"));
}

// ---- undo sweep -----------------------------------------------------------------------------

TEST_F(EngineTest, UndoSweepChoosesCncOrNcnAndUndoesUnconfirmedFirst) {
  GravarBackup(1, {{"000-000", "CRT"}, {"002-000", "1"}, {"899-001", "S"}});
  GravarBackup(2, {{"000-000", "CRT"}, {"002-000", "2"}, {"899-001", "N"}});
  GravarBackup(3, {{"000-000", "CHQ"}, {"002-000", "3"}, {"899-001", "S"}});
  GravarBackup(4, {{"000-000", "ADM"}, {"002-000", "4"}, {"899-001", "S"}});
  std::vector<std::string> antes;
  tef.OnAntesCancelarTransacao = [&](TZuCliSiTefResp& r) {
    antes.push_back(r.Conteudo().LeInformacao(2, 0).AsString());
    // An exception from OnAntesCancelarTransacao does not stop the sweep: every record is still
    // undone, and every file is removed.
    throw std::runtime_error("ignorado");
  };
  engine->CancelarTransacoesPendentesClass();
  EXPECT_THAT(engine->chamadas, ElementsAre("CNC:4", "NCN:2", "CNC:1", "NCN:3"));
  EXPECT_THAT(antes, ElementsAre("4", "2", "1", "3"));
  EXPECT_TRUE(engine->ListarArquivosBackup().empty());
}

TEST_F(EngineTest, UndoSweepDropsDuplicatesAndKeepsFailures) {
  // A file-exchange kind: its undone records are compared by network, NSU, finalisation, amount.
  auto& disc = tef.CriarEngine<TesteEngine>(gpTefDisc, "Disc");
  std::filesystem::create_directories(Backup());
  auto gravar = [&](int n, const std::string& texto) {
    TempDir::Write(disc.NomeArquivoBackup(n), texto);
    return disc.NomeArquivoBackup(n);
  };
  // a and b match on network, NSU and amount, so only one undo is sent (NCN:70). Both files are
  // removed.
  const auto a = gravar(1, Linhas({{"000-000", "CRT"}, {"002-000", "7"}, {"010-000", "REDE"}, {"012-000", "123"},
                                   {"003-000", "100"}}));
  const auto b = gravar(2, Linhas({{"000-000", "CRT"}, {"002-000", "70"}, {"010-000", "REDE"}, {"012-000", "123"},
                                   {"003-000", "100"}}));
  const auto c = gravar(3, Linhas({{"000-000", "CRT"}, {"002-000", "8"}, {"012-000", "999"}, {"899-001", "S"}}));
  // Makes every CNC fail. File c, which is confirmed and so needs a CNC, is kept.
  disc.resultadoCNC = false;
  disc.CancelarTransacoesPendentesClass();
  EXPECT_THAT(disc.chamadas, ElementsAre("NCN:70", "CNC:8"));
  EXPECT_FALSE(Existe(a));
  EXPECT_FALSE(Existe(b));
  EXPECT_TRUE(Existe(c));  // "CNC nao efetuado": stays for a later sweep
  // The sweep only reads the calling engine's own backup names, so the CliSiTef engine sends
  // nothing.
  EXPECT_TRUE(engine->chamadas.empty());
}

TEST_F(EngineTest, UndoSweepOfTheCliSiTefKindComparesDocuments) {
  GravarBackup(1, {{"000-000", "CRT"}, {"002-000", "7"}});
  GravarBackup(2, {{"000-000", "CRT"}, {"002-000", "8"}});
  engine->CancelarTransacoesPendentesClass();
  EXPECT_THAT(engine->chamadas, ElementsAre("NCN:8", "NCN:7"));
}

TEST_F(EngineTest, CancelarTransacoesPendentesInServiceModeTouchesNothing) {
  engine->Habilitado = true;
  const auto a = GravarBackup(1, {{"000-000", "CRT"}, {"002-000", "7"}});
  Pendente({{"000-000", "CRT"}});
  int eventos = 0;
  tef.OnDepoisCancelarTransacoes = [&](TZuCliSiTefRespostasPendentes&) { ++eventos; };

  // In service mode CancelarTransacoesPendentes returns without touching the backup file, the
  // pending list, the event or the engine.
  tef.ModoServico = true;
  tef.CancelarTransacoesPendentes();
  EXPECT_TRUE(Existe(a));
  EXPECT_EQ(eventos, 0);
  EXPECT_EQ(tef.RespostasPendentes().Count(), 1);
  EXPECT_TRUE(engine->chamadas.empty());

  tef.ModoServico = false;
  // Outside service mode the same call undoes the backup, fires the event once and clears the
  // list.
  tef.CancelarTransacoesPendentes();
  EXPECT_FALSE(Existe(a));
  EXPECT_EQ(eventos, 1);
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
  EXPECT_THAT(engine->chamadas, ElementsAre("NCN:7"));
}

// ---- confirmations of the pending list ------------------------------------------------------

TEST_F(EngineTest, ConfirmarTransacoesAnterioresConfirmsUnconfirmedPaymentsOfTheCurrentKind) {
  std::filesystem::create_directories(Backup());
  auto& crt = Pendente({{"000-000", "CRT"}, {"002-000", "1"}});
  crt.SetArqBackup(Backup() + "/b1.tef");
  crt.SetArqRespPendente(pasta.File("resp.001"));
  TempDir::Write(crt.ArqRespPendente(), "x");
  Pendente({{"000-000", "ADM"}, {"002-000", "2"}});
  Pendente({{"000-000", "CHQ"}, {"002-000", "3"}, {"899-001", "S"}});
  // A CRT record of another kind is skipped, just like the ADM record and the CHQ record that is
  // already confirmed.
  Pendente({{"000-000", "CRT"}, {"002-000", "4"}}).SetTipoGP(gpTefDial);
  engine->ConfirmarTransacoesAnteriores();
  EXPECT_THAT(engine->chamadas, ElementsAre("CNF:1"));
  EXPECT_TRUE(crt.CNFEnviado());
  // After CNF the backup file is rewritten with 899-001 = S, so a later sweep treats it as
  // confirmed. The record's pending response file is deleted.
  EXPECT_THAT(TempDir::Read(Backup() + "/b1.tef"), HasSubstr("899-001 = S\r\n"));
  EXPECT_FALSE(Existe(pasta.File("resp.001")));
}

TEST_F(EngineTest, ConfirmarTransacoesPendentesKeepsTheFilesOfAFailingRecord) {
  std::filesystem::create_directories(Backup());
  auto& ok = Pendente({{"000-000", "CRT"}, {"002-000", "1"}});
  ok.SetArqBackup(Backup() + "/b1.tef");
  auto& ruim = Pendente({{"000-000", "CRT"}, {"002-000", "2"}});
  ruim.SetArqBackup(Backup() + "/b2.tef");
  auto& enviado = Pendente({{"000-000", "CRT"}, {"002-000", "3"}, {"899-001", "S"}});
  enviado.SetArqBackup(Backup() + "/b3.tef");
  for (const char* f : {"/b1.tef", "/b2.tef", "/b3.tef"}) TempDir::Write(Backup() + f, "x");
  // Record 2 fails. Record 1 is confirmed, and record 3 is already marked S, so it is not sent
  // again.
  engine->falhar = {"2"};
  int registros = 0;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes& l) { registros = l.Count(); };

  // The failure is raised only after the event has fired with all three records and the list has
  // been emptied.
  EXPECT_EQ(MensagemDe<EZuCliSiTefErro>([&] { tef.ConfirmarTransacoesPendentes(); }), "CNF falhou: 2");
  EXPECT_THAT(engine->chamadas, ElementsAre("CNF:1"));
  EXPECT_EQ(registros, 3);
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
  EXPECT_FALSE(Existe(Backup() + "/b1.tef"));
  // Only the failing record's backup stays for the start-up sweep. The confirmed and the
  // already-confirmed files are deleted.
  EXPECT_TRUE(Existe(Backup() + "/b2.tef"));
  EXPECT_FALSE(Existe(Backup() + "/b3.tef"));
}

// ---- payment groups -------------------------------------------------------------------------

TEST_F(EngineTest, AgruparRespostasPendentesGroupsAndOrders) {
  Pendente({{"003-000", "1000"}, {"899-002", "02"}, {"899-003", "999"}});
  Pendente({{"003-000", "500"}, {"899-002", "01"}, {"899-003", "3"}});
  Pendente({{"003-000", "250"}, {"899-002", "01"}, {"899-003", "3"}});
  Pendente({{"003-000", "100"}, {"899-002", "03"}, {"899-003", "2"}});
  Pendente({{"003-000", "100"}, {"899-002", "04"}, {"899-003", "2"}});
  // Anything already in the array is discarded.
  TZuCliSiTefArrayGrupoRespostasPendentes grupos{{"velho", 1, Currency{}}};
  // Records are grouped by 899-002, and their 003-000 amounts are summed. Groups are sorted by
  // 899-003 ascending, and ties keep the index order. For example, the two records of index 01
  // give 500 + 250 = 750 under order 3.
  tef.AgruparRespostasPendentes(grupos);
  ASSERT_EQ(grupos.size(), 4u);
  const std::tuple<const char*, int, int64_t> esperado[] = {
      {"03", 2, 100}, {"04", 2, 100}, {"01", 3, 750}, {"02", 999, 1000}};
  for (size_t i = 0; i < grupos.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(grupos[i].IndiceFPG_ECF, std::get<0>(esperado[i]));
    EXPECT_EQ(grupos[i].OrdemPagamento, std::get<1>(esperado[i]));
    EXPECT_EQ(grupos[i].Total, Currency::FromCents(std::get<2>(esperado[i])));
  }
}

// ---- ImprimirRelatorio ----------------------------------------------------------------------

class RelatorioTest : public EngineTest {
 protected:
  RelatorioTest() {
    engine->Req().SetHeader("ADM");
    CarregarResp({{"000-000", "ADM"},
                  {"002-000", "9"},
                  {"028-000", "1"},
                  {"029-001", "\"linha\""},
                  {"030-000", "Operador"}});
    std::filesystem::create_directories(Backup());
  }
};

TEST_F(RelatorioTest, PrintsEveryCopyAndConfirmsTheBackup) {
  // The printer first reports a management report already open ("G"), so the report begins by
  // closing it. The next answer, "L", lets the new report open.
  estadosECF = {"G", "L"};
  engine->ImprimirRelatorio();
  EXPECT_THAT(ecf, ElementsAre("opeFechaGerencial", "opeAbreGerencial", "ImprimeVia trGerencial 1", "opePulaLinhas",
                               "ImprimeVia trGerencial 2", "opeFechaGerencial"));
  EXPECT_THAT(mensagens, ElementsAre("opmExibirMsgOperador|Operador", "opmDestaqueVia|Destaque a 2ª Via",
                                     "opmRemoverMsgOperador|", "opmRemoverMsgCliente|"));
  // Between the two copies the report skips lines and asks the operator to detach the 2nd copy. It
  // then waits at least five seconds on the fixture's clock before confirming and deleting the
  // backup.
  EXPECT_GE(relogio.esperado, std::chrono::seconds(5));
  EXPECT_THAT(engine->chamadas, ElementsAre("CNF:9"));
  EXPECT_TRUE(engine->ListarArquivosBackup().empty());
}

TEST_F(RelatorioTest, GivingUpUndoesTheBackupAndReportsTheFailure) {
  // Both copy attempts fail. The first Yes retries, and the next answer is not Yes, so the report
  // gives up. That sends NCN and removes the backup without waiting.
  retornoImprimeVia = {0, 0};
  respostasSimNao = {mrYes, 0};
  EXPECT_EQ(MensagemDe<EZuCliSiTefECF>([&] { engine->ImprimirRelatorio(); }), "Impressão de Relatório Falhou");
  EXPECT_EQ(std::count(mensagens.begin(), mensagens.end(),
                       "opmYesNo|Impressora não responde\r\nDeseja imprimir novamente ?"),
            2);
  EXPECT_EQ(relogio.esperado, std::chrono::milliseconds(0));  // removed without waiting
  EXPECT_THAT(engine->chamadas, ElementsAre("NCN:9"));
  EXPECT_TRUE(engine->ListarArquivosBackup().empty());
}

TEST_F(RelatorioTest, BackupWhoseSettlementFailsStaysForTheStartUpSweep) {
  struct Caso {
    const char* nome;
    bool impresso;
  } casos[] = {{"printed, confirmation fails", true}, {"given up, undo fails", false}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Clears the file left by the previous case, so that each case expects exactly one.
    for (const auto& arquivo : engine->ListarArquivosBackup()) std::filesystem::remove(arquivo);
    engine->falhar = {"9"};
    if (!c.impresso) {
      retornoImprimeVia = {0};
      respostasSimNao = {0};
    }
    try {
      engine->ImprimirRelatorio();
      EXPECT_TRUE(c.impresso);
    } catch (const EZuCliSiTefECF&) {
      EXPECT_FALSE(c.impresso);
    }
    const auto arquivos = engine->ListarArquivosBackup();
    ASSERT_EQ(arquivos.size(), 1u);

    // The next sweep meets the transaction again and settles it.
    engine->falhar.clear();
    engine->chamadas.clear();
    engine->ConfirmarTransacoesPendentesClass();
    // The sweep confirms the leftover with CNF even in the given-up case.
    EXPECT_THAT(engine->chamadas, ElementsAre("CNF:9"));
    EXPECT_TRUE(engine->ListarArquivosBackup().empty());
  }
}

TEST_F(RelatorioTest, NoRequestStartedIsAnError) {
  // Without a request header, ImprimirRelatorio refuses to start.
  engine->Req().Clear();
  EXPECT_EQ(MensagemDe<EZuCliSiTefErro>([&] { engine->ImprimirRelatorio(); }), "Nenhuma Requisição Iniciada");
}

TEST_F(RelatorioTest, ProcessarRespostaEmptiesThePendingListEvenOnError) {
  // An unknown printer state makes the report raise. ProcessarResposta still empties the pending
  // list, fires no confirmation event and leaves the response state at respProcessando.
  estadoECF = "X";  // the printer never becomes free: the report fails
  int eventos = 0;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes&) { ++eventos; };
  EXPECT_THROW(engine->ProcessarResposta(), EZuCliSiTefECF);
  EXPECT_EQ(eventos, 0);
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
  EXPECT_EQ(tef.EstadoResp(), respProcessando);
}

// ---- ImprimirTransacoesPendentes ------------------------------------------------------------

class PendentesTest : public EngineTest {
 protected:
  PendentesTest() {
    // Two CRT records, each with one receipt line: document 10 with index 01 for 10,00 and
    // document 11 with index 02 for 5,00.
    Pendente({{"000-000", "CRT"}, {"002-000", "10"}, {"003-000", "1000"}, {"028-000", "1"}, {"029-001", "a"},
              {"899-002", "01"}, {"899-003", "2"}});
    Pendente({{"000-000", "CRT"}, {"002-000", "11"}, {"003-000", "500"}, {"028-000", "1"}, {"029-001", "b"},
              {"899-002", "02"}, {"899-003", "3"}});
  }
};

TEST_F(PendentesTest, LinkedReceiptModeThenConfirmation) {
  tef.ImprimirTransacoesPendentes();
  // Each record opens its own linked receipt with its document, index and amount, prints two
  // copies and closes it. Both records are confirmed only after all of them have printed.
  EXPECT_THAT(ecf, ElementsAre("AbreVinculado 10 01 10,00", "ImprimeVia trVinculado 1", "ImprimeVia trVinculado 2",
                               "opeFechaVinculado", "AbreVinculado 11 02 5,00", "ImprimeVia trVinculado 1",
                               "ImprimeVia trVinculado 2", "opeFechaVinculado"));
  EXPECT_TRUE(mensagens.empty());
  EXPECT_THAT(engine->chamadas, ElementsAre("CNF:10", "CNF:11"));
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
}

TEST_F(PendentesTest, AfterAFailureAndYesPrintsAsManagementReport) {
  // The first copy of the first record fails. After Yes, printing restarts from the first record
  // as a management report with every copy of every record. The four copies are separated by line
  // skips and by three detach messages, with none after the last copy.
  retornoImprimeVia = {0};
  respostasSimNao = {mrYes};
  tef.ImprimirTransacoesPendentes();
  EXPECT_THAT(ecf, ElementsAre("AbreVinculado 10 01 10,00", "ImprimeVia trVinculado 1", "opeAbreGerencial",
                               "ImprimeVia trGerencial 1", "opePulaLinhas", "ImprimeVia trGerencial 2",
                               "opePulaLinhas", "ImprimeVia trGerencial 1", "opePulaLinhas",
                               "ImprimeVia trGerencial 2", "opeFechaGerencial"));
  EXPECT_THAT(mensagens, ElementsAre("opmYesNo|Impressora não responde\r\nDeseja imprimir novamente ?",
                                     "opmDestaqueVia|Destaque a 1ª Via", "opmDestaqueVia|Destaque a 2ª Via",
                                     "opmDestaqueVia|Destaque a 1ª Via"));
  EXPECT_THAT(engine->chamadas, ElementsAre("CNF:10", "CNF:11"));
}

TEST_F(PendentesTest, GivingUpCancelsTheSale) {
  engine->Habilitado = true;
  GravarBackup(1, {{"000-000", "CRT"}, {"002-000", "10"}});
  // The copy fails and no Yes is given, so the coupon is cancelled, the sale's record is undone
  // with NCN and the list is emptied.
  retornoImprimeVia = {0};
  tef.ImprimirTransacoesPendentes();
  EXPECT_EQ(ecf.back(), "opeCancelaCupom");
  EXPECT_THAT(engine->chamadas, ElementsAre("NCN:10"));
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
}

TEST_F(PendentesTest, APrinterLeftInASaleIsNotFreedByFinalizarCupom) {
  // A printer left in a sale ("V") is refused before anything prints or is confirmed. The pending
  // list is emptied anyway.
  estadoECF = "V";
  EXPECT_EQ(MensagemDe<EZuCliSiTefECF>([&] { tef.ImprimirTransacoesPendentes(); }), "ECF não está LIVRE");
  EXPECT_TRUE(ecf.empty());
  EXPECT_TRUE(engine->chamadas.empty());
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
}

TEST_F(PendentesTest, ServiceModeOfTheCliSiTefEngineLeavesConfirmationToTheApplication) {
  // With the engine in service mode, ImprimirTransacoesPendentes sends no CNF, yet it still
  // empties the list.
  engine->SetModoServico(true);
  tef.ImprimirTransacoesPendentes();
  EXPECT_TRUE(engine->chamadas.empty());
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
}

TEST_F(EngineTest, RecordWithoutReceiptShowsItsTextsTogether) {
  // A record with no receipt lines prints nothing. Its operator text (030) and client text (031)
  // are shown together in one OK message, separated by a blank line.
  Pendente({{"000-000", "CRT"}, {"002-000", "10"}, {"030-000", "Op"}, {"031-000", "Cli"}});
  tef.ImprimirTransacoesPendentes();
  EXPECT_TRUE(ecf.empty());
  EXPECT_THAT(mensagens, ElementsAre("opmOK|Op\r\n\r\nCli"));
}

// ---- ProcessarRespostaPagamento -------------------------------------------------------------

class PagamentoTest : public EngineTest {
 protected:
  PagamentoTest() {
    std::filesystem::create_directories(Backup());
    // Turns off automatic coupon finalisation and sets a 100.00 total. The request is a CRT
    // payment.
    tef.SetAutoFinalizarCupom(false);
    engine->Req().SetHeader("CRT");
    tef.RespostasPendentes().ValorTotalAPagar = Currency::FromCents(10000);
  }
};

TEST_F(PagamentoTest, ApprovedPaymentRegisteredOnTheFirstTry) {
  tef.SetAutoEfetuarPagamento(true);
  // 009-000 = 0 is an approved response. The payment is registered on the printer with its index
  // and amount, the balance falls from 10.00 to zero, one backup is written and the response ends
  // as respConcluida.
  CarregarResp({{"000-000", "CRT"}, {"002-000", "5"}, {"003-000", "1000"}, {"009-000", "0"}});
  tef.RespostasPendentes().SaldoAPagar = Currency::FromCents(1000);
  EXPECT_TRUE(engine->ProcessarRespostaPagamento("01", Currency::FromCents(1000)));
  ASSERT_EQ(tef.RespostasPendentes().Count(), 1);
  EXPECT_EQ(tef.RespostasPendentes()[0].OrdemPagamento(), 2);
  EXPECT_EQ(tef.RespostasPendentes()[0].IndiceFPG_ECF(), "01");
  EXPECT_EQ(tef.RespostasPendentes().SaldoAPagar, Currency{});
  EXPECT_THAT(ecf, ElementsAre("Pagamento 01 10,00"));
  EXPECT_EQ(engine->ListarArquivosBackup().size(), 1u);
  EXPECT_EQ(tef.EstadoResp(), respConcluida);
}

TEST_F(PagamentoTest, PrinterRefusingThePaymentUndoesTheSale) {
  tef.SetAutoEfetuarPagamento(true);
  engine->Habilitado = true;
  CarregarResp({{"000-000", "CRT"}, {"002-000", "5"}, {"003-000", "1000"}, {"009-000", "0"}});
  // The printer refuses the payment and no retry is chosen. The coupon is cancelled, the
  // transaction is undone with NCN, and both the pending list and the backups are emptied, while
  // the method still returns true.
  retornoPagamento = {0};
  respostasSimNao = {0};
  EXPECT_TRUE(engine->ProcessarRespostaPagamento("01", Currency::FromCents(1000)));
  EXPECT_THAT(ecf, ElementsAre("Pagamento 01 10,00", "opeCancelaCupom"));
  EXPECT_THAT(engine->chamadas, ElementsAre("NCN:5"));
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
  EXPECT_TRUE(engine->ListarArquivosBackup().empty());
}

TEST_F(PagamentoTest, RefusedPaymentAsksToGoOnOnlyWithEarlierPayments) {
  const char* const pergunta = "opmYesNo|Gostaria de continuar a transação com outra(s) forma(s) de pagamento ?";
  CarregarResp({{"000-000", "CRT"}, {"003-000", "10000"}, {"009-000", "5"}});
  // A refused response (009-000 = 5) returns false. With no earlier payment pending, no question
  // is asked.
  EXPECT_FALSE(engine->ProcessarRespostaPagamento("01", Currency::FromCents(10000)));
  EXPECT_TRUE(mensagens.empty());

  engine->Req().SetHeader("CRT");
  Pendente({{"000-000", "CRT"}, {"003-000", "4000"}});
  CarregarResp({{"000-000", "CRT"}, {"003-000", "6000"}, {"009-000", "5"}});
  respostasSimNao = {mrYes};
  // With an earlier payment pending, the operator is asked whether to continue with other payment
  // forms. Yes keeps the earlier record, and nothing is sent to the printer.
  EXPECT_FALSE(engine->ProcessarRespostaPagamento("01", Currency::FromCents(6000)));
  EXPECT_THAT(mensagens, ElementsAre(pergunta));
  EXPECT_EQ(tef.RespostasPendentes().Count(), 1);
  EXPECT_TRUE(ecf.empty());
}

}  // namespace

namespace {

TEST(TefLog, FileIsCreatedForOwnerAndGroupOnlyAndKeepsItsFormat) {
  TempDir pasta;
  const std::string arquivo = pasta.File("TEF-31-01-2025.log");
  TZuCliSiTefLog escritor;
  mode_t antes = ::umask(022);
  escritor.Escrever(arquivo, "Comprovante do cliente", std::chrono::system_clock::now());
  ::umask(antes);
  struct stat st {};
  ASSERT_EQ(::stat(arquivo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  escritor.Escrever(arquivo, "segunda", std::chrono::system_clock::now());
  // A second write appends to the same file. Each line has the form "-- date time - text" and ends
  // in CRLF.
  EXPECT_THAT(TempDir::Read(arquivo),
              ::testing::MatchesRegex("-- [0-9/]+ [0-9:]+ - Comprovante do cliente\r\n-- [0-9/]+ [0-9:]+ - segunda\r\n"));
}

}  // namespace
