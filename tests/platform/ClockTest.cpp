#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace {

TEST(WallClockWatch, TellsHowFarTheSystemTimeWasSetBetweenTwoLooks) {
  struct Case {
    const char* name;
    double wallSeconds;  // how far the wall clock moved between the looks
    int elapsedSeconds;  // how far the monotonic clock did
    std::optional<long long> jump;
  };
  const Case cases[] = {
      {"time passing", 600, 600, std::nullopt},
      {"a little drift", 603, 600, std::nullopt},
      {"set back two hours", 600 - 7200, 600, -7200},
      {"set forward a day", 86400 + 1, 1, 86400},
      {"stopped while the clock was set back a minute", -60, 0, -60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDateTime wall = EncodeDateTime(2026, 12, 12, 12, 0, 0, 0);
    std::chrono::steady_clock::time_point monotonic{};
    TWallClockWatch watch(TClock{[&] { return ToTimePoint(wall); }, [&] { return monotonic; }});
    EXPECT_FALSE(watch.Look());  // the first look only takes the bearings
    wall += c.wallSeconds / 86400;
    monotonic += std::chrono::seconds(c.elapsedSeconds);
    const auto jump = watch.Look();
    ASSERT_EQ(jump.has_value(), c.jump.has_value());
    if (jump) {
      EXPECT_EQ(jump->count(), *c.jump);
    }
    EXPECT_FALSE(watch.Look());  // told once
  }
}

}  // namespace
