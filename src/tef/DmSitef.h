#pragma once
// The orchestration data module: routes each client message to its handler, keeps the open
// sessions and the state of the running TEF work, and speaks to the front end in JSON.
//
//   TDmSitef dm(programFolder, ini, log);
//   server.onMessage = [&](const std::string& text, TClientConnection& c) { dm.RouteTargeting(text, c); };
//
// Replies and dialogue reads go to the connection whose request the calling thread is handling,
// so a second front end never receives or steals another one's messages.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Cp1252.h"
#include "platform/Currency.h"
#include "platform/LogFunction.h"
#include "tef/ComponentGate.h"
#include "tefcomponent/ZuCliSiTefTipos.h"
#include "websocket/SessionList.h"

class IniFile;
class TClientConnection;
class TZuCliSiTef;
class TZuCliSiTefCliSiTef;
class TZuCliSiTefResp;
class TZuCliSiTefRespostasPendentes;
class TJwtClaims;
class JsonValue;
class TPrintQueue;
class TPaymentRecordStore;
struct TPaymentRecord;
struct TPaymentConfig;
struct TCallbackAnswer;
struct TRestResponse;
enum class TCancelAnswer;
enum class TPromptKind;
class TRestClient;

class TDmSitef {
 public:
  // Pauses of the dialogue (the countdown notice); tests hand in one that does not sleep.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Creates the TEF component with its CliSiTef engine, points its log at today's TEF log file
  // and logs when the session-token key (security/jwt_secret) is missing or too short.
  // `clock` serves the sessions' lifetime (monotonic), the tokens' exp/nbf and the notice of a
  // wall clock that was set.
  TDmSitef(std::string programFolder, IniFile& ini, LogFunction log, TClock clock = TClock::System());
  ~TDmSitef();
  TDmSitef(const TDmSitef&) = delete;
  TDmSitef& operator=(const TDmSitef&) = delete;

  // Connection-server hooks, called on the connection's own thread. RouteTargeting throws (and
  // the server closes the connection) when the message is JSON but not an object.
  void RouteTargeting(const std::string& pContent, TClientConnection& pIdContext);
  void MessagePassEnded();
  // Makes the component cancel its pending transactions; failures only reach the log.
  void ConnectionEnded();

  // Makes `c` the connection the calling thread serves, for as long as the object lives. The
  // router does this for each message; the dialogue handlers send to and read from it.
  class TServingConnection {
   public:
    explicit TServingConnection(TClientConnection& c);
    ~TServingConnection();
    TServingConnection(const TServingConnection&) = delete;
    TServingConnection& operator=(const TServingConnection&) = delete;

   private:
    TClientConnection* fPrevious;
  };

  static std::string BuildErrorMessage(const std::string& text);
  // The refusal of a session start or an initialisation while another connection's request
  // drives the TEF component.
  static constexpr const char* kComponentBusyText =
      "Há uma operação TEF em andamento em outra conexão; tente novamente quando ela terminar.";
  // The notice of a request that waits while payments are settled (a callback, a confirmation,
  // payments left open); an empty notice clears it once the request goes on.
  static constexpr const char* kWaitingSettlementText = "Aguardando a conclusão de pagamentos pendentes...";
  // Both act on the connection being served by the calling thread; a send with none is logged
  // and dropped, a read with none throws.
  void SendClientMessage(const std::string& pMsg);
  void SendSampleMsg(const std::string& pMsg);
  void DecodeWebSocketFrame(std::string& decodedMessage);

  // Random version-4 identifier, 36 upper-case characters; empty when no random bytes are available.
  static std::string GenerateUUID();
  // A session as the log names it. Its identifier is what a request presents to use it, so the
  // log shows only its first 8 characters.
  static std::string SessionLogName(const std::string& uuid);
  // Sends the error itself and returns false when the message has no valid session.
  bool ValidateSession(const nlohmann::ordered_json& pRequest, TClientConnection& pIdContext,
                       std::optional<TSession>& pSession);

