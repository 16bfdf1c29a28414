/*
 * Builds the system clock pair and notices wall-clock changes. SystemNow reads the system wall
 * time, shifted in test builds by an offset re-read from a file on each call.
 * TWallClockWatch::Look compares how far each clock moved since the previous look, under a mutex
 * so threads can share one watch.
 */
#include "platform/Clock.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

std::chrono::system_clock::time_point TClock::SystemNow() {
  const auto now = std::chrono::system_clock::now();
#ifdef KELVRA_TEST_HOOKS
  if (const char* file = std::getenv("KELVRA_TEST_WALL_CLOCK_OFFSET_FILE")) {
    double seconds = 0;
    // An unreadable file or one with no number leaves the time unshifted.
    if (std::ifstream in(file); in >> seconds)
      return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
#endif
  return now;
}

TClock TClock::System() {
  return TClock{SystemNow, [] { return std::chrono::steady_clock::now(); }};
}

TWallClockWatch::TWallClockWatch(TClock clock, std::chrono::seconds tolerance)
    : fClock(std::move(clock)), fTolerance(tolerance) {}

std::optional<std::chrono::seconds> TWallClockWatch::Look() {
  const auto wall = fClock.Wall();
  const auto monotonic = fClock.Monotonic();
  std::lock_guard<std::mutex> lock(fLock);
  std::optional<std::chrono::seconds> jump;
  if (fLooked) {
    // UTC: a change of daylight saving time is no jump.
    const double wallSeconds = std::chrono::duration<double>(wall - fWall).count();
    const double monotonicSeconds = std::chrono::duration<double>(monotonic - fMonotonic).count();
    // Example: 60 s of monotonic time against 3660 s of wall time gives a jump of +3600 s; a 4 s
    // drift stays within the default 5 s.
    const auto difference = std::chrono::seconds(std::llround(wallSeconds - monotonicSeconds));
    if (std::chrono::abs(difference) > fTolerance) jump = difference;
  }
  fLooked = true;
  fWall = wall;
  fMonotonic = monotonic;
  return jump;
}
