#pragma once
// Memory that all connections together may hold for client messages: those still arriving and
// those being handled. Each connection takes a frame's declared size before reading it, and an
// inflated message's size as it grows; the share of a message goes back once it has been
// handled (or dropped), so many senders cannot add up to more than the limit.
//
//   TMessageBudget budget(256ull << 20);
//   TMessageBudget::TShare share(&budget);
//   if (!share.Take(frameLength)) { /* close with 1009 */ }
//   ...                                  // the share goes back when `share` ends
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

  // What one message holds of a budget (none: nothing is counted); all of it goes back when the
  // share ends. Moving it hands the message's share on to whoever keeps the message.
  class TShare {
   public:
    explicit TShare(TMessageBudget* budget = nullptr) : budget_(budget) {}
    ~TShare() { Give(held_); }
    TShare(TShare&& other) noexcept : budget_(other.budget_), held_(other.held_) { other.held_ = 0; }
    TShare& operator=(TShare&& other) noexcept {
      if (this != &other) {
        Give(held_);
        budget_ = other.budget_;
        held_ = other.held_;
        other.held_ = 0;
      }
      return *this;
    }
    TShare(const TShare&) = delete;
    TShare& operator=(const TShare&) = delete;

    bool Take(uint64_t bytes) {
      if (budget_ && !budget_->Take(bytes)) return false;
      held_ += bytes;
      return true;
    }
    void Give(uint64_t bytes) {
      if (budget_) budget_->Give(bytes);
      held_ -= bytes;
    }
    // Takes or gives back the difference, so that the share holds `bytes`; false, with nothing
    // changed, when the budget cannot give that much.
    bool Resize(uint64_t bytes) {
      if (bytes > held_) return Take(bytes - held_);
      Give(held_ - bytes);
      return true;
    }
    uint64_t Held() const { return held_; }

   private:
    TMessageBudget* budget_;
    uint64_t held_ = 0;
  };
  uint64_t Held() const { return held_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};
