/*
 * Tests TSessionList against a clock the fixture controls: a wall time counted in days and a
 * monotonic offset, both read through lambdas handed to the list. Sessions are added with
 * ExpirationFromNow, looked up by exact id and judged by IsExpired. The tests move one clock or
 * both to show that expiry follows the monotonic one alone. A last test shares one list among four
 * threads.
 */
#include "websocket/SessionList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class SessionListTest : public ::testing::Test {
 protected:
  // Wall clock and monotonic clock, moved by the tests.
  TDateTime now = EncodeDateTime(2025, 3, 10, 23, 45, 0, 0);
  std::chrono::milliseconds elapsed{0};
  // The list reads time only through these two lambdas, so a test moves time by changing now or
  // elapsed; Pass moves both together.
  TSessionList sessions{
      TClock{[this] { return ToTimePoint(now); }, [this] { return std::chrono::steady_clock::time_point(elapsed); }}};

  void Pass(std::chrono::milliseconds d) {
    elapsed += d;
    // now counts days, so milliseconds are divided by 86400000: ten minutes add 600000/86400000,
    // about 0.00694 of a day.
    now += d.count() / 86400000.0;
  }
};

TEST_F(SessionListTest, ExpiresExactlyThirtyMinutesAfterCreation) {
  const TDateTime created = now;
  const auto start = elapsed;
  sessions.AddItem("A", sessions.ExpirationFromNow(), nullptr);
  // 1800/86400 of a day is thirty minutes; the tolerance of 0.5/86400000 of a day is half a
  // millisecond.
  EXPECT_NEAR(sessions.GetSession("A")->ExpirationDateTime(), created + 1800 / 86400.0, 0.5 / 86400000);
  struct Case {
    int minutes, seconds, msec;
    bool expired;
  };
  const Case cases[] = {{0, 0, 0, false},  {29, 59, 0, false}, {29, 59, 999, false},
                        {30, 0, 0, true},  {30, 0, 1, true},   {120, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minutes) + ":" + std::to_string(c.seconds) + "." + std::to_string(c.msec));
    // Only the monotonic clock moves here while the wall clock stays at creation; the boundary is
    // inclusive: 1799999 ms is still live and 1800000 ms is expired.
    elapsed = start + std::chrono::milliseconds(c.minutes * 60000 + c.seconds * 1000 + c.msec);
    auto s = sessions.GetSession("A");
    ASSERT_TRUE(s);
    EXPECT_EQ(sessions.IsExpired(*s), c.expired);
  }
}

TEST_F(SessionListTest, LookupsAreExactAndTakeTheFirstMatch) {
  int c1 = 0, c2 = 0;
  // The two ints only supply distinct pointers, which are compared as the sessions' contexts.
  auto* conn1 = reinterpret_cast<const TClientConnection*>(&c1);
  auto* conn2 = reinterpret_cast<const TClientConnection*>(&c2);
  sessions.AddItem("ABC-1", 1.0, conn1);
  // Both sessions share one id: GetSession returns the one added first, and each DeleteItem
  // removes only that first match, so the second one surfaces.
  sessions.AddItem("ABC-1", 2.0, conn2);
  EXPECT_FALSE(sessions.GetSession("abc-1"));
  EXPECT_FALSE(sessions.GetSession("ABC-"));
  EXPECT_FALSE(sessions.GetSession("ABC-1 "));
  auto first = sessions.GetSession("ABC-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ExpirationDateTime(), 1.0);
  EXPECT_EQ(first->IdContext(), conn1);

  sessions.DeleteItem("ABC-1");
  auto second = sessions.GetSession("ABC-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ExpirationDateTime(), 2.0);
  sessions.DeleteItem("ABC-1");
  EXPECT_FALSE(sessions.GetSession("ABC-1"));
  sessions.DeleteItem("ABC-1");  // nothing left: no effect
  EXPECT_EQ(sessions.Count(), 0u);
}

TEST_F(SessionListTest, TwoSessionsExpireEachOnItsOwnTime) {
  sessions.AddItem("first", sessions.ExpirationFromNow(), nullptr);
  Pass(std::chrono::minutes(10));
  sessions.AddItem("second", sessions.ExpirationFromNow(), nullptr);
  Pass(std::chrono::minutes(25));
  // first expires at minute 30 and second at minute 40, so at minute 35 only first has expired.
  EXPECT_TRUE(sessions.IsExpired(*sessions.GetSession("first")));
  EXPECT_FALSE(sessions.IsExpired(*sessions.GetSession("second")));
}

TEST_F(SessionListTest, SettingTheSystemTimeNeitherStretchesNorCutsASession) {
  struct Case {
    const char* name;
    double wallHours;
    int minutes;
    bool expired;
  };
  const Case cases[] = {
      {"set back two hours, 30 minutes on", -2, 30, true},
      {"set back two hours, 29 minutes on", -2, 29, false},
      {"set forward a day, 1 minute on", 24, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions.AddItem(c.name, sessions.ExpirationFromNow(), nullptr);
    // The wall clock jumps by hours while the monotonic clock moves only minutes; the outcome
    // follows the minutes alone.
    now += c.wallHours / 24;
    Pass(std::chrono::minutes(c.minutes));
    EXPECT_EQ(sessions.IsExpired(*sessions.GetSession(c.name)), c.expired);
  }
}

TEST(SessionListConcurrencyTest, ThreadsAddLookUpAndRemoveSafely) {
  TSessionList sessions;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sessions, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        sessions.AddItem(id, sessions.ExpirationFromNow(), nullptr);
        EXPECT_TRUE(sessions.GetSession(id));
        if (i % 2) sessions.DeleteItem(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads add 500 ids each and delete those with odd i, so 250 remain per thread and 1000
  // in all.
  EXPECT_EQ(sessions.Count(), 4u * 250u);
}

}  // namespace
