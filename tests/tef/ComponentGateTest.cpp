/*
 * Tests a gate that lets one holder use the component at a time. Acquire returns a lease that
 * tests false when it is refused. A caller that meets a holder in a dialogue is refused at once. A
 * caller that meets a settlement first runs its wait callback, then gets the lease if the holder
 * releases it, or is refused if settling is switched off. Releasing a lease also ends settling,
 * from whichever thread holds it.
 */
#include "tef/ComponentGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ComponentGate, AFreeComponentIsTakenAndADialogueTurnsOthersAwayAtOnce) {
  TComponentGate gate;
  TComponentGate::TLease holder = gate.Acquire();
  ASSERT_TRUE(holder);
  bool waited = false;
  // The callback runs only when the caller is about to wait; a dialogue refuses without calling
  // it.
  EXPECT_FALSE(gate.Acquire([&] { waited = true; }));
  EXPECT_FALSE(gate.TryAcquire());
  EXPECT_FALSE(waited);
  holder.Release();
  EXPECT_TRUE(gate.TryAcquire());
}

// What a caller that meets a settlement gets, by what the holder does next.
TEST(ComponentGate, ACallerThatMeetsASettlementWaitsForIt) {
  struct Case {
    const char* name;
    bool holderStartsADialogue;  // instead of letting go
    bool expectTaken;
  };
  const Case cases[] = {
      {"the holder lets go: the waiter has it", false, true},
      {"a dialogue follows the settlement: the waiter is turned away", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TComponentGate gate;
    TComponentGate::TLease holder = gate.Acquire();
    gate.SetSettling(true);
    EXPECT_TRUE(gate.Settling());

    // The waiter fulfils this promise from its callback, so the holder acts only after the waiter
    // is inside Acquire.
    std::promise<void> waiting;
    std::future<bool> taken = std::async(std::launch::async, [&] {
      return static_cast<bool>(gate.Acquire([&] { waiting.set_value(); }));
    });
    waiting.get_future().wait();
    if (c.holderStartsADialogue) gate.SetSettling(false);
    else holder.Release();
    EXPECT_EQ(taken.get(), c.expectTaken);
  }
}

TEST(ComponentGate, ALeaseHandedToAnotherThreadIsReleasedThere) {
  TComponentGate gate;
  TComponentGate::TLease lease = gate.AcquireBlocking();
  gate.SetSettling(true);
  // The lease is moved into the worker, so only the worker's Release frees the gate; the
  // AcquireBlocking below waits until it does.
  std::thread worker([lease = std::move(lease)]() mutable { lease.Release(); });
  // Released by the worker: a blocking caller gets it, and nothing is settling any more.
  TComponentGate::TLease next = gate.AcquireBlocking();
  worker.join();
  EXPECT_TRUE(next);
  EXPECT_FALSE(gate.Settling());
}

TEST(ComponentGate, WaitingWhileSettlingEndsWithTheSettlementOrAtTheDeadline) {
  TComponentGate gate;
  EXPECT_TRUE(gate.WaitWhileSettling(std::chrono::steady_clock::now()));
  TComponentGate::TLease holder = gate.Acquire();
  EXPECT_TRUE(gate.WaitWhileSettling(std::chrono::steady_clock::now()));  // a dialogue is no settlement
  gate.SetSettling(true);
  // A deadline already past, while settling, returns false at once.
  EXPECT_FALSE(gate.WaitWhileSettling(std::chrono::steady_clock::now() - 1s));

  std::future<bool> ended = std::async(std::launch::async, [&] {
    return gate.WaitWhileSettling(std::chrono::steady_clock::now() + 1h);
  });
  // The release ends the settlement, and this wakes the waiter with true long before its one-hour
  // deadline.
  holder.Release();
  EXPECT_TRUE(ended.get());
}

}  // namespace
