/*
 * Runs the session start and finish, initialise and pinpad status routes against the CliSiTef
 * simulator from SimulatorFixture, and checks the exact reply strings, the logged lines, the
 * session list and the simulator's journal. Each test signs claims based on DefaultClaims into a
 * token and routes a start message. It then inspects what the data module kept: sale and company
 * ids, callback URL, engine settings, and files such as CONFITLS.INI. The count of
 * ConfiguraIntSiTefInterativoEx journal lines shows whether a start configured CliSiTef again.
 * WriteScenario changes what the simulator answers on later configurations.
 */
#include <gtest/gtest.h>

#include <regex>

#include "SimulatorFixture.h"
#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "platform/IniFile.h"
#include "tefcomponent/ZuCliSiTef.h"

namespace {

namespace fs = std::filesystem;
using Replies = std::vector<std::string>;
using ordered = nlohmann::ordered_json;

// Adds reply-reading helpers on top of the fixture's Route, Start and token helpers.
class SessionRouteTest : public SimulatorFixture {
 protected:
  // The reply's members as (name, value) pairs in the order they were written.
  static std::vector<std::pair<std::string, ordered>> Members(const std::string& text) {
    // Parsing with ordered_json keeps members in the order the reply wrote them, which the first
    // test checks; plain json would sort them by name.
    std::vector<std::pair<std::string, ordered>> out;
    const ordered parsed = ordered::parse(text);
    for (auto& [k, v] : parsed.items()) out.emplace_back(k, v);
    return out;
  }
  // Looks only at the last reply, because progress notices can come before it; an empty reply list
  // counts as not created.
  static bool IsCreated(const Replies& r) {
    return !r.empty() && ordered::parse(r.back()).value("status", "") == "created";
  }
  // The session id is taken from the final reply, the one that carries status "created".
  std::string SessionOf(const Replies& r) { return ordered::parse(r.back())["session_uuid"]; }
  // The default type "session" is the accepted one; other values exercise the type check. Returns
  // "" when the route sent nothing.
  std::string Finish(const std::string& id, const std::string& type = "session") {
    const auto r = Route(ordered{{"route", "/session/finish"}, {"type", type}, {"session_uuid", id}}.dump());
    return r.empty() ? "" : r.back();
  }
  // The TLS start writes this file into the dll folder of the program folder, beside the simulator
  // library.
  fs::path ConfTls() const { return folder / "dll" / "CONFITLS.INI"; }
};

TEST_F(SessionRouteTest, ValidStartRepliesWithEveryMemberInOrder) {
  // 10:00 local at UTC-3 is 13:00Z, so the expiration of 13:30Z means a session lasts thirty
  // minutes from its start.
  now = EncodeDateTime(2025, 1, 31, 10, 0, 0, 0);  // local, UTC-3
  const Replies r = Start(DefaultClaims());
  // A first start sends two notices around the CliSiTef initialisation, then the session reply.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], Notice("Inicializando TEF..."));
  EXPECT_EQ(r[1], Notice(""));
  const auto m = Members(r[2]);
  std::vector<std::string> names;
  for (const auto& [k, v] : m) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"type", "status", "message", "expiration", "session_uuid", "store_code",
                                             "terminal_number"}));
  EXPECT_EQ(m[0].second, "session");
  EXPECT_EQ(m[1].second, "created");
  EXPECT_EQ(m[2].second, "Sessão criada com sucesso.");
  EXPECT_EQ(m[3].second, "2025-01-31T13:30:00.000Z");
  // The session id is 36 upper-case hex digits and hyphens.
  EXPECT_TRUE(std::regex_match(m[4].second.get<std::string>(), std::regex("[0-9A-F-]{36}")));
  EXPECT_EQ(m[5].second, "00000000");
  // The terminal number is "AG", then the sectional code in four digits, then the pdv number in
  // two: secctional_code 15 gives "0015", and pdv_number 3 from the fixture gives "03".
  EXPECT_EQ(m[6].second, "AG001503");

  EXPECT_EQ(dm->SessionList().Count(), 1u);
  EXPECT_EQ(dm->fVenda_Id, 42);
  EXPECT_EQ(dm->fEmpresa_Id, 7);
  EXPECT_EQ(dm->fCallbackURL, "https://127.0.0.1:8443/");
  EXPECT_TRUE(Logged("Inicializando CliSiTef..."));
  EXPECT_TRUE(Logged("CliSiTef inicializado."));
  const auto& engine = dm->TEFCliSiTef();
  EXPECT_TRUE(engine.Inicializado());
  EXPECT_TRUE(engine.ModoServico());
  EXPECT_TRUE(dm->Component().ModoServico);
  // PathDLL ends in a slash because the fixture passes the folder with a trailing "/".
  EXPECT_EQ(engine.PathDLL, (folder / "dll").string() + "/");
  EXPECT_EQ(engine.Operador, "operador");
  // This restriction is the default; QrCodeOnPinpadLeavesTheRestrictionsAlone shows it empty once
  // qrcode_on_pinpad is set.
  EXPECT_EQ(engine.Restricoes, "{DevolveStringQRCode=1}");
  const auto configured = Journal("ConfiguraIntSiTefInterativoEx");
  ASSERT_FALSE(configured.empty());
  EXPECT_EQ(configured.back()["NumeroTerminal"], "AG001503");
  // ParamAdic is the additional parameters inside brackets followed by the fixed rate part, so
  // empty parameters give "[]".
  EXPECT_EQ(configured.back()["ParamAdic"], "[];{ValorIncluiTaxa=0;};");
}

