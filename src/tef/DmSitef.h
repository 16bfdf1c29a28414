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
#include <memory>
#include <optional>
#include <string>

#include "platform/Currency.h"
#include "platform/LogFunction.h"
#include "websocket/SessionList.h"

class IniFile;
class TClientConnection;

class TDmSitef {
 public:
  TDmSitef(std::string programFolder, IniFile& ini, LogFunction log,
           TSessionList::Clock clock = nullptr);
  ~TDmSitef();
  TDmSitef(const TDmSitef&) = delete;
  TDmSitef& operator=(const TDmSitef&) = delete;

  // Connection-server hooks, called on the connection's own thread. RouteTargeting throws (and
  // the server closes the connection) when the message is JSON but not an object.
  void RouteTargeting(const std::string& pContent, TClientConnection& pIdContext);
  void MessagePassEnded();
  void ConnectionEnded();

  static std::string BuildErrorMessage(const std::string& text);
  // Both act on the connection being served by the calling thread; a send with none is logged
  // and dropped, a read with none throws.
  void SendClientMessage(const std::string& pMsg);
  void SendSampleMsg(const std::string& pMsg);
  void DecodeWebSocketFrame(std::string& decodedMessage);

  // Random version-4 identifier, 36 upper-case characters; empty when no random bytes are available.
  static std::string GenerateUUID();
  // Sends the error itself and returns false when the message has no valid session.
  bool ValidateSession(const std::string& pContent, TClientConnection& pIdContext,
                       std::optional<TSession>& pSession);

  // Route handlers: each gets the whole message and parses it itself.
  void CreateSession(const std::string& pConfig, TClientConnection& pIdContext);
  void FinishSession(const std::string& pContent, const TSession* pSession);
  void InitializeSiTef(const std::string& pContent, const TSession* pSession);
  void CheckPinpad(const std::string& pContent, const TSession* pSession);
  void CheckFileVersion(const std::string& pContent, const TSession* pSession);
  void StartTransaction(const std::string& pContent, const TSession* pSession);
  void CancelTransactionInProgress(const std::string& pContent);
  void Print(const std::string& pContent, const TSession* pSession);

  TSessionList& SessionList() { return *FSessionList; }
  const std::string& ProgramFolder() const { return fProgramFolder; }
  // Where the CliSiTef library is looked up for its version.
  std::string CliSiTefLibraryFile() const;

  std::string fUltimaMsg;
  std::string fLastContentReceived;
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
  // Reply of a route whose handler this build does not have yet: an error, never a success.
  void SendRouteNotAvailable(const std::string& route);

  std::string fProgramFolder;
  IniFile& fIni;
  LogFunction fLog;
};
