#pragma once
// Open front-end sessions. A session is a random identifier that stays valid for a fixed
// 30 minutes from its creation; using it does not extend it. Connection threads share the
// registry, so every operation takes the registry's lock and lookups return copies.
//
//   TSessionList sessions;                       // clock = local wall time
//   sessions.AddItem(uuid, sessions.ExpirationFromNow(), &conn);
//   if (auto s = sessions.GetSession(uuid); s && !sessions.IsExpired(*s)) ...
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/DateTime.h"

class TClientConnection;

class TSession {
 public:
  TSession(std::string session_UUID, TDateTime expirationDateTime, const TClientConnection* idContext)
      : FIdContext(idContext), FSession_UUID(std::move(session_UUID)), FExpirationDateTime(expirationDateTime) {}

  // The connection that opened the session: identity only, it may have closed since.
  const TClientConnection* IdContext() const { return FIdContext; }
  const std::string& Session_UUID() const { return FSession_UUID; }
  // Local time from which the session is expired.
  TDateTime ExpirationDateTime() const { return FExpirationDateTime; }

 private:
  const TClientConnection* FIdContext;
  std::string FSession_UUID;
  TDateTime FExpirationDateTime;
};

class TSessionList {
 public:
  using Clock = std::function<TDateTime()>;
  static constexpr int kLifetimeSeconds = 1800;

  explicit TSessionList(Clock clock = Now);

  void AddItem(const std::string& pSession_UUID, TDateTime pExpirationDateTime,
               const TClientConnection* pIdContext);
  // The first session with exactly this identifier (case-sensitive), as a copy.
  std::optional<TSession> GetSession(const std::string& pSession_UUID) const;
  // Removes the first session with exactly this identifier; nothing when there is none.
  void DeleteItem(const std::string& pSession_UUID);
  size_t Count() const;

  TDateTime CurrentTime() const { return fClock(); }
  TDateTime ExpirationFromNow() const;
  // True from the session's expiration moment on, compared to the millisecond.
  bool IsExpired(const TSession& session) const;

 private:
  Clock fClock;
  mutable std::mutex fLock;
  std::vector<TSession> FList;
};
