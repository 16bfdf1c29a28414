#pragma once
// The TLS WebSocket listener: one thread accepts, one thread per connection runs the opening
// handshake and then one pass per client message, handing each message to the router.
//
//   TServerThread server(443, "/opt/kelvra", {.onMessage = Route, .onPassEnd = {}, .onDisconnect =
//                        CancelPending}, GravaLog);
//   server.SetBindAddress("127.0.0.1");     // optional; default every local address
//   server.Start();          // activation failures are logged and end the thread
//   ...
//   server.Stop();           // closes the listener and every connection, joins all threads
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/LogFunction.h"
#include "websocket/ClientConnection.h"
#include "websocket/MessageBudget.h"

class TTlsContext;
class TTlsListener;
class TTlsSocket;

enum class TClientState { csHandshake, csConnected };

// Per-connection state; lives as long as its connection thread.
struct TClientData {
  TClientState State = TClientState::csHandshake;
};

struct TServerHandlers {
  // One whole client message; runs on the connection's thread. `conn` is where replies and
  // further reads of this request go. An exception ends that connection.
  std::function<void(const std::string& text, TClientConnection& conn)> onMessage;
  // After every message pass of a connected client.
  std::function<void()> onPassEnd;
  // Once for every connection that ends after its TLS handshake succeeded, unless its opening
  // handshake was refused.
  std::function<void()> onDisconnect;
  // Stop has closed the listener; the open connections are closed when this returns, so that
  // work under way can still answer its client first.
  std::function<void()> beforeClosingConnections;
  // The listener could not be activated; `line` is what was written to the log.
  std::function<void(const std::string& line)> onActivationFailed;
};

// What one client, or all of them together, may hold; each limit is logged when it acts.
struct TServerLimits {
  // Connections open at once; one more is closed as soon as it is accepted.
  size_t maxConnections = 64;
  // From accept to the end of the WebSocket opening handshake (TLS included).
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // A connection without a session that has sent nothing for this long is closed; at the cap,
  // the one without a session that has been silent longest gives way to a newcomer.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // A message once begun must be whole within this.
  std::chrono::milliseconds messageTimeout{std::chrono::seconds(120)};
  // Bytes of messages still arriving, summed over all connections.
  uint64_t maxUnfinishedBytes = 256ull * 1024 * 1024;
};

class TServerThread {
 public:
  TServerThread(int port, std::string programFolder, TServerHandlers handlers, LogFunction log,
                TServerLimits limits = {});
  ~TServerThread();
  TServerThread(const TServerThread&) = delete;
  TServerThread& operator=(const TServerThread&) = delete;

  // Listen on this address only (an IPv4 or IPv6 literal); empty: every local address. Before Start.
  void SetBindAddress(std::string address) { bindAddress_ = std::move(address); }
  // Origins allowed to open a WebSocket (ParseAllowedOrigins); empty: every Origin. Before Start.
  void SetAllowedOrigins(std::vector<std::string> origins) { allowedOrigins_ = std::move(origins); }

  // Starts the thread that activates the listener and accepts connections.
  void Start();
  // Closes the listener and every open connection and waits for all their threads.
  void Stop();

  // Waits until activation finished; the bound port (useful with port 0), or 0 when it failed.
  int WaitActive(std::chrono::milliseconds timeout);
  bool Active() const { return active_; }

 private:
  struct TConnection;

  void Execute();
  void AcceptLoop();
  // Gives the client its thread; at the connection cap the idle connection without a session
  // silent longest is closed to make room, and without one the client is closed at once.
  void Admit(std::unique_ptr<TTlsSocket> socket);
  // The connection that gives way to a newcomer at the cap, or null. Holds lock_.
  TConnection* LongestIdleWithoutSession();
  void ServeConnection(TConnection& connection);
  // Makes the accept thread look at the deadlines again.
  void WakeAcceptThread();
  // Joins the threads of ended connections; their sockets are already closed.
  void ReapFinished();
  // Shuts down connections whose opening handshake ran past its deadline and connections
  // without a session idle past the idle limit; returns how long until the next deadline
  // (negative: none pending).
  std::chrono::milliseconds EnforceDeadlines();
  void Log(const std::string& line);

  const int port_;
  const std::string programFolder_;
  const TServerHandlers handlers_;
  const LogFunction log_;
  const TServerLimits limits_;
  TMessageBudget budget_;
  size_t refusedOverCap_ = 0;  // accept thread only: connections closed in the current burst
  size_t evictedAtCap_ = 0;    // accept thread only: idle ones closed for newcomers, this burst
  // accept thread only: memory of ended connections not yet given back, and when it last was
  bool returnMemory_ = false;
  std::chrono::steady_clock::time_point lastMemoryReturn_;
  std::string bindAddress_;
  std::vector<std::string> allowedOrigins_;

  std::thread thread_;
  std::unique_ptr<TTlsContext> context_;
  std::unique_ptr<TTlsListener> listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> active_{false};

  std::mutex lock_;  // guards the fields below and listener_ while it is being set up
  std::condition_variable activated_;
  bool activationDone_ = false;
  int boundPort_ = 0;
  std::list<std::unique_ptr<TConnection>> connections_;
};
