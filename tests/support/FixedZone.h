#pragma once
// Puts the process in a given time zone for the life of the object, then restores the previous one.
//   FixedZone zone("America/Sao_Paulo");
#include <stdlib.h>
#include <time.h>

#include <string>

class FixedZone {
 public:
  // The default is UTC-3 without daylight saving.
  explicit FixedZone(const char* zone = "<-03>3") {
    if (const char* old = getenv("TZ")) {
      had_ = true;
      saved_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FixedZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  FixedZone(const FixedZone&) = delete;
  FixedZone& operator=(const FixedZone&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};