  // Route handlers: each gets the message the router parsed (a JSON object), never a copy.
  void CreateSession(const nlohmann::ordered_json& pConfig, TClientConnection& pIdContext);
  void FinishSession(const nlohmann::ordered_json& pRequest, const TSession* pSession);
  void InitializeSiTef(const nlohmann::ordered_json& pRequest, const TSession* pSession);
  void CheckPinpad(const nlohmann::ordered_json& pRequest, const TSession* pSession);
  void CheckFileVersion(const nlohmann::ordered_json& pRequest, const TSession* pSession);
  void StartTransaction(const nlohmann::ordered_json& pRequest, const TSession* pSession);
  // `pSession`: the session that asked, validated by the router; none for a cancel read by the
  // running transaction's own dialogue, on its own connection.
  void CancelTransactionInProgress(const nlohmann::ordered_json& pRequest, const TSession* pSession = nullptr);
  // Takes the document's text out of the request.
  void Print(nlohmann::ordered_json& pRequest, const TSession* pSession);

  // ---- TEF component event handlers ------------------------------------------------------------
  void ZuCliSiTefAguardaResp(const std::string& Arquivo, int SegundosTimeOut, bool& Interromper);
  void ZuCliSiTefExibeMsg(TZuCliSiTefOperacaoMensagem Operacao, const std::string& Mensagem, int& AModalResult);
  void ZuCliSiTefRestauraFocoAplicacao(bool& Tratado);
  void ZuCliSiTefComandaECF(TZuCliSiTefOperacaoECF Operacao, TZuCliSiTefResp& Resp, int& RetornoECF);
  void ZuCliSiTefComandaImpressao(int& RetornoImpressao, TZuCliSiTefResp& Resp, bool Cancelado);
  void ZuCliSiTefComandaECFPagamento(const std::string& IndiceECF, Currency Valor, int& RetornoECF);
  void ZuCliSiTefComandaECFAbreVinculado(const std::string& COO, const std::string& IndiceECF, Currency Valor,
                                         int& RetornoECF);
  void ZuCliSiTefComandaECFImprimeVia(TZuCliSiTefTipoRelatorio TipoRelatorio, int Via,
                                      const std::vector<std::string>& ImagemComprovante, int& RetornoECF);
  void ZuCliSiTefInfoECF(TZuCliSiTefInfoECF Operacao, std::string& RetornoECF);
  void ZuCliSiTefDepoisConfirmarTransacoes(TZuCliSiTefRespostasPendentes& RespostasPendentes);
  void ZuCliSiTefAntesCancelarTransacao(TZuCliSiTefResp& RespostaPendente);
  void ZuCliSiTefDepoisCancelarTransacoes(TZuCliSiTefRespostasPendentes& RespostasPendentes);
  void ZuCliSiTefMudaEstadoReq(TZuCliSiTefReqEstado EstadoReq);
  void ZuCliSiTefMudaEstadoResp(TZuCliSiTefRespEstado EstadoResp);
  void ZuCliSiTefExibeMenu(const std::string& Titulo, const std::vector<std::string>& Opcoes,
                           int& ItemSelecionado, bool& VoltarMenu);
  void ZuCliSiTefObtemCampo(const std::string& Titulo, int TamanhoMinimo, int TamanhoMaximo, int TipoCampo,
                            TZuCliSiTefCliSiTefOperacaoCampo Operacao, AnsiString& Resposta, bool& Digitado,
                            bool& VoltarMenu);
  void ZuCliSiTefObtemCheque(const std::string& Titulo, int TipoCampo, TZuCliSiTefCliSiTefOperacaoCampo Operacao,
                             AnsiString& Resposta, bool& Digitado, bool& VoltarMenu);
  void ZuCliSiTefObterSenha(const std::string& Titulo, bool& VoltarMenu);
  void ZuCliSiTefExibeQRCode(const std::string& QRCode);