// Sectional 123456 is cut to "1234" and pdv 123 is cut to "12", which gives AG123412.
TEST_F(SessionRouteTest, TerminalNumberPartsAreCutToTheirWidths) {
  ini->WriteInteger("sitef", "pdv_number", 123);
  auto claims = DefaultClaims();
  claims["secctional_code"] = 123456;
  const Replies r = Start(claims);
  ASSERT_TRUE(IsCreated(r));
  EXPECT_EQ(ordered::parse(r.back())["terminal_number"], "AG123412");
}

TEST_F(SessionRouteTest, SecondIdenticalStartDoesNotInitialiseAgain) {
  ASSERT_TRUE(IsCreated(Start(DefaultClaims())));
  const size_t configured = Journal("ConfiguraIntSiTefInterativoEx").size();
  ASSERT_GE(configured, 1u);
  log.clear();
  const Replies second = Start(DefaultClaims());
  // An unchanged start skips initialisation, so only the session reply comes back, and the session
  // list still grows.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(IsCreated(second));
  EXPECT_EQ(Journal("ConfiguraIntSiTefInterativoEx").size(), configured);
  EXPECT_FALSE(Logged("Inicializando CliSiTef..."));
  EXPECT_EQ(dm->SessionList().Count(), 2u);

  // Each of the three connection values alone counts as a change.
  for (const auto& [claim, value] : std::vector<std::pair<std::string, ordered>>{
           {"ip_address", "127.0.0.2"}, {"store_code", "00000001"}, {"secctional_code", "16"}}) {
    // Each claim is changed alone from the defaults, so the new configuration can only be caused
    // by that one value.
    SCOPED_TRACE(claim);
    auto claims = DefaultClaims();
    claims[claim] = value;
    const size_t before = Journal("ConfiguraIntSiTefInterativoEx").size();
    const Replies r = Start(claims);
    ASSERT_TRUE(IsCreated(r));
    EXPECT_EQ(r.front(), Notice("Inicializando TEF..."));
    EXPECT_GT(Journal("ConfiguraIntSiTefInterativoEx").size(), before);
  }
}

