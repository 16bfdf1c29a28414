/*
 * Tests how the CliSiTef engine binds and configures the simulator library. The cases cover the
 * library path built from a folder, load errors that name the export that failed, and the
 * parameter text and fields sent to ConfiguraIntSiTefInterativoEx. They also check which
 * configuration results leave the engine initialised and which raise their texts, plus repeat and
 * renewed initialisation. Further cases cover the pinpad presence texts, the pending-transaction
 * count, the secure card read and calls made before the library is bound. Loops call
 * DesInicializar before each Iniciar, because a second Iniciar on an initialised engine does
 * nothing and the simulator only reads its scenario again when configured.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "DriverFixture.h"
#include "platform/DynamicLibrary.h"
#include "tefcomponent/ZuCliSiTefErros.h"

namespace {

// Blanks around the folder are trimmed and a slash is added only when one is missing. A blank
// folder leaves just the file name, so the system loader's search decides where the library comes
// from.
TEST(CaminhoBibliotecaTest, FolderWithOrWithoutSlashAndBlankFolder) {
  struct Caso {
    std::string pasta, caminho;
  } casos[] = {
      {"/opt/tef/dll", "/opt/tef/dll/libclisitef.so"},
      {"/opt/tef/dll/", "/opt/tef/dll/libclisitef.so"},
      {"  /opt/tef/dll  ", "/opt/tef/dll/libclisitef.so"},
      {"", "libclisitef.so"},
      {"   ", "libclisitef.so"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE("[" + c.pasta + "]");
    EXPECT_EQ(TZuCliSiTefCliSiTef::CaminhoBiblioteca(c.pasta), c.caminho);
  }
}

// The no-pinpad build exports EscreveMensagemPermanentePinPad but not VerificaPresencaPinPad. A
// missing export gives a null address instead of an exception. After the move, the moved-from
// object returns null even for an export the library has.
TEST(DynamicLibraryTest, MissingFileAndMissingExport) {
  EXPECT_THROW(DynamicLibrary("/nonexistent/libnothing.so"), DynamicLibraryError);
  DynamicLibrary lib(CLISITEF_SIM_NOPINPAD_LIBRARY);
  EXPECT_NE(lib.Address("EscreveMensagemPermanentePinPad"), nullptr);
  EXPECT_EQ(lib.Address("VerificaPresencaPinPad"), nullptr);
  DynamicLibrary movida = std::move(lib);
  EXPECT_NE(movida.Address("LeTrilha3"), nullptr);
  EXPECT_EQ(lib.Address("LeTrilha3"), nullptr);
}

// Returns the text of any std::exception thrown by f, or "(no error)" so that a missing throw
// shows up as an EXPECT_EQ mismatch.
std::string Mensagem(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// An empty folder has no library. The error names ConfiguraIntSiTefInterativoEx and the bare file
// name, and the engine stays uninitialised.
TEST_F(DriverTest, MissingLibraryNamesTheFirstExport) {
  engine.PathDLL = dir.File("empty");
  EXPECT_EQ(Mensagem([&] { Iniciar(); }),
            "Erro ao carregar a função:ConfiguraIntSiTefInterativoEx de: libclisitef.so");
  EXPECT_FALSE(engine.Inicializado());
}

// Binding stops at the missing VerificaPresencaPinPad before any configuration call is made.
// Exports bound before that point can still be called, while the pinpad check itself fails with
// the generic start error.
TEST_F(DriverTest, LibraryWithoutPinpadCheckFailsInitialisationWithThatName) {
  InstalarBiblioteca(CLISITEF_SIM_NOPINPAD_LIBRARY);
  EXPECT_EQ(Mensagem([&] { Iniciar(); }),
            "Erro ao carregar a função:VerificaPresencaPinPad de: libclisitef.so");
  EXPECT_FALSE(engine.Inicializado());
  EXPECT_TRUE(Chamadas("ConfiguraIntSiTefInterativoEx").empty());
  // The exports bound before the failure stay bound.
  EXPECT_EQ(engine.DefineMensagemPermanentePinPad("OLA"), 0);
  EXPECT_EQ(Chamadas("EscreveMensagemPermanentePinPad").size(), 1u);
  EXPECT_EQ(Mensagem([&] { engine.VerificarPresencaPinPad(); }), "Erro ao iniciar \"TEF\"");
}

// Expected text traced from the cases: lines are trimmed, empty ones dropped, and the rest joined
// with ';' inside brackets, followed by the fixed tax block. The ParmsClient block appears only
// when neither CNPJ string is empty before trimming, and its values are trimmed, so "   " and " 55
// " give "1=;2=55".
TEST_F(DriverTest, ParameterText) {
  struct Caso {
    std::vector<std::string> linhas;
    std::string cnpjLoja, cnpjZeVede, texto;
  } casos[] = {
      {{"A=1", "B=2"}, "11222333000144", "55666777000188",
       "[A=1;B=2];{ValorIncluiTaxa=0;};[ParmsClient=1=11222333000144;2=55666777000188];"},
      {{}, "", "55666777000188", "[];{ValorIncluiTaxa=0;};"},
      {{}, "11222333000144", "", "[];{ValorIncluiTaxa=0;};"},
      {{" PinPadMensagem=X ", ""}, "   ", " 55 ", "[PinPadMensagem=X];{ValorIncluiTaxa=0;};[ParmsClient=1=;2=55];"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    engine.DesInicializar();
    engine.ParametrosAdicionais = c.linhas;
    tef.CNPJLoja = c.cnpjLoja;
    tef.CNPJZeVede = c.cnpjZeVede;
    Iniciar();
    auto configura = Chamadas("ConfiguraIntSiTefInterativoEx");
    ASSERT_FALSE(configura.empty());
    EXPECT_EQ(configura.back()["ParamAdic"], c.texto);
    EXPECT_EQ(configura.back()["EnderecoIP"], "127.0.0.1");
    EXPECT_EQ(configura.back()["CodigoLoja"], "00000000");
    EXPECT_EQ(configura.back()["NumeroTerminal"], "SE000001");
    EXPECT_EQ(configura.back()["Reservado"], 0);
    EXPECT_NE(Log().find("*** ConfiguraIntSiTefInterativoEx. EnderecoIP: 127.0.0.1 CodigoLoja: 00000000 "
                         "NumeroTerminal: SE000001 Resultado: 0 ParametrosAdicionais: " + c.texto),
              std::string::npos);
  }
}

// Each of these configuration results leaves the engine initialised, and the log records the
// initialisation.
TEST_F(DriverTest, ResultCodesThatInitialise) {
  for (int resultado : {0, 4, 5, 9, -1, 14}) {
    SCOPED_TRACE(resultado);
    engine.DesInicializar();
    Cenario({{"configure_result", resultado}});
    Iniciar();
    EXPECT_TRUE(engine.Inicializado());
  }
  EXPECT_NE(Log().find("CliSiTef Inicializado CliSiTEF"), std::string::npos);
}

// Each failing result raises EZuCliSiTefErro with its text and leaves the library loaded but
// uninitialised. Both modes are checked, and only desktop mode also shows the text through
// OnExibeMsg as opmOK.
TEST_F(DriverTest, ResultCodesThatFailRaiseTheirTexts) {
  struct Caso {
    int resultado;
    std::string texto;
  } casos[] = {
      {1, "Endereço IP inválido ou não resolvido"},
      {2, "Código da loja inválido"},
      {3, "Código de terminal inválido"},
      {6, "Erro na inicialização do TCP/IP"},
      {7, "Falta de memória"},
      {8, "Não encontrou a dll do \"TEF\" ou ela está com problemas"},
      {10, "O PinPad não está devidamente configurado no arquivo CliSiTef.ini"},
      {11, "Dados inválidos passados pela automação."},
      {12, "Modo seguro não ativo (possível falta de configuração no servidor SiTef do arquivo .cha)."},
      {13, "Caminho da DLL inválido (o caminho completo das bibliotecas está muito grande)."},
  };
  for (bool modoServico : {true, false}) {
    engine.SetModoServico(modoServico);
    for (const auto& c : casos) {
      SCOPED_TRACE(std::to_string(c.resultado) + (modoServico ? " service" : " desktop"));
      Mensagens.clear();
      Cenario({{"configure_result", c.resultado}});
      try {
        Iniciar();
        ADD_FAILURE() << "no error";
      } catch (const EZuCliSiTefErro& e) {
        EXPECT_EQ(std::string(e.what()), c.texto);
      }
      EXPECT_FALSE(engine.Inicializado());
      EXPECT_TRUE(engine.Carregada());
      // Outside service mode the operator is told first, through the component.
      const std::vector<MensagemExibida> esperadas =
          modoServico ? std::vector<MensagemExibida>{} : std::vector<MensagemExibida>{{opmOK, c.texto}};
      EXPECT_EQ(Mensagens, esperadas);
    }
  }
}

// The second Iniciar neither calls the library again nor adds anything to the log.
TEST_F(DriverTest, SecondInicializarDoesNothing) {
  Iniciar();
  const std::string log = Log();
  Iniciar();
  EXPECT_EQ(Chamadas("ConfiguraIntSiTefInterativoEx").size(), 1u);
  EXPECT_EQ(Log(), log);
}

// DesInicializar also unloads the library (Carregada is false), so the next Iniciar loads it again
// and configures it with the changed CodigoLoja.
TEST_F(DriverTest, ReinitialisationConfiguresAgainWithNewSettings) {
  Iniciar();
  engine.DesInicializar();
  EXPECT_FALSE(engine.Inicializado());
  EXPECT_FALSE(engine.Carregada());
  engine.CodigoLoja = "12345678";
  Iniciar();
  auto configura = Chamadas("ConfiguraIntSiTefInterativoEx");
  ASSERT_EQ(configura.size(), 2u);
  EXPECT_EQ(configura[1]["CodigoLoja"], "12345678");
}

// The component starts on another GP, which checks that Inicializar(gpCliSiTef) switches both
// accessors to this engine. Registering again returns the same engine object, not a new one.
TEST_F(DriverTest, ComponentInitialisationSelectsAndInitialisesTheEngine) {
  tef.SetGPAtual(gpTefDial);
  tef.Inicializar(gpCliSiTef);
  EXPECT_EQ(tef.TEF(), &engine);
  EXPECT_EQ(tef.TEFCliSiTef(), &engine);
  EXPECT_TRUE(tef.Inicializado(gpCliSiTef));
  EXPECT_EQ(&RegisterCliSiTefEngine(tef), &engine);
}

// Before Iniciar, the check fails with the start error. Each case reinitialises so the simulator
// reads the new pinpad value, and a value other than 1, 0 or -1 (here 7) gives an empty text.
TEST_F(DriverTest, PinpadPresenceTexts) {
  struct Caso {
    int pinpad;
    std::string texto;
  } casos[] = {
      {1, "PINPAD conectado com sucesso..."},
      {0, "Nenhum PINPAD conectado..."},
      {-1, "Erro na DLL ou arquivo .INI do PINPAD"},
      {7, ""},
  };
  EXPECT_EQ(Mensagem([&] { engine.VerificarPresencaPinPad(); }), "Erro ao iniciar \"TEF\"");
  Iniciar();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.pinpad);
    Cenario({{"pinpad", c.pinpad}});
    engine.DesInicializar();
    Iniciar();
    EXPECT_EQ(engine.VerificarPresencaPinPad(), c.texto);
  }
}

// The date is sent as yyyymmdd, so 1 December 2026 becomes "20261201". An empty document is sent
// as null, not as an empty string, and the count comes straight from the library.
TEST_F(DriverTest, PendingCountPassesDateAndNullForAnEmptyDocument) {
  Cenario({{"pending_count", 3}});
  Iniciar();
  EXPECT_EQ(engine.ObtemQuantidadeTransacoesPendentes(EncodeDate(2026, 12, 1), ""), 3);
  EXPECT_EQ(engine.ObtemQuantidadeTransacoesPendentes(EncodeDate(2026, 12, 1), "123"), 3);
  auto chamadas = Chamadas("ObtemQuantidadeTransacoesPendentes");
  ASSERT_EQ(chamadas.size(), 2u);
  EXPECT_EQ(chamadas[0]["DataFiscal"], "20261201");
  EXPECT_TRUE(chamadas[0]["CupomFiscal"].is_null());
  EXPECT_EQ(chamadas[1]["CupomFiscal"], "123");
}

// Traced from the expectations: field a is ignored, b loses its trailing blanks, and a non-empty c
// is appended as "\r ( c )". With c empty, only "42" remains. The prompt goes to both operator and
// client and is removed afterwards, and the permanent pinpad message is written once.
TEST_F(DriverTest, SecureCardReadFillsIDAmigo) {
  Cenario({{"card", {{"a", "IGNORADO"}, {"b", "1234567890  "}, {"c", "CARTAO"}}}});
  Iniciar();
  EXPECT_EQ(engine.LerCartaoSeguro(), 0);
  EXPECT_EQ(tef.IDAmigo, "1234567890\r ( CARTAO )");
  auto le = Chamadas("LeCartaoDiretoEx");
  ASSERT_EQ(le.size(), 1u);
  EXPECT_EQ(le[0]["AreaA"], "");
  EXPECT_EQ(le[0]["Valor16"], 0);
  EXPECT_EQ(le[0]["Zero"], 0);
  EXPECT_EQ(Mensagens, (std::vector<MensagemExibida>{{opmExibirMsgOperador, "Passe o cartão"},
                                                      {opmExibirMsgCliente, "Passe o cartão"},
                                                      {opmRemoverMsgOperador, ""},
                                                      {opmRemoverMsgCliente, ""}}));
  auto pinpad = Chamadas("EscreveMensagemPermanentePinPad");
  ASSERT_EQ(pinpad.size(), 1u);
  EXPECT_EQ(pinpad[0]["Mensagem"], "** BOA VIAGEM **");

  Cenario({{"card", {{"b", "42"}, {"c", ""}}}});
  engine.DesInicializar();  // the library reads its scenario again when configured
  Iniciar();
  engine.LerCartaoSeguro();
  EXPECT_EQ(tef.IDAmigo, "42");
}

// SetNumVias(1) is ignored and NumVias stays 2. AtivarGP throws its text, while VerificaAtivo does
// not throw.
TEST_F(DriverTest, NumViasIsAlwaysTwoAndActivationIsRefused) {
  engine.SetNumVias(1);
  EXPECT_EQ(engine.NumVias(), 2);
  EXPECT_EQ(Mensagem([&] { engine.AtivarGP(); }), "CliSiTef não pode ser ativado localmente");
  EXPECT_NO_THROW(engine.VerificaAtivo());
}

// A payment before Iniciar fails with the start error and leaves the engine not waiting for a
// reply.
TEST_F(DriverTest, OperationsBeforeBindingFailCleanly) {
  EXPECT_EQ(Mensagem([&] { engine.CRT(Currency::FromCents(100), "01", "", "", "", "", "", 0); }),
            "Erro ao iniciar \"TEF\"");
  EXPECT_FALSE(engine.AguardandoResposta());
}

}  // namespace