  // ---- dialogue with the front end --------------------------------------------------------------
  // Waits for the client's answer to the prompt just sent, up to sitef/answer_timeout_s seconds
  // (default 120). True with the parsed "/transaction" answer in `Answer`; false when the wait
  // ends without one (a cancel request, a message that cannot be read; a timeout also cancels).
  // Messages that answer nothing (see UseAtPrompt) are dropped and the wait goes on.
  bool GetClientResponse(TPromptKind prompt, nlohmann::ordered_json& Answer);
  void WaitConfirmation(TPromptKind prompt, int& ModalResult);
  // Both give true when the prompt must be put to the operator again: an answer that names no
  // option, or a cancel the operator withdrew ("Não") without asking to go back. A confirmed
  // cancel question leaves no menu item chosen (a collect: Digitado cleared) and VoltarMenu false,
  // so the library is told to cancel at once.
  bool WaitMenuResponse(const std::vector<std::string>& Options, int& ItemSelecionado, bool& VoltarMenu);
  bool WaitCollectResponse(AnsiString& Resposta, bool& Digitado, bool& VoltarMenu);
  void SetCanCancel(bool Value);
  // Reads one message that arrived while the library waits: a cancellation sets the flag (when
  // cancelling is allowed); anything else is dropped, since no prompt was asked that it could
  // answer.
  void CheckClientMessage();
  void ControlDisplayMessage(const std::string& pMessage, TZuCliSiTefOperacaoMensagem pOperation, int& pModalResult);
  // The seconds a dialogue waits for an answer: read from the INI file once at the start of a
  // "/transaction" for all of its prompts, and at each prompt outside one.
  std::chrono::seconds AnswerTimeout() const;
  void SetSleeper(Sleeper sleeper) { fSleep = std::move(sleeper); }

  // ---- result and sales callback -------------------------------------------------------------
  // Posts the result to the sales back end; true when it accepted it (status 200 to 204). Sets
  // payment_id and company_id in the first entry either way. With a payment record, the record
  // is made durable as "posting" (with the body) before anything is sent and as "posted" (with
  // the answer) after; a record that cannot be written keeps the callback from being sent.
  bool PostSalesCallback(JsonValue& Result, TPaymentRecord* Record = nullptr);

  // ---- payments left open by a process that died ---------------------------------------------
  // Settles every payment record left in the records folder (<program folder>/TEF/Pagamentos),
  // configuring the library as each payment ran, and tells the back end of undone payments it
  // may hold. Temporary files of interrupted writes are removed first. The component is taken
  // only for each step with the library: a session may start while a repost waits for the back
  // end. `beforeEachStep`, when given, runs before each record's finalisation, repost or notice.
  void SettleLeftoverPaymentsAtStart(const std::function<void()>& beforeEachStep = {});
  // The same on a thread of its own, which the service host starts once, so that the listener
  // opens at once; a function asked for meanwhile waits for it, told so.
  void StartSettlingLeftoverPayments();
  // For a stop: waits until no payment is being settled (a callback and its confirmation, the
  // start-up settlement), so that a payment's front end gets its result before the connections
  // close; false when `deadline` came first.
  bool WaitForSettlement(std::chrono::steady_clock::time_point deadline);
  TPaymentRecordStore& PaymentRecords() { return *fPaymentRecords; }
  // Logs when the system time was set since the last look: sessions keep their 30 minutes of
  // elapsed time, while a token's exp and nbf follow the wall clock as they must. Looked at by
  // every session check and token check, and by the service's idle loop, so that the log line
  // stands where the clock was set.
  void NoticeWallClockJump();
  // Replaces (removing, then appending) the member Name of the first transaction_data entry;
  // false when there is no such entry.
  static bool SetTransactionDataValue(JsonValue& Result, const std::string& Name, JsonValue Value);

  // ---- print route ------------------------------------------------------------------------------
  // The queue "/print" hands its files to; the service host sets it while the queue runs and
  // clears it (nullptr) before freeing the queue.
  void SetPrintQueue(TPrintQueue* queue);
  void PrintData(const std::string& FileType, std::string Data);
  static std::string CleanBase64(const std::string& Text);
  // Writes the decoded bytes into `AFileName`, which must not exist yet.
  static void DecodeToFile(const std::string& Text, const std::string& AFileName);