TEST_F(SessionRouteTest, AdditionalParametersAreSplitIntoLines) {
  auto claims = DefaultClaims();
  // CRLF, a lone LF and a trailing lone CR all end a line, and no empty line is left after "C=3".
  claims["additional_parameters"] = "A=1\r\nB=2\nC=3\r";
  ASSERT_TRUE(IsCreated(Start(claims)));
  EXPECT_EQ(dm->TEFCliSiTef().ParametrosAdicionais, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  EXPECT_EQ(Journal("ConfiguraIntSiTefInterativoEx").back()["ParamAdic"], "[A=1;B=2;C=3];{ValorIncluiTaxa=0;};");
}

TEST_F(SessionRouteTest, QrCodeOnPinpadLeavesTheRestrictionsAlone) {
  // With the QR code shown on the pinpad, the DevolveStringQRCode restriction is not sent.
  ini->WriteBool("Sitef", "qrcode_on_pinpad", true);
  ASSERT_TRUE(IsCreated(Start(DefaultClaims())));
  EXPECT_EQ(dm->TEFCliSiTef().Restricoes, "");
}

TEST_F(SessionRouteTest, TlsConnectionWritesConfTlsAndRenamesTheControlFolderOnANewToken) {
  ini->WriteString("sitef", "tls_gateway_host", "tls.gateway.example");
  const fs::path control = folder / "control" / "NaoExcluirControleCliSiTef";
  ini->WriteString("sitef", "clisitef_control_dir", control.string());
  fs::create_directories(control);
  // The clock is fixed, so the renamed control folder gets a known suffix in day, month, year,
  // hour, minute, second order: 03022025040506.
  now = EncodeDateTime(2025, 2, 3, 4, 5, 6, 0);

  ASSERT_TRUE(IsCreated(Start(TlsClaims("AAAA-BBBB-CCCC-DDDD"))));
  IniFile conf(ConfTls().string());
  EXPECT_EQ(conf.ReadString("ConfiguracaoTLS", "TokenRegistro", ""), "AAAA-BBBB-CCCC-DDDD");
  EXPECT_EQ(conf.ReadString("ConfiguracaoTLS", "TipoComunicacaoExterna", ""), "TLSGWP");
  EXPECT_EQ(conf.ReadString("ConfiguracaoTLS", "URLTLS", ""), "tls.gateway.example");
  // The CNPJs from the claims lose their dots, slash and hyphen: "12.345.678/0001-90" becomes
  // "12345678000190".
  EXPECT_EQ(dm->Component().CNPJLoja, "12345678000190");
  EXPECT_EQ(dm->Component().CNPJZeVede, "98765432000110");
  EXPECT_TRUE(dm->FTLSConnection);
  // A TLS start appends a ParmsClient block with the store CNPJ as 1 and the TEF CNPJ as 2.
  EXPECT_EQ(Journal("ConfiguraIntSiTefInterativoEx").back()["ParamAdic"],
            "[];{ValorIncluiTaxa=0;};[ParmsClient=1=12345678000190;2=98765432000110];");
  const std::string renamed = control.string() + "-03022025040506";
  EXPECT_TRUE(fs::is_directory(renamed));
  EXPECT_FALSE(fs::exists(control));
  // The log shows only the first four characters of each token followed by an ellipsis, and an
  // absent earlier token as "".
  EXPECT_TRUE(Logged("Alterou Token de Registro SiTef de \"\" para \"AAAA\u2026\""));
  EXPECT_TRUE(Logged("Pasta de controle do SiTef renomeada para: " + renamed));

  // The same token again: nothing renamed, nothing initialised again.
  fs::create_directories(control);
  log.clear();
  const Replies same = Start(TlsClaims("AAAA-BBBB-CCCC-DDDD"));
  // One reply means no initialisation notices, so nothing was configured again.
  ASSERT_EQ(same.size(), 1u);
  EXPECT_TRUE(fs::is_directory(control));

  // Only the token changes: renamed and initialised again; the log never holds a whole token.
  now += 1.0 / 86400;
  const size_t before = Journal("ConfiguraIntSiTefInterativoEx").size();
  const Replies changed = Start(TlsClaims("ZZZZ-YYYY-XXXX-WWWW"));
  ASSERT_TRUE(IsCreated(changed));
  EXPECT_EQ(changed.front(), Notice("Inicializando TEF..."));
  EXPECT_GT(Journal("ConfiguraIntSiTefInterativoEx").size(), before);
  EXPECT_TRUE(fs::is_directory(control.string() + "-03022025040507"));
  EXPECT_TRUE(Logged("Alterou Token de Registro SiTef de \"AAAA\u2026\" para \"ZZZZ\u2026\""));
  for (const auto& line : log) {
    EXPECT_EQ(line.find("AAAA-BBBB"), std::string::npos) << line;
    EXPECT_EQ(line.find("ZZZZ-YYYY"), std::string::npos) << line;
  }

  // "tls" in lower case is a direct connection: the file goes, the company numbers too.
  auto lower = TlsClaims("ZZZZ-YYYY-XXXX-WWWW");
  // connection_type is compared case-sensitively, so "tls" is not the gateway mode. The start
  // deletes CONFITLS.INI and clears both CNPJs.
  lower["connection_type"] = "tls";
  ASSERT_TRUE(IsCreated(Start(lower)));
  EXPECT_FALSE(fs::exists(ConfTls()));
  EXPECT_FALSE(dm->FTLSConnection);
  EXPECT_EQ(dm->Component().CNPJLoja, "");
  EXPECT_EQ(dm->Component().CNPJZeVede, "");
}

// A missing gateway host stops the start before CONFITLS.INI is written, and no session is
// registered.
TEST_F(SessionRouteTest, TlsWithoutGatewayHostFailsClearly) {
  const Replies r = Start(TlsClaims("AAAA-BBBB"));
  const std::string text = "Host do gateway TLS do SiTef não configurado (sitef/tls_gateway_host).";
  EXPECT_EQ(r, Replies{Error(text)});
  EXPECT_TRUE(Logged("Erro ao iniciar sessão: " + text));
  EXPECT_FALSE(fs::exists(ConfTls()));
  EXPECT_EQ(dm->SessionList().Count(), 0u);
}

// The logged flag separates failures written to the log with the start-error prefix from those
// only sent back as an error reply.
TEST_F(SessionRouteTest, FailuresAfterTheTokenRegisterNoSession) {
  struct Case {
    std::string name;
    std::function<void(ordered&)> change;
    std::string error;
    bool logged;
  };
  const Case cases[] = {
      {"secctional_code missing", [](ordered& c) { c.erase("secctional_code"); },
       "Campo secctional_code nao encontrado.", true},
      {"ip_address missing", [](ordered& c) { c.erase("ip_address"); }, "Campo ip_address nao encontrado.", true},
      {"operator missing", [](ordered& c) { c.erase("operator"); }, "Campo operator nao encontrado.", true},
      {"callback_url missing", [](ordered& c) { c.erase("callback_url"); }, "Campo callback_url nao encontrado.",
       true},
      {"sale_id not an integer", [](ordered& c) { c["sale_id"] = "12a"; }, "'12a' is not a valid integer value",
       true},
      {"company_id with letters", [](ordered& c) { c["company_id"] = "7x"; }, "'7x' is not a valid integer value",
       true},
      {"sale_id too large", [](ordered& c) { c["sale_id"] = "2147483648"; },
       "'2147483648' is not a valid integer value", true},
      {"sale_id 0", [](ordered& c) { c["sale_id"] = 0; }, "ID de venda não informado.", false},
      {"sale_id negative", [](ordered& c) { c["sale_id"] = "-3"; }, "ID de venda não informado.", false},
      {"callback_url blank", [](ordered& c) { c["callback_url"] = "  "; }, "URL de callback não informada.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto claims = DefaultClaims();
    c.change(claims);
    const Replies r = Start(claims);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), Error(c.error));
    // Comparing with the flag also checks that the unlogged cases really leave no such line.
    EXPECT_EQ(Logged("Erro ao iniciar sessão: " + c.error), c.logged);
    EXPECT_EQ(dm->SessionList().Count(), 0u);
  }
}

