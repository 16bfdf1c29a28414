#pragma once
// Fixes the clock that AsTimeStamp reads, for the life of the object.
#include "platform/DateTime.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"

class ScopedTefClock {
 public:
  explicit ScopedTefClock(TDateTime agora) {
    TZuCliSiTefInformacao::SetClock([agora] { return agora; });
  }
  ~ScopedTefClock() { TZuCliSiTefInformacao::SetClock(nullptr); }
  ScopedTefClock(const ScopedTefClock&) = delete;
  ScopedTefClock& operator=(const ScopedTefClock&) = delete;
};