  TZuCliSiTef& Component() { return *ZuCliSiTef; }
  TZuCliSiTefCliSiTef& TEFCliSiTef() { return *fTEFCliSiTef; }
  TSessionList& SessionList() { return *FSessionList; }
  const std::string& ProgramFolder() const { return fProgramFolder; }
  // The CliSiTef library the engine loads: the one in its PathDLL folder, or the bare file name
  // (found in the system's library search order) while PathDLL is blank.
  std::string CliSiTefLibraryFile() const;
  // The library a session start will load: libclisitef.so in the program folder's "dll".
  std::string InstalledCliSiTefLibraryFile() const;

  std::unique_ptr<TZuCliSiTef> ZuCliSiTef;
  std::string fUltimaMsg;
  std::string fPayerName;
  std::string fNsuCancelamento;
  std::atomic<bool> fPodeCancelar{false};
  std::atomic<bool> fCancelado{false};
  std::atomic<bool> fProcessando{false};
  std::atomic<bool> fConcluido{false};
  int fVenda_Id = 0;
  int fEmpresa_Id = 0;
  std::string fCallbackURL;
  Currency fValorTransacao{};
  int fOperacao = 0;
  int fQtdParcelas = 0;
  std::unique_ptr<TSessionList> FSessionList;
  std::atomic<bool> FAguardandoRespCanc{false};
  bool FTLSConnection = false;
  std::atomic<bool> FProcessandoMsg{false};

 private:
  void Log(const std::string& line) const;
  // The connection whose request the calling thread is handling, or nullptr.
  static TClientConnection* CurrentConnection();
  // Reads the request's `type`; a message without it is answered with an error and gives false.
  bool ReadRequestType(const nlohmann::ordered_json& pRequest, std::string& type);
  void CreateComponent();
  // The session-token key as the INI file holds it at this moment.
  std::string JwtSecret() const;
  // The component for a request of a front end: at once when free; after a notice and a wait
  // when payments are being settled; empty when another request's dialogue holds it.
  TComponentGate::TLease AcquireComponent();
  // The session start after the token has been verified; throws what the start reports.
  void ConfigureSiTef(const TJwtClaims& claims);
  // Renames the CliSiTef control folder (sitef/clisitef_control_dir) so that CliSiTef starts a
  // fresh one; failures are only logged.
  void RenameControlFolder();
  // Before a prompt goes out, whatever the front end sent earlier is taken as the poll takes it:
  // a double-clicked answer or a late one must not answer the prompt that follows.
  void DropEarlyMessages();
  // The poll's rule for one message read while no prompt waits (UseWhileLibraryWaits).
  void TakeMessageWhileLibraryWaits(const std::string& received);
  void LogDroppedMessage(const std::string& route, const std::optional<std::string>& type);
  void SendDialogueMessage(const char* type, const std::string& message, std::vector<std::string> options);
  // "Deseja realmente cancelar esta operação?" and what the operator's answer does to fCancelado.
  TCancelAnswer AskCancelQuestion();
  // Takes the permission to cancel away and tells the client when it had it (a failed send only
  // reaches the log). Gives back whether a cancel was requested before the permission ended, so
  // that a decision taken on it cannot miss a cancel arriving from another connection meanwhile.
  bool EndCancelPermission();
  // Undoes at once an approved function whose cancel was requested before its result was built;
  // true when the library took the undo.
  bool UndoCanceledApproval(TZuCliSiTefRespostasPendentes& RespostasPendentes);
  // "reprint", "cancellation", "debit", "credit" or "pix".
  std::string OperationOf(const TZuCliSiTefResp& resp) const;
  // One transaction_data entry for a pending response.
  JsonValue BuildTransactionEntry(const TZuCliSiTefResp& resp) const;
  // The write-ahead record of the function just approved, stage "approved".
  TPaymentRecord NewPaymentRecord(const std::string& operation) const;
  // Settles what the records folder holds; with `restoreConfiguration` the library is given
  // back the configuration it had before. Runs with the component lock held (or before any
  // connection exists).
  // With `componentHeld` the caller holds the component throughout; otherwise it is taken for
  // each step with the library only. The caller holds fSettlementLock.
  void SettleLeftoverPayments(bool restoreConfiguration, bool componentHeld,
                              const std::function<void()>& beforeEachStep = {});
  TPaymentConfig CurrentConfiguration() const;
  // Configures and initialises the library as given unless it already runs so.
  void ApplyConfiguration(const TPaymentConfig& config);
  // Points the engine at the program folder's "dll", under fLibraryFolderLock.
  void UseProgramLibraryFolder();
  // The callback body of a record sent again, and the back end's answer.
  TCallbackAnswer RepostSalesCallback(const TPaymentRecord& record);
  // Where the back end's base address leads the callback and the notices; the token follows.
  static constexpr const char* kCallbackRoute = "v1/sales/tef/callback/";
  static constexpr const char* kNoticeRoute = "v1/sales/tef/notice/";
  TRestResponse SendSalesCallback(const std::string& baseUrl, const std::string& body,
                                  const char* route = kCallbackRoute);
  // The undo notice of a record in stage "undone", and the back end's answer.
  TCallbackAnswer SendUndoNotice(const TPaymentRecord& record);
  // Both only log a failure; SavePaymentRecord then gives false.
  bool SavePaymentRecord(TPaymentRecord& record, const char* stage);
  void RemovePaymentRecord(const TPaymentRecord& record);
  void ShowHighlightedCopyNotice(const std::string& text);

