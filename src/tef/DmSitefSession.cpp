// "/session/start", "/session/finish" and "/initialize": the signed session token configures
// CliSiTef for the store and point of sale it names, and CliSiTef is initialised again only when
// that configuration changed.
#include "tef/DmSitef.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "platform/IniFile.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/Jwt.h"
#include "tef/RequestText.h"
#include "tef/TransactionDates.h"
#include "tefcomponent/ZuCliSiTef.h"
#include "websocket/ClientConnection.h"

namespace fs = std::filesystem;

namespace {

// Claims pass through the ANSI code page on their way to CliSiTef: what it cannot hold is lost
// here already, so comparisons and replies see what the library sees.
std::string ThroughAnsi(const std::string& text) { return Cp1252ToUtf8(Utf8ToCp1252(text)); }

std::string DigitsOnly(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Lines split at CR LF, LF or CR; a final line break does not add an empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A registration token is a credential: the log shows only its first 4 characters.
std::string MaskToken(const std::string& token) { return MaskSecret(token, 4); }

}  // namespace

void TDmSitef::CreateSession(const nlohmann::ordered_json& pConfig, TClientConnection& pIdContext) {
  std::optional<TJwtClaims> claims;
  try {
    if (!pConfig.is_object()) {
      SendClientMessage(BuildErrorMessage("Configuração de entrada inválida."));
      return;
    }
    if (GetJSONField(pConfig, "type") != "session") {
      SendClientMessage(BuildErrorMessage("Configuração de entrada inválida: type diferente de \"session\"."));
      return;
    }
    const std::string token = GetJSONField(pConfig, "token");
    NoticeWallClockJump();
    claims = TJwtVerifier(JwtSecret(), fClock.Wall).Verify(token);
  } catch (const EJwtUndecodable&) {
    throw;  // the router answers "Dados de sessão inválidos."
  } catch (const EJwtUnauthorized& e) {
    Log("Token de sessão recusado: " + e.Reason());
    SendClientMessage(BuildErrorMessage(kJwtUnauthorizedText));
    return;
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(e.what()));
    return;
  }

  // The configuration and the sale fields belong to a transaction another connection may be
  // running right now; its result and callback must keep its own sale.
  TComponentGate::TLease component = AcquireComponent();
  if (!component) {
    SendClientMessage(BuildErrorMessage(kComponentBusyText));
    return;
  }
  try {
    ConfigureSiTef(*claims);

    fVenda_Id = StrToInt(ThroughAnsi(claims->Text("sale_id")));
    fEmpresa_Id = StrToInt(ThroughAnsi(claims->Text("company_id")));
    if (fVenda_Id <= 0) {
      SendClientMessage(BuildErrorMessage("ID de venda não informado."));
      return;
    }
    fCallbackURL = ThroughAnsi(claims->Text("callback_url"));
    if (TrimBlanks(fCallbackURL).empty()) {
      SendClientMessage(BuildErrorMessage("URL de callback não informada."));
      return;
    }
  } catch (const std::exception& e) {
    Log(std::string("Erro ao iniciar sessão: ") + e.what());
    SendClientMessage(BuildErrorMessage(e.what()));
    return;
  }

  const std::string uuid = GenerateUUID();
  if (uuid.empty()) throw std::runtime_error("Sem bytes aleatórios para o identificador da sessão.");
  const TDateTime expiration = FSessionList->ExpirationFromNow();
  const std::string reply = JsonValue::Object()
                                .Add("type", "session")
                                .Add("status", "created")
                                .Add("message", "Sessão criada com sucesso.")
                                .Add("expiration", FormatUtcMillis(expiration))
                                .Add("session_uuid", uuid)
                                .Add("store_code", fTEFCliSiTef->CodigoLoja)
                                .Add("terminal_number", fTEFCliSiTef->NumeroTerminal)
                                .Dump();
  FSessionList->AddItem(uuid, expiration, &pIdContext);
  pIdContext.SetHasSession(true);
  // The name a cancel's log line gives the session, with the store and terminal it serves.
  Log("Sessão " + SessionLogName(uuid) + " aberta: loja " + fTEFCliSiTef->CodigoLoja + ", terminal " +
      fTEFCliSiTef->NumeroTerminal + ".");
  // Free before the front end hears of it: a payment it asks for at once, on this connection or
  // another, must find the component free rather than be dropped as if one were running.
  component.Release();
  SendClientMessage(reply);
}