// The sale id is checked only after CliSiTef is initialised, so both notices come first and the
// engine stays initialised.
TEST_F(SessionRouteTest, SaleIdZeroIsReportedAfterInitialisation) {
  auto claims = DefaultClaims();
  claims["sale_id"] = 0;
  const Replies r = Start(claims);
  EXPECT_EQ(r, (Replies{Notice("Inicializando TEF..."), Notice(""), Error("ID de venda não informado.")}));
  EXPECT_TRUE(dm->TEFCliSiTef().Inicializado());
  EXPECT_EQ(dm->TEFCliSiTef().EnderecoIP, "127.0.0.1");
}

// A refused configuration leaves the engine uninitialised, so the next start configures again and
// reads the new scenario.
TEST_F(SessionRouteTest, ConfigurationRefusedByCliSiTef) {
  WriteScenario(R"({"configure_result":1})");
  const Replies r = Start(DefaultClaims());
  EXPECT_EQ(r, Replies{Error("Erro ao conectar com servidor TEF")});
  EXPECT_TRUE(Logged("Erro ao iniciar sessão: Erro ao conectar com servidor TEF"));
  EXPECT_EQ(dm->SessionList().Count(), 0u);
  EXPECT_FALSE(dm->TEFCliSiTef().Inicializado());

  // Once CliSiTef accepts, the same start succeeds.
  WriteScenario(R"({"configure_result":0})");
  EXPECT_TRUE(IsCreated(Start(DefaultClaims())));
}

