/*
 * Tests the engine's file exchange with a standard manager. The component writes a request to a
 * temporary file, renames it to the request file, waits for a status file that repeats the header
 * and ID, then waits for the response file. GerenciadorFalso plays the manager and is stepped from
 * the fake clock's pause hook, so each poll by the component gives it one turn and every wait runs
 * in fake time. FileExchangeTest registers the engine under a temporary gp folder, records manager
 * starts instead of running them, and ends any wait once more than 60 seconds are reported. One
 * last test runs a manager on a real thread with the real clock.
 */
#include "tefcomponent/ZuCliSiTefGerenciadorPadrao.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "ComponentFixture.h"
#include "platform/Cp1252.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Campos = std::vector<std::pair<std::string, std::string>>;

// Same layout as Linhas in the fixture, but over a vector, so callers such as Resposta can build
// the field list at run time.
std::string Texto(const Campos& campos) {
  std::string texto;
  for (const auto& [chave, valor] : campos) texto += chave + " = " + valor + "\r\n";
  return texto;
}

// One request as the manager took it.
struct Pedido {
  std::string header;
  int id = 0;
  TZuCliSiTefArquivo* conteudo = nullptr;
  // Reads sequence 000 of the given identification; conteudo points to the local file inside
  // Passo, so a Pedido is valid only during that call and the callbacks it is passed to.
  std::string Campo(int identificacao) const { return conteudo->LeInformacao(identificacao, 0).AsString(); }
};

// A manager program in miniature, driven by the component's own polls: on a poll it takes the
// request file, acknowledges it with a status file, and on the following polls writes the
// response file one stage at a time (each stage appended to the file). Texts are given in UTF-8
// and written in CP1252, as a TEF file holds them.
class GerenciadorFalso {
 public:
  // Only the three paths are copied here, so the engine's file names must be final before the fake
  // is built.
  explicit GerenciadorFalso(const TZuCliSiTefClass& e) : fReq(e.ArqReq()), fSts(e.ArqSTS()), fResp(e.ArqResp()) {}

  // When false, Passo does nothing, which looks to the component like a manager that is not
  // running.
  bool ativo = true;
  // Status of another request or without trailer.
  std::function<std::string(const Pedido&)> status = [](const Pedido& p) {
    // By default it repeats the request's header and ID and ends with the 999-999 trailer, which
    // is the reply the status wait accepts.
    return Texto({{"000-000", p.header}, {"001-000", std::to_string(p.id)}, {"999-999", "0"}});
  };
  // Response stages per header; a header without an entry gets no response file.
  std::map<std::string, std::function<std::vector<std::string>(const Pedido&)>> respostas;

  struct Recebido {
    std::string header;
    int id;
    std::map<int, std::string> campos;  // identification -> value, sequence 000 only
  };
  std::vector<Recebido> recebidos;

  // Headers in the order the requests were taken, for ElementsAre checks.
  std::vector<std::string> Headers() const {
    std::vector<std::string> h;
    for (const auto& r : recebidos) h.push_back(r.header);
    return h;
  }

  // One turn per poll: pending response stages come first, so while a response is being written, a
  // new request waits for a later turn.
  void Passo() {
    if (!ativo) return;
    if (!fEtapas.empty()) {
      // Append mode makes each stage extend what earlier turns wrote, so the component can meet a
      // partial file; the text is converted to CP1252 before it is written.
      std::ofstream(fResp, std::ios::binary | std::ios::app) << Utf8ToCp1252(fEtapas.front());
      fEtapas.pop_front();
      return;
    }
    if (!fs::exists(fReq)) return;
    TZuCliSiTefArquivo arquivo;
    arquivo.LeArquivo(fReq);
    // The request is deleted before the status is written, so the component can see that the
    // request was taken.
    fs::remove(fReq);
    Pedido p{arquivo.LeInformacao(0, 0).AsString(), arquivo.LeInformacao(1, 0).AsInteger(), &arquivo};
    Recebido r{p.header, p.id, {}};
    for (int i = 0; i < arquivo.Count(); ++i) {
      TZuCliSiTefLinha& linha = arquivo.GetLinha(i);
      // Only sequence 000 is kept, converted back to UTF-8, so tests compare readable text.
      if (linha.Sequencia() == 0) r.campos[linha.Identificacao()] = Cp1252ToUtf8(linha.Informacao().AsString());
    }
    recebidos.push_back(r);
    // A status is written for every request taken, whether or not a response is scripted for its
    // header.
    TempDir::Write(fSts, Utf8ToCp1252(status(p)));
    auto it = respostas.find(p.header);
    // Stages are only queued here, so the first one is written at the earliest on the next turn.
    if (it != respostas.end())
      for (auto& etapa : it->second(p)) fEtapas.push_back(etapa);
  }

 private:
  std::string fReq, fSts, fResp;
  std::deque<std::string> fEtapas;
};

// A whole response of request p: its header and ID, the fields, the trailer.
std::string Resposta(const Pedido& p, const Campos& campos) {
  // Header and ID come first and the trailer last; passing a Pedido with a changed id, as one test
  // does, produces the response of a different request.
  Campos todos{{"000-000", p.header}, {"001-000", std::to_string(p.id)}};
  todos.insert(todos.end(), campos.begin(), campos.end());
  todos.push_back({"999-999", "0"});
  return Texto(todos);
}

