// The operator dialogue relayed to the front end: notices, confirmations and questions raised by
// the TEF component, the wait for the client's answer, and the small event handlers that only
// keep this module's flags.
#include "tef/DmSitef.h"

#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/IniFile.h"
#include "tef/DialogueRules.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/RequestText.h"
#include "tefcomponent/ZuCliSiTef.h"
#include "websocket/ClientConnection.h"

namespace {

constexpr int kDefaultAnswerTimeoutSeconds = 120;

JsonValue Options(const std::vector<std::string>& options) {
  JsonValue array = JsonValue::Array();
  for (const std::string& o : options) array.Push(o);
  return array;
}

// A member of a client message as a log line may hold it: quoted, cut, and kept on one line.
std::string QuotedForLog(const std::string& text) {
  std::string out = EchoText(text);
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return "\"" + out + "\"";
}

}  // namespace

std::chrono::seconds TDmSitef::AnswerTimeout() const {
  if (fTransactionAnswerTimeout) return *fTransactionAnswerTimeout;
  const int seconds = fIni.ReadInteger("sitef", "answer_timeout_s", kDefaultAnswerTimeoutSeconds);
  return std::chrono::seconds(seconds > 0 ? seconds : kDefaultAnswerTimeoutSeconds);
}

void TDmSitef::SendDialogueMessage(const char* type, const std::string& message, std::vector<std::string> options) {
  DropEarlyMessages();
  SendClientMessage(JsonValue::Object()
                        .Add("type", type)
                        .Add("message", message)
                        .Add("options", Options(options))
                        .Add("can_cancel", false)
                        .Dump());
}

void TDmSitef::SetCanCancel(bool Value) {
  fPodeCancelar = Value;
  SendClientMessage(JsonValue::Object().Add("type", "can_cancel").Add("can_cancel", Value).Dump());
}

bool TDmSitef::EndCancelPermission() {
  bool had, canceled;
  {
    std::lock_guard<std::mutex> lock(fCancelLock);
    had = fPodeCancelar.exchange(false);
    canceled = fCancelado;
  }
  if (had) {
    try {
      SendClientMessage(JsonValue::Object().Add("type", "can_cancel").Add("can_cancel", false).Dump());
    } catch (const std::exception& e) {
      Log(std::string("Erro ao avisar o cliente: ") + e.what());
    }
  }
  return canceled;
}

bool TDmSitef::GetClientResponse(TPromptKind prompt, nlohmann::ordered_json& Answer) {
  while (FAguardandoRespCanc) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  TClientConnection* connection = CurrentConnection();
  if (connection == nullptr) throw std::runtime_error("Nenhuma conexão em atendimento.");
  // One deadline for the prompt, however many messages that answer nothing come before its answer.
  const auto deadline = std::chrono::steady_clock::now() + AnswerTimeout();
  for (;;) {
    // The connection wakes this thread as soon as the client writes, so there is no polling.
    // The answer must be whole by the deadline: a client that begins one and stops is closed,
    // and the dialogue ends as for a client that left.
    std::string received;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (connection->WaitForData(left)) {
        connection->DecodeWebSocketFrameUntil(received, deadline);
        if (!received.empty()) break;
      }
    }
    if (received.empty()) {
      fCancelado = true;
      fProcessando = false;
      Log("GetClientResponse: timeout aguardando resposta do cliente.");
      return false;
    }

    auto json = ParseClientMessage(received);
    if (!json || !json->is_object()) return false;
    std::string route;
    try {
      route = GetJSONField(*json, "route");
    } catch (const std::exception& e) {
      SendClientMessage(BuildErrorMessage(e.what()));
      return false;
    }
    std::optional<std::string> type;
    if (HasJSONField(*json, "type")) type = GetJSONField(*json, "type");
    switch (UseAtPrompt(prompt, route, type)) {
      case TClientMessageUse::Answer:
        Answer = std::move(*json);
        return true;
      case TClientMessageUse::CancelRequest:
        CancelTransactionInProgress(*json);
        return false;
      case TClientMessageUse::Drop:
        LogDroppedMessage(route, type);
        break;
    }
  }
}

