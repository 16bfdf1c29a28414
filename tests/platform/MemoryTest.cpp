#include "platform/Memory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t kDeep = 256 * 1024;

// Touches kDeep bytes of stack below the caller and gives their sum, so nothing is optimised away.
[[gnu::noinline]] int DeepCall(int seed) {
  volatile char block[kDeep];
  for (size_t i = 0; i < kDeep; i += 512) block[i] = static_cast<char>(seed + i);
  int sum = 0;
  for (size_t i = 0; i < kDeep; i += 512) sum += block[i];
  return sum;
}

// Resident pages of the calling thread's stack from its lowest address up to 64 KiB below `at`.
size_t ResidentBelow(uintptr_t at) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* base = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  const uintptr_t high = (at - 64 * 1024) & ~(page - 1);
  std::vector<unsigned char> resident((high - low) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, resident.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char r : resident) n += r & 1;
  return n;
}

TEST(ReleaseUnusedStack, GivesBackWhatDeepCallsLeftAndTheyWorkAgainAfter) {
  std::thread([] {
    volatile char here = 0;
    const auto at = reinterpret_cast<uintptr_t>(&here);
    const int first = DeepCall(1);
    const size_t before = ResidentBelow(at);
    ReleaseUnusedStack();
    const size_t after = ResidentBelow(at);
    EXPECT_GT(before, 0u);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(DeepCall(1), first);
  }).join();
}

}  // namespace