void TDmSitef::ConfigureSiTef(const TJwtClaims& claims) {
  TZuCliSiTef& tef = *ZuCliSiTef;
  TZuCliSiTefCliSiTef& engine = *fTEFCliSiTef;

  const std::string terminal = Cp1252ToUtf8(BuildTerminalNumber(
      Utf8ToCp1252(claims.Text("secctional_code")), fIni.ReadInteger("sitef", "pdv_number", 0)));

  FTLSConnection = false;
  std::string storeCnpj, tefCnpj, registrationToken;
  if (claims.Has("connection_type") && claims.Text("connection_type") == "TLS") {
    FTLSConnection = true;
    storeCnpj = DigitsOnly(ThroughAnsi(claims.Text("store_cnpj")));
    tefCnpj = DigitsOnly(ThroughAnsi(claims.Text("tef_cnpj")));
    registrationToken = ThroughAnsi(claims.Text("registration_token"));
  }

  bool changed = false;
  const fs::path dllFolder = fs::path(fProgramFolder) / "dll";
  const std::string confTls = (dllFolder / "CONFITLS.INI").string();
  if (FTLSConnection) {
    const std::string gatewayHost = TrimBlanks(fIni.ReadString("sitef", "tls_gateway_host", ""));
    if (gatewayHost.empty()) {
      throw std::runtime_error("Host do gateway TLS do SiTef não configurado (sitef/tls_gateway_host).");
    }
    tef.CNPJLoja = storeCnpj;
    tef.CNPJZeVede = tefCnpj;

    // CliSiTef's own file, so its texts are in the ANSI code page.
    IniFile conf(confTls);
    const std::string previous = Cp1252ToUtf8(conf.ReadString("ConfiguracaoTLS", "TokenRegistro", ""));
    if (previous != registrationToken) {
      Log("Alterou Token de Registro SiTef de \"" + MaskToken(previous) + "\" para \"" +
          MaskToken(registrationToken) + "\"");
      changed = true;
    }
    conf.WriteString("ConfiguracaoTLS", "TipoComunicacaoExterna", "TLSGWP");
    conf.WriteString("ConfiguracaoTLS", "URLTLS", Utf8ToCp1252(gatewayHost));
    conf.WriteString("ConfiguracaoTLS", "TokenRegistro", Utf8ToCp1252(registrationToken));
    if (changed) RenameControlFolder();
  } else {
    tef.CNPJLoja.clear();
    tef.CNPJZeVede.clear();
    std::error_code ec;
    fs::remove(confTls, ec);
  }

  const std::string ip = ThroughAnsi(claims.Text("ip_address"));
  const std::string storeCode = ThroughAnsi(claims.Text("store_code"));

  tef.ModoServico = true;
  engine.SetModoServico(true);
  UseProgramLibraryFolder();

  if (engine.EnderecoIP != ip || engine.CodigoLoja != storeCode || engine.NumeroTerminal != terminal) changed = true;
  engine.EnderecoIP = ip;
  engine.CodigoLoja = storeCode;
  engine.NumeroTerminal = terminal;
  engine.ParametrosAdicionais = SplitLines(claims.Text("additional_parameters"));
  engine.Operador = ThroughAnsi(claims.Text("operator"));

  // CliSiTef then hands QR codes to the service instead of showing them on the pinpad.
  if (!fIni.ReadBool("Sitef", "qrcode_on_pinpad", false)) engine.Restricoes = "{DevolveStringQRCode=1}";

  if (!tef.Inicializado(gpCliSiTef)) tef.Inicializar(gpCliSiTef);

  if (changed || !engine.Inicializado()) {
    struct ClearNotice {
      TDmSitef& dm;
      ~ClearNotice() {
        try {
          dm.SendSampleMsg("");
        } catch (...) {
          // the notice is cosmetic; the start's own outcome matters
        }
      }
    } clearNotice{*this};
    SendSampleMsg("Inicializando TEF...");
    Log("Inicializando CliSiTef...");
    tef.DesInicializar(gpNenhum);
    tef.Inicializar(gpCliSiTef);
    engine.DesInicializar();
    engine.Inicializar();
    Log("CliSiTef inicializado.");
  }
}

void TDmSitef::RenameControlFolder() {
  std::string folder = fIni.ReadString("sitef", "clisitef_control_dir", "");
  if (TrimBlanks(folder).empty()) {
    folder = (fs::path(fProgramFolder) / "CliSiTef" / "NaoExcluirControleCliSiTef").string();
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  try {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const std::string renamed = folder + "-" + FormatDateTime("ddmmyyyyhhnnss", FSessionList->CurrentTime());
    fs::rename(folder, renamed, ec);
    if (!ec) Log("Pasta de controle do SiTef renomeada para: " + renamed);
  } catch (const std::exception&) {
    Log("Não foi possível renomear a pasta de controle do sitef: " + folder);
  }
}

void TDmSitef::FinishSession(const nlohmann::ordered_json& pRequest, const TSession* pSession) {
  std::string type;
  if (!ReadRequestType(pRequest, type)) return;
  if (type != "session") {
    SendClientMessage(BuildErrorMessage("Campo type diferente de session."));
    return;
  }
  try {
    SendClientMessage(JsonValue::Object()
                          .Add("type", "session")
                          .Add("status", "finished")
                          .Add("message", "Sessão finalizada com sucesso.")
                          .Dump());
    if (pSession) FSessionList->DeleteItem(pSession->Session_UUID());
    if (TClientConnection* connection = CurrentConnection()) connection->SetHasSession(false);
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(std::string("Erro ao finalizar sessão: ") + e.what()));
    fProcessando = false;
  }
}

void TDmSitef::InitializeSiTef(const nlohmann::ordered_json& pRequest, const TSession* /*pSession*/) {
  std::string type;
  if (!ReadRequestType(pRequest, type)) return;
  if (type != "initialize") {
    SendClientMessage(BuildErrorMessage("Campo type diferente de initialize."));
    return;
  }
  const TComponentGate::TLease component = AcquireComponent();
  if (!component) {
    SendClientMessage(BuildErrorMessage(kComponentBusyText));
    return;
  }
  try {
    if (!ZuCliSiTef->Inicializado(gpCliSiTef)) ZuCliSiTef->Inicializar(gpCliSiTef);
    SendClientMessage(
        JsonValue::Object().Add("type", "initialize").Add("message", "Inicializado com sucesso.").Dump());
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(std::string("Erro ao conectar com servidor TEF: ") + e.what()));
  }
}
