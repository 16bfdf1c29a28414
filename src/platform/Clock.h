#pragma once
// The service's two clocks, injected together so that tests can move either. The wall clock says
// what time it is (dates, time stamps, token expiry); the monotonic clock says how long something
// has lasted and never jumps when someone sets the system time.
//
//   TClock clock = TClock::System();
//   TDateTime now = clock.LocalNow();                 // local time
//   auto started = clock.Monotonic();
//   TWallClockWatch watch(clock);
//   if (auto jump = watch.Look()) log("set by " + std::to_string(jump->count()) + " s");
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/DateTime.h"

struct TClock {
  std::function<std::chrono::system_clock::time_point()> Wall;
  std::function<std::chrono::steady_clock::time_point()> Monotonic;

  // The wall clock as local time.
  TDateTime LocalNow() const { return FromTimePoint(Wall()); }

  // The system's clocks.
  static TClock System();
  // The system's wall clock as a time point. Test builds only (KELVRA_TEST_HOOKS): moved by the
  // number of seconds in the file that KELVRA_TEST_WALL_CLOCK_OFFSET_FILE names, so that an
  // end-to-end test can set the service's time back and forth.
  static std::chrono::system_clock::time_point SystemNow();
};

// Notices that the wall clock was set: between two looks it moved by more (or less) than the
// monotonic clock did, beyond a tolerance.
class TWallClockWatch {
 public:
  explicit TWallClockWatch(TClock clock, std::chrono::seconds tolerance = std::chrono::seconds(5));

  // How far the wall clock was set since the last look (negative: back), when that is beyond
  // the tolerance; the first look only takes the bearings.
  std::optional<std::chrono::seconds> Look();

 private:
  TClock fClock;
  std::chrono::seconds fTolerance;
  std::mutex fLock;
  bool fLooked = false;
  std::chrono::system_clock::time_point fWall;
  std::chrono::steady_clock::time_point fMonotonic;
};
