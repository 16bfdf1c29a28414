/*
 * Hands the TEF component to one holder at a time through move-only leases, whose destructor or
 * Release frees the gate; a mutex guards the held and settling flags and a condition variable
 * wakes waiters whenever either changes.
 */
#include "tef/ComponentGate.h"

TComponentGate::TLease& TComponentGate::TLease::operator=(TLease&& other) noexcept {
  // A self-move must not release the lease it is about to keep.
  if (this != &other) {
    // Frees the gate this lease held before taking over the other's.
    Release();
    fGate = other.fGate;
    other.fGate = nullptr;
  }
  return *this;
}

void TComponentGate::TLease::Release() {
  if (fGate == nullptr) return;
  fGate->Release();
  fGate = nullptr;
}

TComponentGate::TLease TComponentGate::Acquire(const std::function<void()>& onWait) {
  std::unique_lock<std::mutex> lock(fLock);
  if (!fHeld) {
    fHeld = true;
    return TLease(this);
  }
  // Held by a dialogue: refused at once, and onWait never runs.
  if (!fSettling) return TLease();
  if (onWait) {
    // onWait runs unlocked so it may send to the front end while the holder can still change the
    // flags.
    lock.unlock();
    onWait();
    lock.lock();
  }
  fChanged.wait(lock, [this] { return !fHeld || !fSettling; });
  // Woken because the holder began a dialogue rather than let go: refused.
  if (fHeld) return TLease();
  fHeld = true;
  return TLease(this);
}

TComponentGate::TLease TComponentGate::TryAcquire() {
  std::lock_guard<std::mutex> lock(fLock);
  if (fHeld) return TLease();
  fHeld = true;
  return TLease(this);
}

TComponentGate::TLease TComponentGate::AcquireBlocking() {
  std::unique_lock<std::mutex> lock(fLock);
  fChanged.wait(lock, [this] { return !fHeld; });
  fHeld = true;
  return TLease(this);
}

void TComponentGate::SetSettling(bool settling) {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fSettling = settling;
  }
  fChanged.notify_all();
}

bool TComponentGate::Settling() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fHeld && fSettling;
}

bool TComponentGate::WaitWhileSettling(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(fLock);
  // Returns the predicate's value, so false only when the deadline passes while a settlement still
  // holds the component.
  return fChanged.wait_until(lock, deadline, [this] { return !fHeld || !fSettling; });
}

void TComponentGate::Release() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fHeld = false;
    // Clearing settling here means the next holder always starts as not settling.
    fSettling = false;
  }
  fChanged.notify_all();
}