class FileExchangeTest : public ComponentFixture {
 protected:
  FileExchangeTest() {
    // The log is kept in the temporary folder, so tests can search it through Log().
    tef.SetArqLOG(pasta.File("tef.log"));
    fs::create_directories(pasta.File("gp/req"));
    fs::create_directories(pasta.File("gp/resp"));
    // The engine's folder is gp/, and the executable path is what a real manager start would
    // launch.
    gp = &RegisterGerenciadorPadraoEngine(tef, gpTefDial, pasta.File("gp/"), "/opt/gp/gerenciador");
    // The fake reads the engine's file names, so it must be built after registration.
    gerenciador = std::make_unique<GerenciadorFalso>(*gp);
    // Starting the manager is recorded, not run; with iniciarAtiva set, the fake turns active, as
    // a manager that came up would.
    gp->IniciarGerenciador = [this](const std::string& exe) {
      iniciados.push_back(exe);
      if (iniciarAtiva) gerenciador->ativo = true;
    };
    // Each pause of the component gives the fake one turn.
    relogio.aoEsperar = [this] { gerenciador->Passo(); };
    // No test may hang on a response that never comes: give up after a minute of fake time.
    tef.OnAguardaResp = [this](const std::string& arquivo, int segundos, bool& interromper) {
      esperas.push_back({arquivo, segundos});
      if (segundos > 60) interromper = true;
    };
  }

  // Initialisation itself sends an ATV; the records are cleared afterwards, so each test sees only
  // its own requests, messages and waits.
  void Inicializar() {
    tef.Inicializar(gpTefDial);
    gerenciador->recebidos.clear();
    mensagens.clear();
    esperas.clear();
  }

  std::string Log() { return TempDir::Read(pasta.File("tef.log")); }

  TZuCliSiTefGerenciadorPadrao* gp = nullptr;
  std::unique_ptr<GerenciadorFalso> gerenciador;
  std::vector<std::string> iniciados;
  bool iniciarAtiva = true;
  std::vector<std::pair<std::string, int>> esperas;
};

// ---- engine layout --------------------------------------------------------------------------

TEST_F(FileExchangeTest, EngineLaysOutItsExchangeFilesUnderTheManagerFolder) {
  EXPECT_EQ(tef.TEF(), gp);
  EXPECT_EQ(gp->Name(), "TefDial");
  EXPECT_EQ(tef.ArqTemp(), pasta.File("gp/req/intpos.tmp"));
  EXPECT_EQ(tef.ArqReq(), pasta.File("gp/req/intpos.001"));
  EXPECT_EQ(tef.ArqSTS(), pasta.File("gp/resp/intpos.sts"));
  EXPECT_EQ(tef.ArqResp(), pasta.File("gp/resp/intpos.001"));
  EXPECT_EQ(tef.GPExeName(), "/opt/gp/gerenciador");
  EXPECT_NE(dynamic_cast<TZuCliSiTefRespTXT*>(&gp->Resp()), nullptr);
  // Registration is refused for the gpCliSiTef and gpNenhum types and for a folder that is only a
  // space.
  EXPECT_THROW(RegisterGerenciadorPadraoEngine(tef, gpCliSiTef, pasta.File("x")), std::invalid_argument);
  EXPECT_THROW(RegisterGerenciadorPadraoEngine(tef, gpNenhum, pasta.File("x")), std::invalid_argument);
  EXPECT_THROW(RegisterGerenciadorPadraoEngine(tef, gpHiperTef, " "), std::invalid_argument);
}

// ---- initialisation -------------------------------------------------------------------------

TEST_F(FileExchangeTest, InicializarClearsLeftoversAndChecksTheManager) {
  // Leftover temp, request and status files are planted to show that initialisation removes them
  // before its ATV.
  TempDir::Write(gp->ArqTemp(), "x");
  TempDir::Write(gp->ArqReq(), "x");
  TempDir::Write(gp->ArqSTS(), "x");
  tef.Inicializar(gpTefDial);
  EXPECT_TRUE(gp->Inicializado());
  EXPECT_TRUE(gp->Habilitado);
  EXPECT_THAT(gerenciador->Headers(), ElementsAre("ATV"));
  EXPECT_FALSE(Existe(gp->ArqTemp()));
  EXPECT_FALSE(Existe(gp->ArqReq()));
  EXPECT_FALSE(Existe(gp->ArqSTS()));
  EXPECT_THAT(Log(), HasSubstr("TefDial Inicializado"));
  EXPECT_EQ(tef.EstadoReq(), reqFinalizada);
}

TEST_F(FileExchangeTest, LeftoverResponseIsDroppedWhenMarkedFFAndUndoneOtherwise) {
  struct Caso {
    std::string status;
    bool desfeita;
  } casos[] = {{"FF", false}, {"ff", false}, {"Ff", false}, {"0", true}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.status);
    // Clearing the flag lets each case initialise again in the same fixture.
    gp->SetInicializado(false);
    gerenciador->recebidos.clear();
    mensagens.clear();
    TempDir::Write(gp->ArqResp(), Texto({{"000-000", "CRT"}, {"001-000", "7"}, {"009-000", c.status},
                                         {"010-000", "REDE"}, {"012-000", "4455"}, {"003-000", "1000"},
                                         {"999-999", "0"}}));
    tef.Inicializar(gpTefDial);
    EXPECT_FALSE(Existe(gp->ArqResp()));
    if (c.desfeita) {
      ASSERT_THAT(gerenciador->Headers(), ElementsAre("ATV", "NCN", "ATV"));
      EXPECT_EQ(gerenciador->recebidos[1].campos[12], "4455");
      // "Valor: 10,00" comes from field 003-000 = 1000, read as cents.
      EXPECT_THAT(mensagens, ElementsAre("opmOK|Última Transação TEF foi cancelada\r\n\r\nRede: REDE\r\n"
                                         "NSU: 4455\r\nValor: 10,00"));
    } else {
      EXPECT_THAT(gerenciador->Headers(), ElementsAre("ATV"));
      EXPECT_TRUE(mensagens.empty());
    }
  }
}

