#pragma once
// Who drives the TEF component, and whether that is the settling of payments. A settlement
// (payments left open, the callback and confirmation of an approved payment) is short and always
// ends, so a request that meets one waits for it; a dialogue may last minutes, so a request that
// meets one is turned away at once.
//
//   TComponentGate gate;
//   TComponentGate::TLease lease = gate.Acquire([&] { /* tell the front end it waits */ });
//   if (!lease) return;              // another request's dialogue holds the component
//   gate.SetSettling(true);          // callers that wait from now on are let in when it ends
//   ...
//   gate.SetSettling(false);         // a dialogue follows: later callers are turned away
//
// A lease may be handed to another thread (the start-up settlement runs on one of its own).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class TComponentGate {
 public:
  class TLease {
   public:
    TLease() = default;
    TLease(TLease&& other) noexcept : fGate(other.fGate) { other.fGate = nullptr; }
    TLease& operator=(TLease&& other) noexcept;
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;
    ~TLease() { Release(); }

    explicit operator bool() const { return fGate != nullptr; }
    void Release();

   private:
    friend class TComponentGate;
    explicit TLease(TComponentGate* gate) : fGate(gate) {}
    TComponentGate* fGate = nullptr;
  };

  // Free: taken at once. Held by a settlement: `onWait` runs once (without the gate's lock), the
  // call waits until the holder lets go or starts a dialogue, and takes the component when it is
  // free by then. Held by anything else: an empty lease, at once.
  TLease Acquire(const std::function<void()>& onWait = {});
  // Taken only when free at this moment.
  TLease TryAcquire();
  // Waits for the component however long that takes.
  TLease AcquireBlocking();

  // Only the holder says what it does; releasing the lease ends a settlement too.
  void SetSettling(bool settling);
  bool Settling() const;
  // Waits until nothing is being settled; false when `deadline` came first.
  bool WaitWhileSettling(std::chrono::steady_clock::time_point deadline) const;

 private:
  void Release();

  mutable std::mutex fLock;
  mutable std::condition_variable fChanged;
  bool fHeld = false;
  bool fSettling = false;
};