TEST_F(SessionRouteTest, TokenTableThroughTheRoute) {
  // The tokens below are stamped with the real time; exp and nbf are checked against the wall clock.
  now = Now();
  const std::string good = Token(DefaultClaims());
  // The good token is split at its first and last dots so its header, payload and signature can be
  // recombined into altered tokens.
  const auto dot1 = good.find('.'), dot2 = good.rfind('.');
  const std::string header = good.substr(0, dot1), payload = good.substr(dot1 + 1, dot2 - dot1 - 1);
  const auto py = RunPython(std::string(R"(
import jwt, time
k = ")") + kKey + R"("
c = {"secctional_code": "15", "ip_address": "127.0.0.1", "store_code": "00000000",
     "additional_parameters": "", "operator": "operador", "sale_id": 42, "company_id": 7,
     "callback_url": "https://127.0.0.1:8443/"}
print(jwt.encode(c, k, algorithm="HS256"))
print(jwt.encode(c, k, algorithm="HS384"))
print(jwt.encode(c, k, algorithm="HS512"))
print(jwt.encode(c, "another-key-of-the-same-length-0123456", algorithm="HS256"))
print(jwt.encode(dict(c, exp=int(time.time()) - 3600), k, algorithm="HS256"))
print(jwt.encode(dict(c, nbf=int(time.time()) + 3600), k, algorithm="HS256"))
print(jwt.encode(c, None, algorithm="none"))
print(jwt.encode(dict(c, exp=int(time.time()) + 3600), k, algorithm="HS256"))
)");
  // One token per print line, in the order of the Python script.
  ASSERT_EQ(py.size(), 8u);
  const std::string created = "created";
  const std::string unauthorized = Error("Acesso não autorizado.");
  const std::string invalid = Error("Dados de sessão inválidos.");
  struct Case {
    std::string name, token, last;
  };
  // Signature failures, expired or not-yet-valid tokens and the none algorithm give an
  // unauthorized reply. Payloads that do not decode to a JSON object give invalid session data.
  // Wrong part counts pass the JWT parser's own error text through unchanged.
  const Case cases[] = {
      {"PyJWT HS256", py[0], created},
      {"PyJWT HS384", py[1], created},
      {"PyJWT HS512", py[2], created},
      {"PyJWT wrong key", py[3], unauthorized},
      {"PyJWT expired", py[4], unauthorized},
      {"PyJWT not yet valid", py[5], unauthorized},
      {"PyJWT alg none", py[6], unauthorized},
      {"PyJWT with a future exp", py[7], created},
      {"by hand HS384", Token(DefaultClaims(), kKey, "HS384"), created},
      {"alg none, stripped signature", Base64UrlEncode(R"({"alg":"none"})") + "." + payload + ".", unauthorized},
      {"alg None", Base64UrlEncode(R"({"alg":"None"})") + "." + payload + ".", unauthorized},
      {"stripped signature", header + "." + payload + ".", unauthorized},
      {"algorithm swapped in the header", Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                                              good.substr(dot1 + 1), unauthorized},
      {"tampered payload", header + "." + Base64UrlEncode(R"({"sale_id":999})") + good.substr(dot2), unauthorized},
      {"bad base64url", header + ".*+/." + good.substr(dot2 + 1), invalid},
      {"payload not JSON", JwtSignCompact("HS256", kKey, R"({"alg":"HS256","typ":"JWT"})", "not json"), invalid},
      {"payload a JSON array", JwtSignCompact("HS256", kKey, R"({"alg":"HS256","typ":"JWT"})", "[1]"), invalid},
      {"two parts", header + "." + payload, Error("Malformed Compact Serialization")},
      {"four parts", good + ".x", Error("Malformed Compact Serialization")},
      {"five parts", good + ".x.y",
       Error("Compact Serialization appears to be a JWE Token wich is not (yet) supported")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.token);
    const Replies r = Route(StartMessage(c.token));
    ASSERT_FALSE(r.empty());
    // Accepted tokens are checked only for status "created"; every refused one must produce
    // exactly one reply, the expected error.
    if (c.last == created) {
      EXPECT_TRUE(IsCreated(r)) << r.back();
    } else {
      EXPECT_EQ(r, Replies{c.last});
    }
  }
}