// ---- request numbering and identification ---------------------------------------------------

TEST_F(FileExchangeTest, RequestIdentifierFollowsTheSequenceOrTakesTheGivenOne) {
  Inicializar();
  const int base = gp->IDSeq();
  // Zero and negative IDs take the next number in the sequence; a positive ID is used as given and
  // becomes the new sequence point, so the following zeros give 58 and 59.
  struct Caso {
    int id;
    int esperado;
  } casos[] = {{0, base + 1}, {-4, base + 2}, {57, 57}, {0, 58}, {0, 59}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.id);
    gp->IniciarRequisicao("ATV", c.id);
    EXPECT_EQ(gp->Req().ID(), c.esperado);
    EXPECT_EQ(gp->IDSeq(), c.esperado);
    // At this stage the request is still in the temp file, so its header and ID are read back from
    // there.
    TZuCliSiTefArquivo temp;
    temp.LeArquivo(gp->ArqTemp());
    EXPECT_EQ(temp.LeInformacao(1, 0).AsInteger(), c.esperado);
    EXPECT_EQ(temp.LeInformacao(0, 0).AsString(), "ATV");
    EXPECT_EQ(tef.EstadoReq(), reqIniciando);
  }
}

TEST_F(FileExchangeTest, IdentificationKeys) {
  Inicializar();
  // Field 701 joins name and version with a space when both are set, and holds whichever one is
  // set otherwise; 716 carries the company name; 706 is expected as listed for each case.
  struct Caso {
    std::string nome, versao, razao;
    bool subtotaliza, autoPagamento;
    std::string k701, k716, k706;
  } casos[] = {
      {"App", "", "", false, false, "App", "", "1"},
      {"", "", "Loja Ltda", false, false, "", "Loja Ltda", "1"},
      {"", "", "", true, false, "", "", ""},
      {"", "2.1", "", false, false, "2.1", "", "1"},
      {"Caixa", "2.1", "Loja", true, false, "Caixa 2.1", "Loja", "3"},
      {"Caixa", "2.1", "Loja", true, true, "Caixa 2.1", "Loja", "1"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome + "|" + c.versao + "|" + c.razao);
    tef.Identificacao().SetNomeAplicacao(c.nome);
    tef.Identificacao().SetVersaoAplicacao(c.versao);
    tef.Identificacao().SetRazaoSocial(c.razao);
    // The handler is reset for every case, so a subtotal handler set in an earlier case cannot
    // carry over.
    tef.OnComandaECFSubtotaliza = nullptr;
    if (c.subtotaliza) tef.OnComandaECFSubtotaliza = [](Currency, int& r) { r = 1; };
    tef.SetAutoEfetuarPagamento(c.autoPagamento);
    gp->IniciarRequisicao("ATV");
    gp->GravaIdentificacao();
    auto& req = gp->Req().Conteudo();
    EXPECT_EQ(req.LeInformacao(701, 0).AsString(), c.k701);
    EXPECT_EQ(req.LeInformacao(716, 0).AsString(), c.k716);
    EXPECT_EQ(req.LeInformacao(706, 0).AsString(), c.k706);
  }
}

// ---- status wait ----------------------------------------------------------------------------

TEST_F(FileExchangeTest, SilentManagerTimesOutAfterTheStatusWaitAndTheRequestIsWithdrawn) {
  Inicializar();
  gerenciador->ativo = false;
  const auto inicio = relogio.agora;
  EXPECT_EQ(MensagemDe<EZuCliSiTefGPNaoResponde>([&] { gp->ATV(); }), "O gerenciador padrão TefDial não está ativo !");
  EXPECT_GE(relogio.agora - inicio, std::chrono::seconds(7));
  EXPECT_LT(relogio.agora - inicio, std::chrono::seconds(8));
  // The wait handler is called with the seconds left for the status file, counting down from 6 to
  // 0, and a final call with -1 marks the end of the wait.
  ASSERT_GE(esperas.size(), 3u);
  EXPECT_EQ(esperas.front().second, 6);
  EXPECT_EQ(esperas[esperas.size() - 2].second, 0);
  EXPECT_EQ(esperas.back().second, -1);
  for (size_t i = 1; i + 1 < esperas.size(); ++i) {
    EXPECT_LE(esperas[i].second, esperas[i - 1].second);
    EXPECT_EQ(esperas[i].first, gp->ArqSTS());
  }
  // After the timeout, the request file is removed and the log records that the status file never
  // arrived.
  EXPECT_FALSE(gp->AguardandoResposta());
  EXPECT_FALSE(Existe(gp->ArqReq()));
  EXPECT_THAT(Log(), HasSubstr("TefDial FinalizarRequisicao: ATV, Fim da Espera de: " + gp->ArqSTS() + " Não recebido"));
}