  std::string fProgramFolder;
  TClock fClock;
  TWallClockWatch fWallClockWatch;
  IniFile& fIni;
  LogFunction fLog;
  TZuCliSiTefCliSiTef* fTEFCliSiTef = nullptr;
  std::unique_ptr<TPaymentRecordStore> fPaymentRecords;
  Sleeper fSleep;
  // Held by the request that drives the TEF component: a "/transaction" over its whole run
  // (dialogue, callback and confirmation included), a session start, an initialisation, a pinpad
  // check. Every connection has a thread of its own, and neither the component nor the sale fields
  // a session start sets (sale, company, callback address) may change under a running
  // transaction. fProcessando alone cannot guard this: the dialogue clears it (a timeout, an
  // interruption) while the request still runs. A request that finds the lock taken is refused
  // or dropped, never queued behind a dialogue that may last minutes.
  TComponentGate fComponentGate;
  // One pass over the payment records at a time (the start's, or the one before a function), so
  // that no record is posted or settled twice at once. Taken before the component, never after.
  std::timed_mutex fSettlementLock;
  // Makes "cancelling is allowed, so the cancel is taken" one step against the end of that
  // permission: a "/transaction/cancel" runs on its own connection's thread.
  std::mutex fCancelLock;
  // The session that started the running transaction (empty when none runs), for the log of a
  // cancel that another session may ask for. Under fCancelLock.
  std::string fTransactionSession;
  // Logs who asked for a cancel (see CancelTransactionInProgress) and whose transaction it was.
  void LogCancelRequest(const TSession* asking);
  // AnswerTimeout of the running transaction; only its own thread (the holder of
  // fComponentGate) sets, reads and clears it.
  std::optional<std::chrono::seconds> fTransactionAnswerTimeout;
  // The sales callbacks' HTTPS client, kept from one payment to the next; the start's pass may
  // post through it while a payment's callback runs, and it lets one wait for the other.
  std::unique_ptr<TRestClient> fRestClient;
  std::mutex fPrintQueueLock;  // a print request may run while the service stops the queue
  // The engine's PathDLL is set by a session start while "/version", which needs no session,
  // may read it from another connection.
  mutable std::mutex fLibraryFolderLock;
  TPrintQueue* fPrintQueue = nullptr;
  // The payer_name of the running cancellation, when its request carried one; the result then
  // reports it instead of fPayerName. Set and read by the holder of fComponentLock.
  std::optional<std::string> fCancellationPayerName;
  // Last: joined before anything it uses goes away.
  std::jthread fStartupSettlement;
};