TEST_F(SessionRouteTest, EnvelopeFailures) {
  // A wrong type, a missing type and a missing token are each refused with a single error before
  // any token is read.
  EXPECT_EQ(Route(R"({"route":"/session/start","type":"sessions","token":"a.b.c"})"),
            Replies{Error("Configuração de entrada inválida: type diferente de \"session\".")});
  EXPECT_EQ(Route(R"({"route":"/session/start","token":"a.b.c"})"), Replies{Error("Campo type nao encontrado.")});
  EXPECT_EQ(Route(R"({"route":"/session/start","type":"session"})"), Replies{Error("Campo token nao encontrado.")});
}

TEST_F(SessionRouteTest, MissingOrShortKeyRefusesEveryStart) {
  // Both a missing key and a 31-character key are refused, while the fixture's 36-character kKey
  // is accepted.
  for (const std::string& key : {std::string(), std::string(31, 'k')}) {
    SCOPED_TRACE("key of " + std::to_string(key.size()) + " characters");
    if (key.empty()) ini->DeleteKey("security", "jwt_secret");
    else ini->WriteString("security", "jwt_secret", key);
    Recreate();
    // Recreate clears the log, so this single line comes from building the module with the bad
    // key.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("security/jwt_secret"), std::string::npos);
    auto claims = DefaultClaims();
    // The token is signed with the configured key itself, so the refusal comes from the key
    // setting and not from a signature mismatch.
    EXPECT_EQ(Route(StartMessage(Token(claims, key.empty() ? "" : key))), Replies{Error("Acesso não autorizado.")});
    EXPECT_EQ(dm->SessionList().Count(), 0u);
  }
}

