/*
 * Serves each front-end message on its connection's own thread. RouteTargeting stores the
 * connection in a thread-local slot for the whole message, parses the JSON once, checks the
 * session where the route needs one, and calls the route's handler. Every reply and dialogue read
 * goes through that slot, so handlers never name a connection. An error a handler throws becomes
 * an error reply on the same connection. The TEF component is taken through fComponentGate: a
 * request waits, with a notice, while a settlement holds it, and is refused while a dialogue does.
 */
#include "tef/DmSitef.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "platform/IniFile.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/Jwt.h"
#include "tef/PaymentRecord.h"
#include "tef/RequestText.h"
#include "tef/RestClient.h"
#include "tefcomponent/ZuCliSiTef.h"
#include "websocket/ClientConnection.h"

namespace {

// The connection whose request this thread is handling. Each connection has its own thread, so
// keeping the slot per thread sends every reply and dialogue read to the right front end.
thread_local TClientConnection* tCurrentConnection = nullptr;

}  // namespace

// Keeping the previous slot lets nested scopes restore it in order.
TDmSitef::TServingConnection::TServingConnection(TClientConnection& c) : fPrevious(tCurrentConnection) {
  tCurrentConnection = &c;
}

TDmSitef::TServingConnection::~TServingConnection() { tCurrentConnection = fPrevious; }

TDmSitef::TDmSitef(std::string programFolder, IniFile& ini, LogFunction log, TClock clock)
    : FSessionList(std::make_unique<TSessionList>(clock)),
      fProgramFolder(std::move(programFolder)),
      fClock(std::move(clock)),
      fWallClockWatch(fClock),
      fIni(ini),
      fLog(std::move(log)),
      fSleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      fRestClient(std::make_unique<TRestClient>()) {
  CreateComponent();
  // Only logged; the service still starts, and session starts are then refused.
  if (!JwtKeyAcceptable(JwtSecret())) {
    Log("Chave de sessão ausente ou com menos de " + std::to_string(kJwtMinKeyChars) +
        " caracteres (security/jwt_secret): todo início de sessão será recusado.");
  }
}

TDmSitef::~TDmSitef() = default;

std::string TDmSitef::JwtSecret() const { return fIni.ReadString("security", "jwt_secret", ""); }

void TDmSitef::Log(const std::string& line) const {
  if (!fLog) return;
  try {
    fLog(line);
  } catch (...) {
    // Logging never takes a request down.
  }
}

void TDmSitef::NoticeWallClockJump() {
  const std::optional<std::chrono::seconds> jump = fWallClockWatch.Look();
  if (!jump) return;
  // Only a positive jump gets its sign added here; to_string already prints the minus, so 90 reads
  // "+90" and -90 reads "-90".
  Log("Relógio do sistema alterado em " + std::string(jump->count() > 0 ? "+" : "") + std::to_string(jump->count()) +
      " s: as sessões seguem o tempo decorrido; exp e nbf dos tokens seguem o relógio do sistema.");
}

std::string TDmSitef::BuildErrorMessage(const std::string& text) {
  return JsonValue::Object().Add("type", "error").Add("message", text).Dump();
}

void TDmSitef::SendClientMessage(const std::string& pMsg) {
  if (tCurrentConnection == nullptr) {
    Log("Mensagem descartada: nenhuma conexão em atendimento.");
    return;
  }
  tCurrentConnection->SendClientMessage(pMsg);
}

void TDmSitef::SendSampleMsg(const std::string& pMsg) {
  SendClientMessage(JsonValue::Object()
                        .Add("type", "message")
                        .Add("message", pMsg)
                        .Add("options", JsonValue::Array())
                        .Add("can_cancel", false)
                        .Dump());
}

TClientConnection* TDmSitef::CurrentConnection() { return tCurrentConnection; }

void TDmSitef::DecodeWebSocketFrame(std::string& decodedMessage) {
  if (tCurrentConnection == nullptr) throw std::runtime_error("Nenhuma conexão em atendimento.");
  tCurrentConnection->DecodeWebSocketFrame(decodedMessage);
}

std::string TDmSitef::SessionLogName(const std::string& uuid) { return MaskSecret(uuid, 8); }