void TDmSitef::LogDroppedMessage(const std::string& route, const std::optional<std::string>& type) {
  Log("Mensagem descartada durante a transação: rota " + QuotedForLog(route) + ", tipo " +
      (type ? QuotedForLog(*type) : std::string("ausente")) + ".");
}

void TDmSitef::DropEarlyMessages() {
  TClientConnection* connection = CurrentConnection();
  if (connection == nullptr) return;
  while (connection->Connected() && connection->WaitForData(std::chrono::milliseconds(0))) {
    std::string received;
    connection->DecodeWebSocketFrameUntil(received, std::chrono::steady_clock::now() + AnswerTimeout());
    if (!received.empty()) TakeMessageWhileLibraryWaits(received);
  }
}

void TDmSitef::TakeMessageWhileLibraryWaits(const std::string& received) {
  const auto json = ParseClientMessage(received);
  if (!json || !json->is_object()) {
    Log("Mensagem descartada durante a transação: não é um objeto JSON.");
    return;
  }
  std::string route;
  std::optional<std::string> type;
  try {
    if (HasJSONField(*json, "route")) route = GetJSONField(*json, "route");
    if (HasJSONField(*json, "type")) type = GetJSONField(*json, "type");
  } catch (const std::exception&) {
    // a member that has no text (an object, an array) names nothing
  }
  if (UseWhileLibraryWaits(route, type) == TClientMessageUse::CancelRequest) {
    CancelTransactionInProgress(*json);
  } else {
    LogDroppedMessage(route, type);
  }
}

void TDmSitef::WaitConfirmation(TPromptKind prompt, int& ModalResult) {
  nlohmann::ordered_json json;
  if (!GetClientResponse(prompt, json)) return;
  const std::string type = GetJSONField(json, "type");
  if (type == "confirmation") {
    ModalResult = 0;
  } else if (type == "question") {
    const std::string response = GetJSONField(json, "response");
    if (response == "Sim") {
      ModalResult = 6;
    } else if (response == "Não") {
      ModalResult = 7;
    } else if (response == "Reimprimir") {
      ModalResult = 1;
    }
  }
}

TCancelAnswer TDmSitef::AskCancelQuestion() {
  SendDialogueMessage("question", "Deseja realmente cancelar esta operação?", {"Sim", "Não"});
  int result = 0;
  WaitConfirmation(TPromptKind::Question, result);
  const TCancelAnswer answer = CancelAnswerOf(result);
  // Confirmed, the cancellation stays and the prompt answers the library with a cancel instead of
  // letting the payment go on; with no option chosen it stays in force as well.
  if (answer == TCancelAnswer::Confirmed) fCancelado = true;
  if (answer == TCancelAnswer::Withdrawn) fCancelado = false;
  return answer;
}

bool TDmSitef::WaitMenuResponse(const std::vector<std::string>& Options, int& ItemSelecionado, bool& VoltarMenu) {
  nlohmann::ordered_json json;
  bool invalid = false;
  if (GetClientResponse(TPromptKind::Menu, json)) {
    if (GetJSONField(json, "type") == "menu") {
      const std::string response = TrimBlanks(GetJSONField(json, "response"));
      if (!response.empty()) {
        ItemSelecionado = FindMenuOption(Options, response);
        if (ItemSelecionado < 0) {
          // An answer the library would not know must not end the payment: the operator gets
          // the menu again.
          invalid = true;
          SendClientMessage(BuildErrorMessage("Opção inválida: " + EchoText(response)));
        }
      } else {
        if (GetJSONField(json, "back_menu") == "true") VoltarMenu = true;
        fCancelado = true;
      }
    }
  }
  if (!fCancelado) return invalid;
  switch (AskCancelQuestion()) {
    case TCancelAnswer::Confirmed:
      ItemSelecionado = -1;
      VoltarMenu = false;
      return false;
    case TCancelAnswer::Withdrawn:
      // A choice made or going back asked for still holds; otherwise the same menu is put again.
      return !VoltarMenu && ItemSelecionado < 0;
    case TCancelAnswer::Standing:
      break;
  }
  return false;
}