TEST_F(SessionRouteTest, FinishRepliesThenForgetsTheSession) {
  const std::string id = SessionOf(Start(DefaultClaims()));
  // A wrong type is refused and the session survives. Finishing removes it, and a second finish
  // finds no session. The engine and the sale id are left as they were.
  EXPECT_EQ(Finish(id, "finish"), Error("Campo type diferente de session."));
  EXPECT_EQ(dm->SessionList().Count(), 1u);
  EXPECT_EQ(Finish(id), R"({"type":"session","status":"finished","message":"Sess\u00E3o finalizada com sucesso."})");
  EXPECT_EQ(dm->SessionList().Count(), 0u);
  EXPECT_EQ(Finish(id), Error("Sessão inválida."));
  EXPECT_TRUE(dm->TEFCliSiTef().Inicializado());
  EXPECT_EQ(dm->fVenda_Id, 42);
}

TEST_F(SessionRouteTest, InitializeRoute) {
  const std::string id = SessionOf(Start(DefaultClaims()));
  const std::string request = ordered{{"route", "/initialize"}, {"type", "initialize"}, {"session_uuid", id}}.dump();
  const size_t configured = Journal("ConfiguraIntSiTefInterativoEx").size();
  // On an already initialised engine, initialise replies with success without configuring again.
  EXPECT_EQ(Route(request), Replies{R"({"type":"initialize","message":"Inicializado com sucesso."})"});
  EXPECT_EQ(Journal("ConfiguraIntSiTefInterativoEx").size(), configured);

  // Not initialised and refused by CliSiTef.
  dm->Component().DesInicializar(gpNenhum);
  WriteScenario(R"({"configure_result":1})");
  EXPECT_EQ(Route(request), Replies{Error("Erro ao conectar com servidor TEF: Erro ao conectar com servidor TEF")});
  WriteScenario(R"({"configure_result":0})");
  EXPECT_EQ(Route(request), Replies{R"({"type":"initialize","message":"Inicializado com sucesso."})"});
}

TEST_F(SessionRouteTest, PinpadStatusMapsTheThreeStates) {
  struct Case {
    int pinpad;
    std::string status, message;
  };
  // 7 is none of the three known states and gives an empty status and an empty message.
  const Case cases[] = {{1, "connected", "PinPad conectado"},
                        {0, "disconnected", "Nenhum PinPad conectado"},
                        {-1, "error", "Erro na dll ou arquivo de configuração do PinPad"},
                        {7, "", ""}};
  int store = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinpad);
    WriteScenario(R"({"pinpad":)" + std::to_string(c.pinpad) + "}");
    auto claims = DefaultClaims();
    claims["store_code"] = "0000000" + std::to_string(++store);  // configures again, so the scenario is read
    const std::string id = SessionOf(Start(claims));
    const Replies r = Route(ordered{{"route", "/pinpad/status"}, {"type", "status"}, {"session_uuid", id}}.dump());
    // The expected reply is built with JsonValue so its escaping matches the module's writer.
    const std::string expected =
        JsonValue::Object().Add("type", "status").Add("status", c.status).Add("message", c.message).Dump();
    EXPECT_EQ(r, Replies{expected});
    // Each status check must clear the processing flag it set, or the next request would be
    // dropped.
    EXPECT_FALSE(dm->fProcessando);
  }
}

// While fProcessando is set, a status request gets no reply and causes no pinpad check. Once the
// flag is cleared, the type must be "status".
TEST_F(SessionRouteTest, PinpadStatusDropsTheRequestWhileProcessingAndChecksItsType) {
  const std::string id = SessionOf(Start(DefaultClaims()));
  const size_t checks = Journal("VerificaPresencaPinPad").size();
  dm->fProcessando = true;
  EXPECT_EQ(Route(ordered{{"route", "/pinpad/status"}, {"type", "status"}, {"session_uuid", id}}.dump()), Replies{});
  EXPECT_EQ(Journal("VerificaPresencaPinPad").size(), checks);
  dm->fProcessando = false;
  EXPECT_EQ(Route(ordered{{"route", "/pinpad/status"}, {"type", "pinpad"}, {"session_uuid", id}}.dump()),
            Replies{Error("Campo type diferente de pinpad.")});
}

}  // namespace
