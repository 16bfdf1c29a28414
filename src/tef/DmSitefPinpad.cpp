// "/pinpad/status": asks CliSiTef whether a pinpad is connected.
#include "tef/DmSitef.h"

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "tef/JsonWriter.h"
#include "tefcomponent/ZuCliSiTef.h"

void TDmSitef::CheckPinpad(const nlohmann::ordered_json& pRequest, const TSession* /*pSession*/) {
  std::string type;
  if (!ReadRequestType(pRequest, type)) return;
  if (type != "status") {
    SendClientMessage(BuildErrorMessage("Campo type diferente de pinpad."));
    return;
  }
  // A transaction's dialogue (or another check) owns CliSiTef now; the request is dropped without
  // a reply.
  const TComponentGate::TLease component = AcquireComponent();
  if (fProcessando || !component) return;

  try {
    if (!ZuCliSiTef->Inicializado(gpCliSiTef)) ZuCliSiTef->Inicializar(gpCliSiTef);
    // Set only once the library is initialised, and cleared on both the normal and the exception
    // path, so a later check is not dropped by the busy test above.
    fProcessando = true;
    // The pinpad's state arrives as a fixed text from CliSiTef; only the three texts tested below
    // are told apart.
    const std::string answer = fTEFCliSiTef->VerificarPresencaPinPad();
    std::string status, message;
    // Any other answer leaves status and message empty, and the reply is still sent with those
    // empty strings.
    if (answer == "Nenhum PINPAD conectado...") {
      status = "disconnected";
      message = "Nenhum PinPad conectado";
    } else if (answer == "PINPAD conectado com sucesso...") {
      status = "connected";
      message = "PinPad conectado";
    } else if (answer == "Erro na DLL ou arquivo .INI do PINPAD") {
      status = "error";
      message = "Erro na dll ou arquivo de configuração do PinPad";
    }
    SendClientMessage(JsonValue::Object().Add("type", "status").Add("status", status).Add("message", message).Dump());
    fProcessando = false;
  } catch (const std::exception& e) {
    fProcessando = false;
    SendClientMessage(BuildErrorMessage(std::string("Erro ao verificar pinpad: ") + e.what()));
  }
}
