/*
 * Tests the TZuCliSiTef component itself. The areas covered are the handler checks in Inicializar,
 * engine creation, selection and ownership, property defaults, limits and guards, state events,
 * operator dialogue, logging, and the printer-command wrappers that turn handler results into
 * errors. Most tests use the fixture's component `tef` and its TesteEngine `engine`. A few build
 * standalone TZuCliSiTef objects so they can control exactly which handlers are set.
 */
#include "tefcomponent/ZuCliSiTef.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "ComponentFixture.h"
#include "platform/Cp1252.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FacadeTest : public ComponentFixture {};

// ---- Inicializar ----------------------------------------------------------------------------

TEST_F(FacadeTest, InicializarChecksHandlersInOrderAndCreatesNoFolderOnFailure) {
  struct Caso {
    int removidos;  // 1: OnExibeMsg only; 2: also OnComandaECF; 6: also OnInfoECF
    const char* mensagem;
  };
  // OnExibeMsg is never copied in these cases. It is therefore reported first, whichever other
  // handlers are also missing.
  const Caso casos[] = {
      {1, "Evento \"OnExibeMsg\" não programado"},
      {2, "Evento \"OnExibeMsg\" não programado"},
      {6, "Evento \"OnExibeMsg\" não programado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.removidos);
    TempDir outra;
    TZuCliSiTef t(outra.File(""));
    t.CriarEngine<TesteEngine>();
    t.OnComandaECF = tef.OnComandaECF;
    t.OnComandaImpressao = tef.OnComandaImpressao;
    t.OnComandaECFAbreVinculado = tef.OnComandaECFAbreVinculado;
    t.OnComandaECFImprimeVia = tef.OnComandaECFImprimeVia;
    t.OnInfoECF = tef.OnInfoECF;
    if (c.removidos >= 2) t.OnComandaECF = nullptr;
    if (c.removidos >= 6) t.OnInfoECF = nullptr;
    EXPECT_EQ(MensagemDe<std::runtime_error>([&] { t.Inicializar(gpCliSiTef); }), c.mensagem);
    // A failed check creates no TEF folder.
    EXPECT_FALSE(std::filesystem::exists(outra.File("TEF")));
  }

  // Each handler missing alone names itself.
  const std::pair<std::function<void(TZuCliSiTef&)>, const char*> sozinhos[] = {
      {[](TZuCliSiTef& t) { t.OnComandaECF = nullptr; }, "Evento \"OnComandaECF\" não programado"},
      {[](TZuCliSiTef& t) { t.OnComandaImpressao = nullptr; }, "Evento \"OnComandaImpressão\" não programado"},
      {[](TZuCliSiTef& t) { t.OnComandaECFAbreVinculado = nullptr; },
       "Evento \"OnComandaECFAbreVinculado\" não programado"},
      {[](TZuCliSiTef& t) { t.OnComandaECFImprimeVia = nullptr; }, "Evento \"OnComandaECFImprimeVia\" não programado"},
      {[](TZuCliSiTef& t) { t.OnInfoECF = nullptr; }, "Evento \"OnInfoECF\" não programado"},
  };
  // Here OnExibeMsg is set, and exactly one other handler is removed each time. The message for
  // OnComandaImpressao spells the name with an accent.
  for (const auto& [remover, mensagem] : sozinhos) {
    SCOPED_TRACE(mensagem);
    TZuCliSiTef t(pasta.File("outra"));
    t.CriarEngine<TesteEngine>();
    t.OnExibeMsg = tef.OnExibeMsg;
    t.OnComandaECF = tef.OnComandaECF;
    t.OnComandaImpressao = tef.OnComandaImpressao;
    t.OnComandaECFAbreVinculado = tef.OnComandaECFAbreVinculado;
    t.OnComandaECFImprimeVia = tef.OnComandaECFImprimeVia;
    t.OnInfoECF = tef.OnInfoECF;
    remover(t);
    EXPECT_EQ(MensagemDe<std::runtime_error>([&] { t.Inicializar(gpCliSiTef); }), mensagem);
    EXPECT_FALSE(std::filesystem::exists(pasta.File("outra/TEF")));
  }
}

TEST_F(FacadeTest, InicializarCreatesTheBackupFolderAndEnablesTheEngine) {
  // Inicializar creates every missing folder level of PathBackup. It also initialises and enables
  // the engine and makes it current.
  tef.SetPathBackup(pasta.File("a/b/backup"));
  tef.Inicializar(gpCliSiTef);
  EXPECT_TRUE(std::filesystem::is_directory(pasta.File("a/b/backup")));
  EXPECT_TRUE(engine->Inicializado());
  EXPECT_TRUE(engine->Habilitado);
  EXPECT_EQ(tef.TEF(), engine);
  EXPECT_TRUE(tef.Inicializado());
}

TEST_F(FacadeTest, InicializarReplacesAnEngineErrorAndLeavesItUninitialised) {
  engine->erroInicializar = "biblioteca ausente";
  // The engine's own error text is replaced by a generic message, and the engine stays
  // uninitialised and disabled.
  EXPECT_EQ(MensagemDe<std::runtime_error>([&] { tef.Inicializar(gpCliSiTef); }), "Erro ao conectar com servidor TEF");
  EXPECT_FALSE(engine->Inicializado());
  EXPECT_FALSE(engine->Habilitado);
}

TEST_F(FacadeTest, InicializarOverAllEnabledEnginesCollectsTheirMessages) {
  auto& outro = tef.CriarEngine<TesteEngine>(gpTefDisc, "Outro");
  engine->Habilitado = true;
  outro.Habilitado = true;
  engine->erroInicializar = "um";
  outro.erroInicializar = "dois";
  // Inicializar with no kind goes over each enabled engine and joins their errors, each followed
  // by CRLF.
  EXPECT_EQ(MensagemDe<std::runtime_error>([&] { tef.Inicializar(); }), "um\r\ndois\r\n");
  engine->erroInicializar.clear();
  outro.erroInicializar.clear();
  tef.Inicializar();
  EXPECT_TRUE(engine->Inicializado());
  EXPECT_TRUE(outro.Inicializado());
  // DesInicializar uninitialises both engines.
  tef.DesInicializar();
  EXPECT_FALSE(engine->Inicializado());
  EXPECT_FALSE(outro.Inicializado());
}

TEST_F(FacadeTest, OperationsWithoutACurrentEngineFail) {
  EXPECT_EQ(tef.TEF(), nullptr);
  // With no engine selected, GPAtual reports gpTefDial and ArqResp is empty. ATV and Inicializado
  // raise, and so does Inicializar of a kind with no engine.
  EXPECT_EQ(tef.GPAtual(), gpTefDial);
  EXPECT_EQ(tef.ArqResp(), "");
  EXPECT_EQ(MensagemDe<EZuCliSiTefErro>([&] { tef.ATV(); }), "Nenhum gerenciador padrão selecionado");
  EXPECT_EQ(MensagemDe<EZuCliSiTefErro>([&] { tef.Inicializado(); }), "Nenhum gerenciador padrão selecionado");
  EXPECT_THROW(tef.Inicializar(gpTefDisc), EZuCliSiTefErro);
}

TEST_F(FacadeTest, SelectingAKindWithoutEngineKeepsTheCurrentOne) {
  tef.SetGPAtual(gpCliSiTef);
  EXPECT_EQ(tef.TEF(), engine);
  // Selecting a kind that has no engine changes GPAtual, but TEF() keeps returning the previous
  // engine.
  tef.SetGPAtual(gpTefDial);
  EXPECT_EQ(tef.GPAtual(), gpTefDial);
  EXPECT_EQ(tef.TEF(), engine);
  EXPECT_EQ(tef.TEFCliSiTef(), engine);
}

TEST_F(FacadeTest, EngineOfAnotherComponentIsRefused) {
  TZuCliSiTef outro(pasta.File(""));
  // An engine built for another component is refused. A null owner raises in the constructor
  // itself.
  EXPECT_THROW(tef.AdicionarEngine(std::make_unique<TesteEngine>(&outro)), EZuCliSiTefErro);
  EXPECT_EQ(MensagemDe<EZuCliSiTefErro>([] { TesteEngine e(nullptr); }),
            "TZuCliSiTefClass deve ser criado por TZuCliSiTef");
}

TEST_F(FacadeTest, BaseEngineNeedsInitialisingAndHasNoCardReader) {
  tef.SetGPAtual(gpCliSiTef);
  TZuCliSiTefClass base(&tef);
  base.SetName("Base");
  // The base class raises until it is initialised, naming itself in the message. It cannot read
  // card tracks or cards.
  EXPECT_EQ(MensagemDe<EZuCliSiTefGPNaoInicializado>([&] { base.ATV(); }),
            "Gerenciador Padrão: Base não foi inicializado");
  AnsiString trilha;
  EXPECT_THROW(base.LerTrilha3(trilha), EZuCliSiTefErro);
  EXPECT_THROW(base.LerCartaoSeguro(), EZuCliSiTefErro);
}

// ---- properties -----------------------------------------------------------------------------

TEST_F(FacadeTest, DefaultsAndSimpleRules) {
  EXPECT_EQ(tef.About(), "ZuCliSiTef Ver: 4.3.4");
  tef.SetAbout("outra");
  // About ignores the setter and keeps its fixed text.
  EXPECT_EQ(tef.About(), "ZuCliSiTef Ver: 4.3.4");
  EXPECT_EQ(tef.NumVias(), 2);
  EXPECT_EQ(tef.EsperaSTS(), 7);
  EXPECT_EQ(tef.EsperaSleep(), 250);
  EXPECT_TRUE(tef.AutoFinalizarCupom());
  EXPECT_FALSE(tef.AutoEfetuarPagamento());
  EXPECT_FALSE(tef.TecladoBloqueado());
  // A negative card limit is stored as 0. The application name is trimmed.
  tef.SetNumeroMaximoCartoes(-3);
  EXPECT_EQ(tef.NumeroMaximoCartoes(), 0);
  tef.Identificacao().SetNomeAplicacao("  PDV  ");
  EXPECT_EQ(tef.Identificacao().NomeAplicacao(), "PDV");
}

TEST_F(FacadeTest, EsperaSleepLimits) {
  // EsperaSleep accepts 10 through 500 inclusive. A value outside that range raises and keeps the
  // previous value.
  const std::pair<int, const char*> casos[] = {
      {9, "Valor mínimo de EsperaSleep deve ser: 10"},
      {501, "Valor máximo de EsperaSleep deve ser: 500"},
      {10, nullptr},
      {500, nullptr},
  };
  for (const auto& [valor, erro] : casos) {
    SCOPED_TRACE(valor);
    if (erro) {
      EXPECT_EQ(MensagemDe<std::runtime_error>([&] { tef.SetEsperaSleep(valor); }), erro);
      EXPECT_NE(tef.EsperaSleep(), valor);
    } else {
      tef.SetEsperaSleep(valor);
      EXPECT_EQ(tef.EsperaSleep(), valor);
    }
  }
}

TEST_F(FacadeTest, PropagationKeepsAnEnginesOwnValue) {
  auto& outro = tef.CriarEngine<TesteEngine>(gpTefDisc, "Outro");
  // outro's NumVias and ArqLOG are set on the engine before the component's value is set. Those
  // engine values survive propagation, while `engine`, which was not set, takes the component's
  // value. EsperaSTS, set on neither engine, reaches both.
  outro.SetNumVias(1);
  tef.SetNumVias(3);
  EXPECT_EQ(engine->NumVias(), 3);
  EXPECT_EQ(outro.NumVias(), 1);
  EXPECT_EQ(tef.NumVias(), 3);

  outro.ArqLOG = "proprio.log";
  tef.SetArqLOG(pasta.File("tef.log"));
  EXPECT_EQ(engine->ArqLOG, pasta.File("tef.log"));
  EXPECT_EQ(outro.ArqLOG, "proprio.log");

  tef.SetEsperaSTS(9);
  EXPECT_EQ(engine->EsperaSTS, 9);
  EXPECT_EQ(outro.EsperaSTS, 9);
}

TEST_F(FacadeTest, GuardedSettersRefuseChangesWhilePendingResponsesExist) {
  // While any response is pending, the three guarded setters accept the current value but raise on
  // a different one and keep the old value.
  tef.RespostasPendentes().Add(RespostaTXT({{"000-000", "CRT"}}));
  struct Caso {
    std::function<void(bool)> set;
    std::function<bool()> get;
    const char* nome;
  };
  const Caso casos[] = {
      {[&](bool v) { tef.SetMultiplosCartoes(v); }, [&] { return tef.MultiplosCartoes(); }, "MultiplosCartoes"},
      {[&](bool v) { tef.SetAutoEfetuarPagamento(v); }, [&] { return tef.AutoEfetuarPagamento(); },
       "AutoEfetuarPagamento"},
      {[&](bool v) { tef.SetAutoFinalizarCupom(v); }, [&] { return tef.AutoFinalizarCupom(); }, "AutoFinalizarCupom"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const bool atual = c.get();
    EXPECT_NO_THROW(c.set(atual));
    EXPECT_EQ(MensagemDe<std::runtime_error>([&] { c.set(!atual); }),
              std::string("Existem Respostas Pendentes. Não é possível alterar \"") + c.nome + "\"");
    EXPECT_EQ(c.get(), atual);
  }
  tef.RespostasPendentes().Clear();
  tef.SetMultiplosCartoes(true);
  EXPECT_TRUE(tef.MultiplosCartoes());
}

TEST_F(FacadeTest, PathBackupDefaultTrimAndLock) {
  // The default is the TEF subfolder of the fixture folder. Set values are trimmed and lose their
  // trailing slash, and an empty value restores the default.
  EXPECT_EQ(tef.PathBackup(), pasta.File("TEF"));
  tef.SetPathBackup("  /var/lib/tef/  ");
  EXPECT_EQ(tef.PathBackup(), "/var/lib/tef");
  tef.SetPathBackup("");
  EXPECT_EQ(tef.PathBackup(), pasta.File("TEF"));

  tef.Inicializar(gpCliSiTef);
  // After Inicializar a different path raises, but setting the same path is allowed.
  EXPECT_EQ(MensagemDe<std::runtime_error>([&] { tef.SetPathBackup("/outra"); }),
            "PathBackup não pode ser modificado com o ZuCliSiTef Inicializado");
  EXPECT_NO_THROW(tef.SetPathBackup(tef.PathBackup()));
}

TEST_F(FacadeTest, StateEventsOnlyOnChange) {
  std::vector<int> req, resp;
  tef.OnMudaEstadoReq = [&](TZuCliSiTefReqEstado e) { req.push_back(e); };
  tef.OnMudaEstadoResp = [&](TZuCliSiTefRespEstado e) { resp.push_back(e); };
  tef.SetEstadoReq(reqIniciando);
  tef.SetEstadoReq(reqIniciando);
  tef.SetEstadoReq(reqFinalizada);
  // respNenhum is already the current state, so only respProcessando fires an event.
  tef.SetEstadoResp(respNenhum);
  tef.SetEstadoResp(respProcessando);
  EXPECT_THAT(req, ElementsAre(reqIniciando, reqFinalizada));
  EXPECT_THAT(resp, ElementsAre(respProcessando));
  // A new engine resets both states.
  tef.CriarEngine<TesteEngine>(gpTefDisc, "Outro");
  EXPECT_EQ(tef.EstadoReq(), reqNenhum);
  EXPECT_EQ(tef.EstadoResp(), respNenhum);
}

// ---- dialogue -------------------------------------------------------------------------------

TEST_F(FacadeTest, DoExibeMsgRestoresFocusOnlyForQuestionsAndReturnsTheAnswer) {
  int focos = 0;
  // Focus is restored for the question and for the operator message but not for the detach
  // message, which gives two calls for three messages. Each call returns the handler's answer.
  tef.OnRestauraFocoAplicacao = [&](bool& tratado) {
    ++focos;
    tratado = true;
  };
  respostasSimNao = {mrYes};
  EXPECT_EQ(tef.DoExibeMsg(opmYesNo, "Pergunta"), mrYes);
  EXPECT_EQ(tef.DoExibeMsg(opmExibirMsgOperador, "Aguarde"), 0);
  EXPECT_EQ(tef.DoExibeMsg(opmDestaqueVia, "Destaque"), 0);
  EXPECT_EQ(focos, 2);
  EXPECT_THAT(mensagens, ElementsAre("opmYesNo|Pergunta", "opmExibirMsgOperador|Aguarde", "opmDestaqueVia|Destaque"));

  tef.OnExibeMsg = nullptr;
  // Without OnExibeMsg, DoExibeMsg returns 0.
  EXPECT_EQ(tef.DoExibeMsg(opmYesNo, "Sem handler"), 0);
  int limpezas = 0;
  tef.OnLimpaTeclado = [&](bool&) { ++limpezas; };
  tef.LimparTeclado();
  EXPECT_EQ(limpezas, 1);
}

TEST_F(FacadeTest, GravaLogWritesStampedUtf8LinesAndNeverThrows) {
  tef.SetGPAtual(gpCliSiTef);
  const std::string log = pasta.File("tef.log");
  tef.SetArqLOG(log);
  engine->GravaLog("Transação");
  engine->GravaLog("segunda");
  const std::string conteudo = TempDir::Read(log);
  const std::string esperado = "Transação";
  // Each line has the form "-- dd/dd hh:mm:ss:mmm - text" and ends with CRLF. The second message
  // is the last line of the file.
  std::regex linha(R"(-- \d\d/\d\d \d\d:\d\d:\d\d:\d\d\d - )");
  ASSERT_TRUE(std::regex_search(conteudo, linha));
  EXPECT_NE(conteudo.find(" - " + esperado + "\r\n"), std::string::npos);
  EXPECT_EQ(conteudo.compare(conteudo.size() - 12, 12, " - segunda\r\n"), 0);
  EXPECT_EQ(conteudo.compare(0, 3, "-- "), 0);

  // A log path with a missing folder, or an empty path, makes GravaLog do nothing rather than
  // raise.
  engine->ArqLOG = pasta.File("sem/pasta/tef.log");
  EXPECT_NO_THROW(engine->GravaLog("perdida"));
  engine->ArqLOG.clear();
  EXPECT_NO_THROW(engine->GravaLog("nada"));
}

// The file stays open between lines: a file renamed away keeps receiving that day's lines, and
// the first line of another day (or for another path) opens the path again.
TEST(ComponentLogTest, KeptOpenUntilTheDayOrThePathChanges) {
  TempDir pasta;
  const std::string log = pasta.File("tef.log"), outro = pasta.File("outro.log"), movido = pasta.File("movido.log");
  // Noon (UTC) of two days in a row: two different local days in any time zone.
  const auto dia1 = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + 12));
  const auto dia2 = dia1 + std::chrono::hours(24);
  TZuCliSiTefLog escritor;
  escritor.Escrever(log, "um", dia1);
  // The writer still holds the renamed file open, so "dois", written on the same day, goes to
  // movido.log and tef.log is not recreated.
  std::filesystem::rename(log, movido);
  escritor.Escrever(log, "dois", dia1 + std::chrono::minutes(5));
  EXPECT_FALSE(std::filesystem::exists(log));
  // The first line of the next day opens the path again and creates tef.log.
  escritor.Escrever(log, "tres", dia2);
  // A different path opens that file. Going back to tef.log keeps the day's file.
  escritor.Escrever(outro, "quatro", dia2);
  escritor.Escrever(log, "cinco", dia2);
  // An empty path writes nothing.
  escritor.Escrever("", "nada", dia2);

  auto textos = [](const std::string& arquivo) {
    std::vector<std::string> out;
    const std::string conteudo = TempDir::Read(arquivo);
    std::regex linha(R"(-- \d\d/\d\d \d\d:\d\d:\d\d:\d\d\d - (\w+)\r\n)");
    for (auto it = std::sregex_iterator(conteudo.begin(), conteudo.end(), linha); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  };
  EXPECT_THAT(textos(movido), ElementsAre("um", "dois"));
  EXPECT_THAT(textos(log), ElementsAre("tres", "cinco"));
  EXPECT_THAT(textos(outro), ElementsAre("quatro"));
}

// ---- fiscal-printer commands ----------------------------------------------------------------

TEST_F(FacadeTest, EcfCommandErrorsNameTheOperation) {
  tef.SetGPAtual(gpCliSiTef);
  int resultado = -1;
  // A handler that leaves ret untouched (-1 here) means the operation was not handled. A result of
  // 0 means it failed. Any other value is returned to the caller.
  tef.OnComandaECF = [&](TZuCliSiTefOperacaoECF, TZuCliSiTefResp&, int& ret) {
    if (resultado != -1) ret = resultado;
  };
  tef.OnComandaECFPagamento = [&](const std::string&, Currency, int& ret) {
    if (resultado != -1) ret = resultado;
  };
  tef.OnComandaECFAbreVinculado = [&](const std::string&, const std::string&, Currency, int& ret) {
    if (resultado != -1) ret = resultado;
  };
  tef.OnComandaECFImprimeVia = [&](TZuCliSiTefTipoRelatorio, int, const TZuCliSiTefComprovante&, int& ret) {
    if (resultado != -1) ret = resultado;
  };
  tef.OnComandaECFSubtotaliza = [&](Currency, int& ret) {
    if (resultado != -1) ret = resultado;
  };
  struct Caso {
    int retorno;
    std::function<void()> chamar;
    const char* mensagem;
  };
  const Caso casos[] = {
      {-1, [&] { tef.ComandarECF(opeAbreGerencial); }, "Operação [opeAbreGerencial] não tratada em \"OnComandaECF\""},
      {0, [&] { tef.ComandarECF(opeFechaCupom); }, "Erro ao imprimir comprovante \"TEF\""},
      {-1, [&] { tef.ECFPagamento("01", Currency::FromCents(100)); }, "\"OnComandaECFPagamento\" não tratada"},
      {0, [&] { tef.ECFPagamento("01", Currency::FromCents(100)); }, "Erro ao executar \"OnComandaECFPagamento\""},
      {-1, [&] { tef.ECFAbreVinculado("1", "01", Currency{}); }, "\"OnComandaECFAbreVinculado\" não tratado"},
      {0, [&] { tef.ECFAbreVinculado("1", "01", Currency{}); }, "Erro ao executar \"OnComandaECFAbreVinculado\""},
      {-1, [&] { tef.ECFImprimeVia(trGerencial, 1, {}); }, "\"OnComandaECFImprimeVia\" não tratado"},
      {0, [&] { tef.ECFImprimeVia(trGerencial, 1, {}); }, "Erro ao executar \"OnComandaECFImprimeVia\""},
      {-1, [&] { tef.ECFSubtotaliza(Currency{}); }, "\"OnComandaECFSubtotaliza\" não tratada"},
      {0, [&] { tef.ECFSubtotaliza(Currency{}); }, "Erro ao executar \"OnComandaECFSubtotaliza\""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.mensagem);
    resultado = c.retorno;
    EXPECT_EQ(MensagemDe<EZuCliSiTefECF>(c.chamar), c.mensagem);
  }
  resultado = 3;
  EXPECT_EQ(tef.ComandarECF(opePulaLinhas), 3);
  EXPECT_EQ(tef.ECFPagamento("01", Currency{}), 3);
}

TEST_F(FacadeTest, SubtotalizaWithoutHandlerSendsTheCouponCommand) {
  tef.SetGPAtual(gpCliSiTef);
  // Without a subtotal handler, ECFSubtotaliza sends opeSubTotalizaCupom through OnComandaECF.
  // With a handler, it sends opeImprimePagamentos after the handler.
  tef.ECFSubtotaliza(Currency::FromCents(150));
  EXPECT_THAT(ecf, ElementsAre("opeSubTotalizaCupom"));
  ecf.clear();
  tef.OnComandaECFSubtotaliza = [](Currency, int& ret) { ret = 1; };
  EXPECT_EQ(tef.ECFSubtotaliza(Currency{}), 1);
  EXPECT_THAT(ecf, ElementsAre("opeImprimePagamentos"));
}

TEST_F(FacadeTest, EstadoECF) {
  const char* const invalido =
      "Retorno de \"OnInfoEcf( ineEstadoECF, Retorno )\" deve ser:\r\n\"L\" = Livre\r\n\"V\" = Venda de "
      "Itens\r\n\"P\" - Pagamento (ou SubTotal efetuado)\r\n\"C\" ou \"R\" - CDC ou Cupom Vinculado\r\n\"G\" ou "
      "\"R\" - Relatório Gerencial\r\n\"N\" - Recebimento Não Fiscal\r\n\"O\" - Outro";
  // Only the first character is used, after uppercasing, so "livre" gives 'L' and "r" gives 'R'.
  // An empty answer, an unknown letter or a leading space raises.
  const std::pair<const char*, char> casos[] = {{"livre", 'L'}, {"V", 'V'}, {"r", 'R'}, {"", 0}, {"X", 0}, {" L", 0}};
  for (const auto& [resposta, esperado] : casos) {
    SCOPED_TRACE(resposta);
    estadoECF = resposta;
    if (esperado)
      EXPECT_EQ(tef.EstadoECF(), esperado);
    else
      EXPECT_EQ(MensagemDe<EZuCliSiTefECF>([&] { tef.EstadoECF(); }), invalido);
  }
}

TEST_F(FacadeTest, InfoECF) {
  // A comma or dot decimal is accepted, and spaces are trimmed. The value is rounded to cents with
  // ties to even: 12,345 gives 12.34, 12,355 gives 12.36 and -0,125 gives -0.12. Unparseable text,
  // or a number with thousands separators such as "1.234,5", returns the given default.
  const std::tuple<const char*, double, double> casos[] = {
      {"12,345", 0, 12.34}, {"1.5", 0, 1.5},     {" 7 ", 0, 7},  {"12,355", 0, 12.36},
      {"abc", 0, 0},        {"1.234,5", 3, 3},   {"", 2.5, 2.5}, {"-0,125", 0, -0.12},
  };
  for (const auto& [resposta, padrao, esperado] : casos) {
    SCOPED_TRACE(resposta);
    infoECF = resposta;
    EXPECT_DOUBLE_EQ(tef.InfoECFAsDouble(ineSubTotal, padrao), esperado);
  }
  infoECF = "abc";
  // The default -98787158 makes a failed conversion raise instead of returning.
  EXPECT_EQ(MensagemDe<EZuCliSiTefErro>([&] { tef.InfoECFAsDouble(ineTotalAPagar, -98787158); }),
            "Erro na conversão do Valor Retornado de: OnInfoECF( ineTotalAPagar)");

  // An exception from the handler is raised again as EZuCliSiTefECF with the same message.
  tef.OnInfoECF = [](TZuCliSiTefInfoECF, std::string&) { throw std::runtime_error("porta fechada"); };
  EXPECT_EQ(MensagemDe<EZuCliSiTefECF>([&] { tef.InfoECFAsString(ineSubTotal); }), "porta fechada");
}

TEST_F(FacadeTest, ConfirmarTransacaoGoesThroughTheCliSiTefEngine) {
  // The flag picks between the engine's confirm and undo of the given transaction.
  EXPECT_TRUE(tef.ConfirmarTransacao(true, "123"));
  EXPECT_TRUE(tef.ConfirmarTransacao(false, "124"));
  EXPECT_THAT(engine->chamadas, ElementsAre("Confirma:123", "Desfaz:124"));

  TZuCliSiTef semCliSiTef(pasta.File(""));
  // A component without a CliSiTef engine returns false instead of raising.
  EXPECT_FALSE(semCliSiTef.ConfirmarTransacao(true, "1"));
  // A CliSiTef-kind engine without a confirmation of its own reports failure instead of raising.
  struct SemConfirmacao : TZuCliSiTefClass {
    explicit SemConfirmacao(TZuCliSiTef* o) : TZuCliSiTefClass(o) { fpTipo = gpCliSiTef; }
  };
  semCliSiTef.CriarEngine<SemConfirmacao>();
  EXPECT_FALSE(semCliSiTef.ConfirmarTransacao(true, "1"));
}

}  // namespace
