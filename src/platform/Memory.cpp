#include "platform/Memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void UseFewMallocArenas() { mallopt(M_ARENA_MAX, 2); }

void ReturnFreeMemory() { malloc_trim(0); }

void ReleaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  volatile char here = 0;
  const auto at = reinterpret_cast<uintptr_t>(&here);
  const auto bottom = reinterpret_cast<uintptr_t>(base);
  // A local kept off the stack (a sanitizer's fake frames) tells nothing about it.
  if (at < bottom || at >= bottom + size) return;
  // The stack grows down; a page below this frame is left for the call that gives the rest back.
  const uintptr_t low = (bottom + page - 1) & ~(page - 1);
  const uintptr_t high = (at & ~(page - 1)) - page;
  if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}