bool TDmSitef::WaitCollectResponse(AnsiString& Resposta, bool& Digitado, bool& VoltarMenu) {
  nlohmann::ordered_json json;
  if (GetClientResponse(TPromptKind::Collect, json)) {
    if (GetJSONField(json, "type") == "collect") {
      if (GetJSONField(json, "typed") == "true") {
        Resposta = Utf8ToCp1252(GetJSONField(json, "response"));
      } else if (GetJSONField(json, "back_menu") == "true") {
        VoltarMenu = true;
      } else {
        fCancelado = true;
      }
    }
  }
  if (!fCancelado) return false;
  switch (AskCancelQuestion()) {
    case TCancelAnswer::Confirmed:
      VoltarMenu = false;
      Digitado = false;
      return false;
    case TCancelAnswer::Withdrawn:
      return !VoltarMenu;
    case TCancelAnswer::Standing:
      break;
  }
  return false;
}

void TDmSitef::ZuCliSiTefExibeMenu(const std::string& Titulo, const std::vector<std::string>& Opcoes,
                                   int& ItemSelecionado, bool& VoltarMenu) {
  const int item = ItemSelecionado;
  const bool back = VoltarMenu;
  do {
    ItemSelecionado = item;
    VoltarMenu = back;
    DropEarlyMessages();
    SendClientMessage(JsonValue::Object()
                          .Add("type", "menu")
                          .Add("title", Titulo)
                          .Add("options", Options(Opcoes))
                          .Add("can_cancel", false)
                          .Add("back_menu", false)
                          .Dump());
  } while (WaitMenuResponse(Opcoes, ItemSelecionado, VoltarMenu));
}

void TDmSitef::ZuCliSiTefObtemCampo(const std::string& Titulo, int TamanhoMinimo, int TamanhoMaximo, int TipoCampo,
                                    TZuCliSiTefCliSiTefOperacaoCampo Operacao, AnsiString& Resposta, bool& Digitado,
                                    bool& VoltarMenu) {
  const AnsiString preset = Resposta;
  const bool typed = Digitado;
  const bool back = VoltarMenu;
  do {
    Resposta = preset;
    Digitado = typed;
    VoltarMenu = back;
    DropEarlyMessages();
    SendClientMessage(JsonValue::Object()
                          .Add("type", "collect")
                          .Add("title", Titulo)
                          .Add("minimum_size", TamanhoMinimo)
                          .Add("maximum_size", TamanhoMaximo)
                          .Add("field_type", TipoCampo)
                          .Add("field_operation", FieldOperationName(Operacao))
                          .Add("can_cancel", false)
                          .Add("back_menu", back)
                          .Add("typed", typed)
                          .Dump());
  } while (WaitCollectResponse(Resposta, Digitado, VoltarMenu));
}

void TDmSitef::ZuCliSiTefAguardaResp(const std::string& Arquivo, int /*SegundosTimeOut*/, bool& Interromper) {
  if (ZuCliSiTef->GPAtual() == gpCliSiTef && Arquivo == "23" && !fPodeCancelar &&
      fUltimaMsg != "Retire o cartao da leitora") {
    SetCanCancel(true);
  }
  TClientConnection* connection = CurrentConnection();
  if (!FProcessandoMsg && connection != nullptr && connection->Connected() &&
      connection->WaitForData(std::chrono::milliseconds(100))) {
    CheckClientMessage();
  }
  // A front end that has left (a close frame, a dropped connection) can neither answer nor see a
  // result: the function stops here rather than be approved and confirmed for nobody.
  if (connection != nullptr && !connection->Connected() && !fCancelado) {
    Log("Cliente desconectado durante a transação: função interrompida.");
    fCancelado = true;
  }
  if (fCancelado) {
    Interromper = true;
    fCancelado = false;
    fProcessando = false;
  }
}

void TDmSitef::CheckClientMessage() {
  if (fCancelado) return;
  TClientConnection* connection = CurrentConnection();
  if (connection == nullptr) return;
  FProcessandoMsg = true;
  FAguardandoRespCanc = true;
  struct Done {
    TDmSitef& dm;
    ~Done() {
      dm.FProcessandoMsg = false;
      dm.FAguardandoRespCanc = false;
    }
  } done{*this};

  // A message that has begun to arrive while the library waits has a prompt's time to be whole.
  std::string received;
  connection->DecodeWebSocketFrameUntil(received, std::chrono::steady_clock::now() + AnswerTimeout());
  if (!received.empty()) TakeMessageWhileLibraryWaits(received);
}

