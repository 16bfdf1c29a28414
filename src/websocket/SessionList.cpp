/*
 * Keeps the session registry: each entry stores the local expiration it was given and a monotonic
 * deadline taken from the gap between that expiration and the current local time. Add, lookup,
 * delete and count hold the mutex; the expiry check reads only the session passed to it.
 */
#include "websocket/SessionList.h"

#include <algorithm>
#include <cmath>

namespace {

// TDateTime counts days here, so 0.5 becomes 43200000 ms.
long long ToMilliseconds(TDateTime t) { return std::llround(t * 86400000.0); }

}  // namespace

TSessionList::TSessionList(TClock clock) : fClock(std::move(clock)) {
  const TClock system = TClock::System();
  // Clock functions left empty fall back to the system's.
  if (!fClock.Wall) fClock.Wall = system.Wall;
  if (!fClock.Monotonic) fClock.Monotonic = system.Monotonic;
}

void TSessionList::AddItem(const std::string& pSession_UUID, TDateTime pExpirationDateTime,
                           const TClientConnection* pIdContext) {
  // An expiration 1800 s ahead gives 1800000 ms; one already past gives a negative lifetime and a
  // deadline already reached.
  const auto lifetime = std::chrono::milliseconds(ToMilliseconds(pExpirationDateTime) - ToMilliseconds(CurrentTime()));
  const auto deadline = fClock.Monotonic() + lifetime;
  std::lock_guard<std::mutex> guard(fLock);
  FList.emplace_back(pSession_UUID, pExpirationDateTime, pIdContext, deadline);
}

std::optional<TSession> TSessionList::GetSession(const std::string& pSession_UUID) const {
  std::lock_guard<std::mutex> guard(fLock);
  auto it = std::find_if(FList.begin(), FList.end(),
                         [&](const TSession& s) { return s.Session_UUID() == pSession_UUID; });
  if (it == FList.end()) return std::nullopt;
  return *it;
}

void TSessionList::DeleteItem(const std::string& pSession_UUID) {
  std::lock_guard<std::mutex> guard(fLock);
  auto it = std::find_if(FList.begin(), FList.end(),
                         [&](const TSession& s) { return s.Session_UUID() == pSession_UUID; });
  if (it != FList.end()) FList.erase(it);
}

size_t TSessionList::Count() const {
  std::lock_guard<std::mutex> guard(fLock);
  return FList.size();
}

TDateTime TSessionList::ExpirationFromNow() const {
  return CurrentTime() + kLifetimeSeconds / 86400.0;
}

bool TSessionList::IsExpired(const TSession& session) const {
  return std::chrono::floor<std::chrono::milliseconds>(fClock.Monotonic()) >=
         std::chrono::floor<std::chrono::milliseconds>(session.Deadline());
}