TEST_F(FileExchangeTest, StatusWaitFollowsEsperaSTSAndStopsWhenInterrupted) {
  Inicializar();
  gerenciador->ativo = false;
  // An EsperaSTS of 2 cuts the wait to less than 3 seconds of fake time.
  tef.SetEsperaSTS(2);
  EXPECT_EQ(gp->EsperaSTS, 2);
  auto inicio = relogio.agora;
  EXPECT_THROW(gp->ATV(), EZuCliSiTefGPNaoResponde);
  EXPECT_LT(relogio.agora - inicio, std::chrono::seconds(3));

  int chamadas = 0;
  // Interrupting at the first countdown call ends the wait after a single poll, which is 250 ms of
  // fake time.
  tef.OnAguardaResp = [&](const std::string&, int s, bool& interromper) {
    if (s >= 0) interromper = ++chamadas == 1;
  };
  inicio = relogio.agora;
  EXPECT_THROW(gp->ATV(), EZuCliSiTefGPNaoResponde);
  EXPECT_EQ(chamadas, 1);
  EXPECT_EQ(relogio.agora - inicio, std::chrono::milliseconds(250));
}

TEST_F(FileExchangeTest, StatusOfAnotherRequestIsRefused) {
  Inicializar();
  // Each case breaks one thing the status must match: the ID, the header, or the 999-999 trailer.
  struct Caso {
    const char* nome;
    std::function<std::string(const Pedido&)> status;
  } casos[] = {
      {"outro ID",
       [](const Pedido& p) {
         return Texto({{"000-000", p.header}, {"001-000", std::to_string(p.id + 1)}, {"999-999", "0"}});
       }},
      {"outro header",
       [](const Pedido& p) {
         return Texto({{"000-000", "ADM"}, {"001-000", std::to_string(p.id)}, {"999-999", "0"}});
       }},
      {"sem trailer",
       [](const Pedido& p) { return Texto({{"000-000", p.header}, {"001-000", std::to_string(p.id)}}); }},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    gerenciador->status = c.status;
    EXPECT_EQ(MensagemDe<EZuCliSiTefSTSInvalido>([&] { gp->ATV(); }),
              "Falha na comunicação com o Gereciador Padrão: TefDial");
    // After a refused status, the request header is cleared, the status file is removed and no
    // wait is left open.
    EXPECT_TRUE(gp->Req().Header().empty());
    EXPECT_FALSE(Existe(gp->ArqSTS()));
    EXPECT_FALSE(gp->AguardandoResposta());
  }
}

TEST_F(FileExchangeTest, RequestRefusedWhileWaiting) {
  Inicializar();
  std::string erro;
  // A second request started from inside the wait callback is expected to be refused while the
  // first one is still waiting.
  tef.OnAguardaResp = [&](const std::string&, int s, bool&) {
    if (s >= 0 && erro.empty()) erro = MensagemDe<std::runtime_error>([&] { gp->IniciarRequisicao("ATV"); });
  };
  gp->ATV();
  EXPECT_EQ(erro, "Requisição anterior não concluida");
  EXPECT_FALSE(gp->AguardandoResposta());
}

TEST_F(FileExchangeTest, RenameFailureNamesBothFiles) {
  Inicializar();
  tef.OnAntesFinalizarRequisicao = [&](TZuCliSiTefReq&) {
    // A non-empty directory created at the request path just before finishing makes the rename
    // from the temp file fail.
    fs::create_directories(gp->ArqReq());
    TempDir::Write(gp->ArqReq() + "/ocupado", "x");
  };
  gp->IniciarRequisicao("ATV");
  EXPECT_EQ(MensagemDe<EZuCliSiTefArquivo>([&] { gp->FinalizarRequisicao(); }),
            "Erro ao Renomear:\r\n" + gp->ArqTemp() + "para:\r\n" + gp->ArqReq());
}

// ---- manager activation ---------------------------------------------------------------------

TEST_F(FileExchangeTest, SilentManagerIsStartedOnceWhenAutomaticStartIsOn) {
  Inicializar();
  // With automatic start on, the program is started once and the operator is told; if the manager
  // still stays silent, VerificaAtivo raises. With automatic start off, nothing is started or
  // shown and no error is expected.
  struct Caso {
    bool autoAtivar, ativaAoIniciar;
    bool falha;
    size_t inicios;
  } casos[] = {{true, true, false, 1}, {true, false, true, 1}, {false, false, false, 0}};
  for (const auto& c : casos) {
    SCOPED_TRACE(std::to_string(c.autoAtivar) + std::to_string(c.ativaAoIniciar));
    gerenciador->ativo = false;
    gerenciador->recebidos.clear();
    gp->AutoAtivarGP = c.autoAtivar;
    iniciarAtiva = c.ativaAoIniciar;
    iniciados.clear();
    mensagens.clear();
    if (c.falha)
      EXPECT_THROW(gp->VerificaAtivo(), EZuCliSiTefGPNaoResponde);
    else
      EXPECT_NO_THROW(gp->VerificaAtivo());
    EXPECT_EQ(iniciados.size(), c.inicios);
    if (c.inicios) {
      EXPECT_EQ(iniciados[0], "/opt/gp/gerenciador");
      EXPECT_THAT(mensagens, ElementsAre("opmOK|O Gerenciador Padrão não está ativo e será ativado automaticamente!"));
    } else {
      EXPECT_TRUE(mensagens.empty());
    }
    if (c.ativaAoIniciar) {
      EXPECT_THAT(gerenciador->Headers(), ElementsAre("ATV"));
    }
  }
}

