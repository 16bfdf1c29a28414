#pragma once
// Memory that all connections together may hold for messages still arriving. Each connection
// takes a frame's declared size before reading it and gives its share back when the message is
// complete (or dropped), so many slow senders cannot add up to more than the limit.
//
//   TMessageBudget budget(256ull << 20);
//   if (!budget.Take(frameLength)) { /* close with 1009 */ }
//   ...
//   budget.Give(frameLength);
#include <atomic>
#include <cstdint>

class TMessageBudget {
 public:
  explicit TMessageBudget(uint64_t limit) : limit_(limit) {}
  TMessageBudget(const TMessageBudget&) = delete;
  TMessageBudget& operator=(const TMessageBudget&) = delete;

  // Takes `bytes`; false, with nothing taken, when the total held would pass the limit.
  bool Take(uint64_t bytes) {
    uint64_t held = held_.load();
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void Give(uint64_t bytes) { held_.fetch_sub(bytes); }

  uint64_t Limit() const { return limit_; }
  uint64_t Held() const { return held_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};
