#pragma once
// Open front-end sessions. A session is a random identifier that stays valid for a fixed
// 30 minutes from its creation, counted on the monotonic clock so that setting the system time
// neither stretches nor cuts it; using it does not extend it. Connection threads share the
// registry, so every operation takes the registry's lock and lookups return copies.
//
//   TSessionList sessions;                       // the system's clocks
//   sessions.AddItem(uuid, sessions.ExpirationFromNow(), &conn);
//   if (auto s = sessions.GetSession(uuid); s && !sessions.IsExpired(*s)) ...
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/DateTime.h"

class TClientConnection;

class TSession {
 public:
  TSession(std::string session_UUID, TDateTime expirationDateTime, const TClientConnection* idContext,
           std::chrono::steady_clock::time_point deadline = {})
      : FIdContext(idContext),
        FSession_UUID(std::move(session_UUID)),
        FExpirationDateTime(expirationDateTime),
        fDeadline(deadline) {}

  // The connection that opened the session: identity only, it may have closed since.
  const TClientConnection* IdContext() const { return FIdContext; }
  const std::string& Session_UUID() const { return FSession_UUID; }
  // Local time from which the session is expired, as told to the front end.
  TDateTime ExpirationDateTime() const { return FExpirationDateTime; }
  // The same moment on the monotonic clock, which decides.
  std::chrono::steady_clock::time_point Deadline() const { return fDeadline; }

 private:
  const TClientConnection* FIdContext;
  std::string FSession_UUID;
  TDateTime FExpirationDateTime;
  std::chrono::steady_clock::time_point fDeadline;
};

class TSessionList {
 public:
  static constexpr int kLifetimeSeconds = 1800;

  explicit TSessionList(TClock clock = TClock::System());

  // The session lasts from now until `pExpirationDateTime` (local time) as the monotonic clock
  // counts it.
  void AddItem(const std::string& pSession_UUID, TDateTime pExpirationDateTime,
               const TClientConnection* pIdContext);
  // The first session with exactly this identifier (case-sensitive), as a copy.
  std::optional<TSession> GetSession(const std::string& pSession_UUID) const;
  // Removes the first session with exactly this identifier; nothing when there is none.
  void DeleteItem(const std::string& pSession_UUID);
  size_t Count() const;

  TDateTime CurrentTime() const { return fClock.LocalNow(); }
  TDateTime ExpirationFromNow() const;
  // True from the session's deadline on, on the monotonic clock, to the millisecond.
  bool IsExpired(const TSession& session) const;

 private:
  TClock fClock;
  mutable std::mutex fLock;
  std::vector<TSession> FList;
};