std::string TDmSitef::GenerateUUID() {
  unsigned char b[16];
  // RAND_bytes gives 1 on success; on any failure the caller gets an empty identifier.
  if (RAND_bytes(b, sizeof b) != 1) return "";
  // Sets the version nibble to 4 and, next line, the variant bits to 10, as RFC 4122 lays down for
  // random UUIDs.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits: 32 digits plus 4
    // hyphens make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

bool TDmSitef::ValidateSession(const nlohmann::ordered_json& pRequest, TClientConnection& pIdContext,
                               std::optional<TSession>& pSession) {
  // Cleared first so that no failure path leaves a session behind for the caller.
  pSession.reset();
  try {
    if (!pRequest.is_object()) {
      SendClientMessage(BuildErrorMessage("Os dados recebidos são inválidos."));
      return false;
    }
    const std::string uuid = GetJSONField(pRequest, "session_uuid");
    // Looked at before the expiry check so the log line comes before any expiry it explains.
    NoticeWallClockJump();
    pSession = FSessionList->GetSession(uuid);
    if (!pSession) {
      SendClientMessage(BuildErrorMessage("Sessão inválida."));
      return false;
    }
    if (FSessionList->IsExpired(*pSession)) {
      SendClientMessage(BuildErrorMessage("Sessão expirada."));
      // An expired session is removed, so a second request with it gets "Sessão inválida."
      FSessionList->DeleteItem(uuid);
      pSession.reset();
      return false;
    }
    pIdContext.SetHasSession(true);
    return true;
  } catch (const std::exception& e) {
    pSession.reset();
    SendClientMessage(BuildErrorMessage(e.what()));
    return false;
  }
}

void TDmSitef::RouteTargeting(const std::string& pContent, TClientConnection& pIdContext) {
  // Restored when the function returns, by any path, including the throw below.
  TServingConnection scope(pIdContext);

  // The only parse of the message; the handlers read this value. Text that is not JSON, or
  // nests too deep, gets no reply and the connection stays.
  auto parsed = ParseClientMessage(pContent);
  if (!parsed) return;
  nlohmann::ordered_json& json = *parsed;
  // Thrown outside the try, so it reaches the connection server instead of becoming an error
  // reply.
  if (!json.is_object()) throw std::invalid_argument("Mensagem JSON não é um objeto.");

  try {
    const std::string route = GetJSONField(json, "route");
    if (route == "/session/start") {
      // Whatever CreateSession throws is replaced by one generic text.
      try {
        CreateSession(json, pIdContext);
      } catch (const std::exception&) {
        SendClientMessage(BuildErrorMessage("Dados de sessão inválidos."));
      }
      return;
    }

    std::optional<TSession> session;
    if (route != "/version" && route != "/print") {
      // A "/transaction" confirmation needs no session; an exception from reading its type goes to
      // the outer catch as an error reply.
      const bool needsSession = !(route == "/transaction" && GetJSONField(json, "type") == "confirmation");
      if (needsSession && !ValidateSession(json, pIdContext, session)) return;
    }
    // Null for "/version", "/print" and an unchecked confirmation.
    const TSession* s = session ? &*session : nullptr;

    // A route matching none of these gets no reply.
    if (route == "/session/finish") {
      FinishSession(json, s);
    } else if (route == "/initialize") {
      InitializeSiTef(json, s);
    } else if (route == "/pinpad/status") {
      CheckPinpad(json, s);
    } else if (route == "/version") {
      CheckFileVersion(json, s);
    } else if (route == "/transaction") {
      StartTransaction(json, s);
    } else if (route == "/transaction/cancel") {
      CancelTransactionInProgress(json, s);
    } else if (route == "/print") {
      Print(json, s);
    }
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(e.what()));
  }
}

void TDmSitef::MessagePassEnded() { FProcessandoMsg = false; }

void TDmSitef::ConnectionEnded() {
  // A transaction of another connection owns the component and settles its own pending
  // responses when it ends; cancelling them from here would race with it.
  const TComponentGate::TLease component = fComponentGate.TryAcquire();
  if (!component) {
    Log("Conexão encerrada durante uma operação TEF de outra conexão: transações pendentes mantidas.");
    return;
  }
  try {
    ZuCliSiTef->CancelarTransacoesPendentes();
  } catch (const std::exception& e) {
    Log(std::string("Erro ao cancelar transações pendentes: ") + e.what());
  }
}

std::string TDmSitef::CliSiTefLibraryFile() const {
  // A session start may be writing PathDLL from another thread.
  std::lock_guard<std::mutex> lock(fLibraryFolderLock);
  return fTEFCliSiTef->CaminhoBiblioteca();
}

std::string TDmSitef::InstalledCliSiTefLibraryFile() const {
  return (std::filesystem::path(fProgramFolder) / "dll" / "libclisitef.so").string();
}

void TDmSitef::UseProgramLibraryFolder() {
  const std::string folder = (std::filesystem::path(fProgramFolder) / "dll").string() + "/";
  std::lock_guard<std::mutex> lock(fLibraryFolderLock);
  fTEFCliSiTef->PathDLL = folder;
}

TComponentGate::TLease TDmSitef::AcquireComponent() {
  bool waited = false;
  // onWait runs on this thread only when a settlement holds the component, so the notice goes to
  // this request's front end.
  TComponentGate::TLease lease = fComponentGate.Acquire([this, &waited] {
    waited = true;
    SendSampleMsg(kWaitingSettlementText);
  });
  // Clears the notice after the wait, whether the lease was won or the holder began a dialogue.
  if (waited) SendSampleMsg("");
  return lease;
}

bool TDmSitef::ReadRequestType(const nlohmann::ordered_json& pRequest, std::string& type) {
  try {
    // The exception for a missing type is turned into an error reply here, and the handler stops
    // on false.
    type = GetJSONField(pRequest, "type");
    return true;
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(e.what()));
    return false;
  }
}