TEST_F(FileExchangeTest, AtivarGPNeedsAProgramAndStartsItWithoutWaiting) {
  Inicializar();
  // An empty program name is refused before any start.
  gp->SetGPExeName("");
  EXPECT_EQ(MensagemDe<EZuCliSiTefErro>([&] { gp->AtivarGP(); }), "Nome do executável do Gerenciador Padrão não definido");

  bool restaurou = false;
  tef.OnRestauraFocoAplicacao = [&](bool&) { restaurou = true; };
  // With the hook cleared, AtivarGP launches the program itself; the script touches a marker file
  // to show that it ran.
  gp->IniciarGerenciador = nullptr;  // the real start
  const std::string marca = pasta.File("iniciado");
  const std::string script = pasta.File("gerenciador.sh");
  TempDir::Write(script, "#!/bin/sh\ntouch '" + marca + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  gp->SetGPExeName(script);
  const auto inicio = relogio.agora;
  gp->AtivarGP();
  // The launch is followed by a fixed 2000 ms pause on the fake clock, and focus is given back
  // through OnRestauraFocoAplicacao.
  EXPECT_EQ(relogio.agora - inicio, std::chrono::milliseconds(2000));
  EXPECT_TRUE(restaurou);
  // The script runs outside the fake clock, so the marker is polled in real time for up to 5
  // seconds (500 polls of 10 ms).
  for (int i = 0; i < 500 && !Existe(marca); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Existe(marca));

  // A path that does not exist makes the start raise.
  gp->SetGPExeName(pasta.File("nao-existe"));
  EXPECT_THROW(gp->AtivarGP(), EZuCliSiTefErro);
}

TEST_F(FileExchangeTest, OperationsNeedAnInitialisedEngine) {
  // Inicializar is not called here: every operation must refuse before it writes anything, so
  // neither the fake nor the temp file sees a request.
  struct Caso {
    const char* nome;
    std::function<void()> op;
  } casos[] = {
      {"ATV", [&] { tef.ATV(); }},
      {"ADM", [&] { tef.ADM(); }},
      {"CRT", [&] { tef.CRT(10.0, "01", "123"); }},
      {"CHQ", [&] { tef.CHQ(10.0, "02", "123"); }},
      {"CNF", [&] { tef.CNF("REDE", "1", "F", "123"); }},
      {"NCN", [&] { tef.NCN("REDE", "1", "F", 10.0, "123"); }},
      {"CNC", [&] { tef.CNC("REDE", "1", 0, 10.0); }},
      {"CNC()", [&] { gp->CNC(); }},
      {"AtivarGP", [&] { tef.AtivarGP(gpTefDial); }},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(MensagemDe<EZuCliSiTefGPNaoInicializado>(c.op), "Gerenciador Padrão: TefDial não foi inicializado");
  }
  EXPECT_TRUE(gerenciador->recebidos.empty());
  EXPECT_FALSE(Existe(gp->ArqTemp()));
}

// ---- response wait --------------------------------------------------------------------------

TEST_F(FileExchangeTest, ResponseOfAnotherRequestIsDroppedAndTheWaitGoesOn) {
  Inicializar();
  // The first stage answers with the previous ID, so the component must drop it as another
  // request's response; the second stage, written on a later turn, is the one accepted.
  gerenciador->respostas["ADM"] = [](const Pedido& p) {
    Pedido velho = p;
    velho.id = p.id - 1;
    return std::vector<std::string>{Resposta(velho, {{"009-000", "0"}, {"030-000", "Antiga"}}),
                                    Resposta(p, {{"009-000", "0"}, {"030-000", "Atual"}})};
  };
  EXPECT_TRUE(tef.ADM());
  EXPECT_THAT(mensagens, ElementsAre("opmOK|Atual"));
  EXPECT_THAT(Log(), HasSubstr("TefDial LerRespostaRequisicao: ADM, Arquivo inválido desprezado: \"" + gp->ArqResp() +
                               "\"\r\n000-000 = ADM\r\n"));
  EXPECT_FALSE(Existe(gp->ArqResp()));  // finished with FinalizarResposta(true)
  EXPECT_FALSE(Existe(gp->ArqReq()));
  EXPECT_EQ(tef.EstadoResp(), respConcluida);
}

TEST_F(FileExchangeTest, ResponseWrittenInPartsIsReadOnlyWhenComplete) {
  Inicializar();
  // The first stage has no trailer and the second adds nothing, so the file stays incomplete
  // across polls and must not be read until the 999-999 line arrives with the third stage.
  gerenciador->respostas["ADM"] = [](const Pedido& p) {
    return std::vector<std::string>{
        Texto({{"000-000", "ADM"}, {"001-000", std::to_string(p.id)}, {"009-000", "0"}}), "",
        Texto({{"030-000", "Relatório pronto"}, {"999-999", "0"}})};
  };
  EXPECT_TRUE(tef.ADM());
  EXPECT_THAT(mensagens, ElementsAre("opmOK|Relatório pronto"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Arquivo inválido")));
}

TEST_F(FileExchangeTest, InterruptedResponseWaitWithoutFileFails) {
  Inicializar();
  // No ADM response is scripted, so the response file never appears; the wait is interrupted at
  // the first call for that file reporting at least 2.
  tef.OnAguardaResp = [&](const std::string& arquivo, int s, bool& interromper) {
    esperas.push_back({arquivo, s});
    if (arquivo == gp->ArqResp() && s >= 2) interromper = true;
  };
  EXPECT_THAT(MensagemDe<EZuCliSiTefArquivo>([&] { tef.ADM(); }), HasSubstr("não encontrado"));
  EXPECT_FALSE(gp->AguardandoResposta());
  EXPECT_EQ(esperas.back(), std::make_pair(gp->ArqResp(), -1));
  EXPECT_EQ(tef.EstadoResp(), respNenhum);
  EXPECT_FALSE(Existe(gp->ArqReq()));
}

// ---- payments -------------------------------------------------------------------------------

class PagamentoArquivoTest : public FileExchangeTest {
 protected:
  PagamentoArquivoTest() {
    tef.SetAutoFinalizarCupom(false);
    // The CRT response repeats fields 002 and 003 of the request and takes its status from
    // statusCRT, so a test switches between approval and refusal by setting it before paying.
    gerenciador->respostas["CRT"] = [this](const Pedido& p) {
      return std::vector<std::string>{Resposta(p, {{"002-000", p.Campo(2)},
                                                   {"003-000", p.Campo(3)},
                                                   {"009-000", statusCRT},
                                                   {"010-000", "REDE"},
                                                   {"012-000", "778899"},
                                                   {"027-000", "FIN1"},
                                                   {"028-000", "2"},
                                                   {"029-001", "\"COMPROVANTE\""},
                                                   {"029-002", "\"VALOR 12,50\""}})};
    };
  }
  std::string statusCRT = "0";
};

TEST_F(PagamentoArquivoTest, ApprovedCardPaymentIsBackedUpAndConfirmedLater) {
  Inicializar();
  // Field 800, added in the hook, reaches the manager, so the hook runs before the request file is
  // completed.
  tef.OnAntesFinalizarRequisicao = [](TZuCliSiTefReq& req) { req.GravaInformacao(800, 0, "extra"); };
  std::vector<std::string> confirmados;
  tef.OnDepoisConfirmarTransacoes = [&](TZuCliSiTefRespostasPendentes& lista) {
    for (int i = 0; i < lista.Count(); ++i) confirmados.push_back(lista[i].NSU());
  };

  ASSERT_TRUE(tef.CRT(12.50, "01", "000123"));
  ASSERT_THAT(gerenciador->Headers(), ElementsAre("ATV", "CRT"));
  auto& crt = gerenciador->recebidos[1];
  EXPECT_EQ(crt.campos[2], "000123");
  // 12.50 is sent as 1250, the amount in cents.
  EXPECT_EQ(crt.campos[3], "1250");
  EXPECT_EQ(crt.campos[4], "0");
  EXPECT_EQ(crt.campos[800], "extra");
  EXPECT_FALSE(Existe(gp->ArqReq()));

  // The approved response is kept in backup 1 with the payment index and with CNF not yet sent;
  // the response file stays until confirmation.
  const std::string backup = gp->NomeArquivoBackup(1);
  ASSERT_TRUE(Existe(backup));
  TZuCliSiTefRespTXT copia;
  copia.LeArquivo(backup);
  EXPECT_FALSE(copia.CNFEnviado());
  EXPECT_EQ(copia.IndiceFPG_ECF(), "01");
  EXPECT_EQ(copia.NSU(), "778899");
  ASSERT_EQ(tef.RespostasPendentes().Count(), 1);
  TZuCliSiTefResp& pendente = tef.RespostasPendentes()[0];
  EXPECT_EQ(pendente.ArqBackup(), backup);
  EXPECT_EQ(pendente.ArqRespPendente(), gp->ArqResp());
  EXPECT_EQ(pendente.TipoGP(), gpTefDial);
  EXPECT_TRUE(Existe(gp->ArqResp()));  // kept until the confirmation

  gerenciador->recebidos.clear();
  // Confirming sends a CNF with network, NSU, field 027 and document from the pending response,
  // then removes the backup and the response file and empties the pending list.
  tef.ConfirmarTransacoesPendentes();
  ASSERT_THAT(gerenciador->Headers(), ElementsAre("ATV", "CNF"));
  auto& cnf = gerenciador->recebidos[1];
  EXPECT_EQ(cnf.campos[10], "REDE");
  EXPECT_EQ(cnf.campos[12], "778899");
  EXPECT_EQ(cnf.campos[27], "FIN1");
  EXPECT_EQ(cnf.campos[2], "000123");
  EXPECT_THAT(confirmados, ElementsAre("778899"));
  EXPECT_FALSE(Existe(backup));
  EXPECT_FALSE(Existe(gp->ArqResp()));
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
}

TEST_F(PagamentoArquivoTest, RequestFileEndsWithTheTrailer) {
  Inicializar();
  std::string texto;
  tef.OnMudaEstadoReq = [&](TZuCliSiTefReqEstado e) {
    if (e == reqAguardandoResposta && Existe(gp->ArqReq())) texto = TempDir::Read(gp->ArqReq());
  };
  tef.ATV();
  EXPECT_THAT(texto, ::testing::StartsWith("000-000 = ATV\r\n001-000 = "));
  EXPECT_THAT(texto, ::testing::EndsWith("999-999 = 0\r\n"));
  EXPECT_FALSE(Existe(gp->ArqTemp()));
}

TEST_F(PagamentoArquivoTest, RefusedCardPaymentLeavesNoBackupAndNoResponseFile) {
  Inicializar();
  statusCRT = "5";
  EXPECT_FALSE(tef.CRT(12.50, "01", "000123"));
  EXPECT_FALSE(Existe(gp->NomeArquivoBackup(1)));
  EXPECT_FALSE(Existe(gp->ArqResp()));
  EXPECT_TRUE(tef.RespostasPendentes().Vazia());
}

TEST_F(PagamentoArquivoTest, SecondCardConfirmsTheFirstWithMultipleCards) {
  Inicializar();
  // With multiple cards and 25,00 to pay, the second CRT first confirms the first card, marking
  // its backup with 899-001 = S, and only then sends its own request.
  tef.SetMultiplosCartoes(true);
  tef.RespostasPendentes().ValorTotalAPagar = Currency::FromCents(2500);
  ASSERT_TRUE(tef.CRT(12.50, "01", "000123"));
  ASSERT_TRUE(tef.CRT(12.50, "01", "000123"));
  EXPECT_THAT(gerenciador->Headers(), ElementsAre("ATV", "CRT", "ATV", "CNF", "ATV", "CRT"));
  ASSERT_EQ(tef.RespostasPendentes().Count(), 2);
  EXPECT_TRUE(tef.RespostasPendentes()[0].CNFEnviado());
  EXPECT_THAT(TempDir::Read(gp->NomeArquivoBackup(1)), HasSubstr("899-001 = S\r\n"));
  EXPECT_FALSE(tef.RespostasPendentes()[1].CNFEnviado());
}

TEST_F(PagamentoArquivoTest, ChequeRequestCarriesItsFieldsAndIsReadTwice) {
  Inicializar();
  gerenciador->respostas["CHQ"] = [](const Pedido& p) {
    return std::vector<std::string>{Resposta(p, {{"003-000", p.Campo(3)}, {"009-000", "0"}, {"030-000", "Cheque aceito"}})};
  };
  struct Caso {
    char tipoPessoa;
    std::string esperado;
  } casos[] = {{' ', ""}, {'J', "J"}};
  int n = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(1, c.tipoPessoa));
    gerenciador->recebidos.clear();
    mensagens.clear();
    // The date is sent as field 8 in day, month, year order with no separators; each approved
    // cheque writes the next backup number.
    ASSERT_TRUE(tef.CHQ(30.0, "02", "000777", "CMC7X", c.tipoPessoa, "12345678901", EncodeDate(2025, 3, 5), "001",
                        "1234", "5", "99887", "6", "000101", "7", "comp"));
    ASSERT_THAT(gerenciador->Headers(), ElementsAre("ATV", "CHQ"));
    auto& chq = gerenciador->recebidos[1].campos;
    EXPECT_EQ(chq[2], "000777");
    EXPECT_EQ(chq[3], "3000");
    EXPECT_EQ(chq[4], "0");
    EXPECT_EQ(chq[5], "CMC7X");
    EXPECT_EQ(chq[6], c.esperado);
    EXPECT_EQ(chq[7], "12345678901");
    EXPECT_EQ(chq[8], "05032025");
    EXPECT_EQ(chq[33], "001");
    EXPECT_EQ(chq[34], "1234");
    EXPECT_EQ(chq[35], "5");
    EXPECT_EQ(chq[36], "99887");
    EXPECT_EQ(chq[37], "6");
    EXPECT_EQ(chq[38], "000101");
    EXPECT_EQ(chq[39], "7");
    // Approved without a receipt: the operator text first, then the payment from the same file.
    EXPECT_THAT(mensagens, ElementsAre("opmOK|Cheque aceito"));
    // n counts approved cheques, so the first run is backed up as 1 and the second as 2.
    EXPECT_TRUE(Existe(gp->NomeArquivoBackup(++n)));
  }
}

// ---- undo messages --------------------------------------------------------------------------

TEST_F(FileExchangeTest, UndoMessageListsTheDetailsGiven) {
  // An engine of type gpTefAuttar is registered in the same folder and initialised as well, so NCN
  // can target either type.
  auto& auttar = RegisterGerenciadorPadraoEngine(tef, gpTefAuttar, pasta.File("gp"));
  EXPECT_EQ(auttar.Name(), "TefAuttar");
  Inicializar();
  tef.Inicializar(gpTefAuttar);
  // For TefDial, the message lists network, NSU and value only when they are given, and drops the
  // lines for empty ones; for gpTefAuttar, no message is shown.
  struct Caso {
    TZuCliSiTefTipo tipo;
    std::string rede, nsu;
    double valor;
    std::vector<std::string> mensagens;
  } casos[] = {
      {gpTefDial, "REDE", "12", 10.5,
       {"opmOK|Última Transação TEF foi cancelada\r\n\r\nRede: REDE\r\nNSU: 12\r\nValor: 10,50"}},
      {gpTefDial, "", "12", 0, {"opmOK|Última Transação TEF foi cancelada\r\n\r\nNSU: 12\r\n"}},
      {gpTefDial, "", "", 0, {"opmOK|Última Transação TEF foi cancelada"}},
      {gpTefAuttar, "REDE", "12", 10.5, {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.rede + c.nsu);
    mensagens.clear();
    gerenciador->recebidos.clear();
    // Document 55 goes in field 2, and field 3 stays empty whatever the value.
    tef.NCN(c.rede, c.nsu, "F", c.valor, "55", c.tipo);
    EXPECT_EQ(mensagens, c.mensagens);
    ASSERT_THAT(gerenciador->Headers(), ElementsAre("ATV", "NCN"));
    EXPECT_EQ(gerenciador->recebidos[1].campos[2], "55");
    EXPECT_EQ(gerenciador->recebidos[1].campos[3], "");
  }
}

TEST_F(FileExchangeTest, CancellationFromTheCurrentResponseCarriesItsFields) {
  Inicializar();
  gerenciador->respostas["CNC"] = [](const Pedido& p) {
    return std::vector<std::string>{Resposta(p, {{"009-000", "0"}})};
  };
  // The current response is filled by hand, and CNC without arguments copies its document, amount,
  // field 6, network, NSU, fields 22 and 23, and field 33 into the request.
  gp->Resp().Conteudo().SetText(Texto({{"000-000", "CRT"}, {"002-000", "000123"}, {"003-000", "1250"},
                                       {"010-000", "REDE"}, {"012-000", "4455"}, {"022-000", "05032025"},
                                       {"023-000", "101112"}, {"006-000", "F"}, {"033-000", "001"}}));
  gp->Resp().ConteudoToProperty();
  EXPECT_TRUE(gp->CNC());
  ASSERT_THAT(gerenciador->Headers(), ElementsAre("ATV", "CNC"));
  auto& cnc = gerenciador->recebidos[1].campos;
  EXPECT_EQ(cnc[2], "000123");
  EXPECT_EQ(cnc[3], "1250");
  EXPECT_EQ(cnc[6], "F");
  EXPECT_EQ(cnc[10], "REDE");
  EXPECT_EQ(cnc[12], "4455");
  EXPECT_EQ(cnc[22], "05032025");
  EXPECT_EQ(cnc[23], "101112");
  EXPECT_EQ(cnc[33], "001");
}

// ---- a manager on its own thread, real clock -----------------------------------------------

TEST(FileExchangeThreadTest, ManagerOnAnotherThreadAnswersAnAdministrativeRequest) {
  // The manager thread checks every 2 ms for a request, answers it with a status and, for ADM,
  // with a response; interrupting once more than 20 seconds are reported keeps a lost reply from
  // hanging the test.
  TempDir pasta;
  fs::create_directories(pasta.File("gp/req"));
  fs::create_directories(pasta.File("gp/resp"));
  TZuCliSiTef tef(pasta.File(""));
  auto& gp = RegisterGerenciadorPadraoEngine(tef, gpHiperTef, pasta.File("gp"), "/nao/usado");
  tef.SetEsperaSleep(10);
  std::vector<std::string> mensagens;
  tef.OnExibeMsg = [&](TZuCliSiTefOperacaoMensagem op, const std::string& m, int&) {
    mensagens.push_back(std::string(EnumName(op)) + "|" + m);
  };
  tef.OnComandaECF = [](TZuCliSiTefOperacaoECF, TZuCliSiTefResp&, int& r) { r = 1; };
  tef.OnComandaImpressao = [](int& r, TZuCliSiTefResp&, bool) { r = 1; };
  tef.OnComandaECFAbreVinculado = [](const std::string&, const std::string&, Currency, int& r) { r = 1; };
  tef.OnComandaECFImprimeVia = [](TZuCliSiTefTipoRelatorio, int, const TZuCliSiTefComprovante&, int& r) { r = 1; };
  tef.OnInfoECF = [](TZuCliSiTefInfoECF, std::string& r) { r = "L"; };
  tef.OnAguardaResp = [](const std::string&, int s, bool& interromper) { interromper = s > 20; };

  std::atomic<bool> parar{false};
  std::thread gerente([&] {
    while (!parar) {
      if (fs::exists(gp.ArqReq())) {
        TZuCliSiTefArquivo req;
        req.LeArquivo(gp.ArqReq());
        fs::remove(gp.ArqReq());
        const std::string header = req.LeInformacao(0, 0).AsString();
        const std::string id = req.LeInformacao(1, 0).AsString();
        TZuCliSiTefArquivo sts;
        sts.SetText(Texto({{"000-000", header}, {"001-000", id}, {"999-999", "0"}}));
        // The status is written before the response, so the status wait can end before the
        // response is looked for.
        sts.GravarArquivo(gp.ArqSTS(), false);
        if (header == "ADM") {
          TZuCliSiTefArquivo resp;
          resp.SetText(Texto({{"000-000", header}, {"001-000", id}, {"009-000", "0"}, {"030-000", "Feito"},
                              {"999-999", "0"}}));
          resp.GravarArquivo(gp.ArqResp(), false);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The guard stops and joins the thread on every way out of the test, so the thread never
  // outlives the locals it captures.
  struct Parar {
    std::atomic<bool>& p;
    std::thread& t;
    ~Parar() {
      p = true;
      t.join();
    }
  } guarda{parar, gerente};

  tef.Inicializar(gpHiperTef);
  EXPECT_TRUE(tef.ADM());
  EXPECT_EQ(mensagens, std::vector<std::string>{"opmOK|Feito"});
  EXPECT_EQ(gp.Resp().Header(), "");  // finished and cleared
}

}  // namespace