void TDmSitef::ShowHighlightedCopyNotice(const std::string& text) {
  fUltimaMsg = text;
  struct FinalNotice {
    TDmSitef& dm;
    ~FinalNotice() {
      try {
        dm.SendSampleMsg(dm.fUltimaMsg);
      } catch (...) {
        // the dialogue goes on without the notice
      }
    }
  } finalNotice{*this};
  // Six ticks of half a second counting down the whole seconds left: 2, 2, 1, 1, 0, 0.
  constexpr int kTotalMs = 3000, kTickMs = 500;
  for (int elapsed = kTickMs; elapsed <= kTotalMs; elapsed += kTickMs) {
    fSleep(std::chrono::milliseconds(kTickMs));
    SendSampleMsg(text + " " + std::to_string((kTotalMs - elapsed) / 1000));
  }
}

void TDmSitef::ControlDisplayMessage(const std::string& pMessage, TZuCliSiTefOperacaoMensagem pOperation,
                                     int& pModalResult) {
  switch (pOperation) {
    case opmOK:
      SendDialogueMessage("confirmation", pMessage, {"Ok"});
      WaitConfirmation(TPromptKind::Confirmation, pModalResult);
      if (pMessage == "Sem conexao SiTef") {
        fCancelado = true;
        fProcessando = false;
      }
      break;
    case opmYesNo:
      SendDialogueMessage("question", pMessage, {"Sim", "Não"});
      WaitConfirmation(TPromptKind::Question, pModalResult);
      break;
    case opmYesNoCustom:
      SendDialogueMessage("question", pMessage, {"Sim", "Não", "Reimprimir"});
      WaitConfirmation(TPromptKind::Question, pModalResult);
      break;
    case opmExibirMsgOperador:
    case opmRemoverMsgOperador:
    case opmExibirMsgCliente:
    case opmQRCode:
      SendSampleMsg(pMessage);
      break;
    case opmRemoverMsgCliente:
      break;
    case opmDestaqueVia:
      ShowHighlightedCopyNotice(pMessage);
      break;
    case opmExcept:
      fCancelado = true;
      Log("opmExcept: " + pMessage);
      SendDialogueMessage("confirmation", pMessage, {});
      WaitConfirmation(TPromptKind::Confirmation, pModalResult);
      break;
  }
}

void TDmSitef::ZuCliSiTefExibeMsg(TZuCliSiTefOperacaoMensagem Operacao, const std::string& Mensagem,
                                  int& AModalResult) {
  try {
    ControlDisplayMessage(Mensagem, Operacao, AModalResult);
  } catch (const std::exception& e) {
    try {
      SendClientMessage(BuildErrorMessage(e.what()));
    } catch (...) {
      // the client is gone; the component goes on with the result it has
    }
  }
}

void TDmSitef::ZuCliSiTefRestauraFocoAplicacao(bool& Tratado) { Tratado = false; }

void TDmSitef::ZuCliSiTefAntesCancelarTransacao(TZuCliSiTefResp& /*RespostaPendente*/) { fProcessando = false; }

void TDmSitef::ZuCliSiTefMudaEstadoReq(TZuCliSiTefReqEstado /*EstadoReq*/) { fCancelado = false; }

void TDmSitef::ZuCliSiTefMudaEstadoResp(TZuCliSiTefRespEstado EstadoResp) {
  const bool waiting = EstadoResp == respAguardandoResposta;
  if (waiting != fPodeCancelar) SetCanCancel(waiting);
}

void TDmSitef::ZuCliSiTefObtemCheque(const std::string& /*Titulo*/, int /*TipoCampo*/,
                                     TZuCliSiTefCliSiTefOperacaoCampo /*Operacao*/, AnsiString& /*Resposta*/,
                                     bool& Digitado, bool& /*VoltarMenu*/) {
  Digitado = true;  // cheque data are not collected
}

void TDmSitef::ZuCliSiTefObterSenha(const std::string& /*Titulo*/, bool& VoltarMenu) { VoltarMenu = false; }

void TDmSitef::ZuCliSiTefExibeQRCode(const std::string& QRCode) {
  SendClientMessage(JsonValue::Object().Add("type", "qrcode").Add("data", QRCode).Dump());
}
