// A word of flags that any thread may set and that threads may wait on.
//
// It replaces a mutex and a condition variable where one thread waits for
// one of a few events, such as "the reply is here" or "the caller gave up":
// a waiter sleeps in the kernel (a futex on the word itself) without
// spinning, and Set makes a system call only when someone sleeps. With a
// condition variable the same hand-over costs three system calls: the
// wait, the wake and the wake that glibc makes when the woken thread gives
// the mutex back.
#pragma once

#include <atomic>
#include <cstdint>

namespace vardel {

class WaitFlags {
 public:
  // The flags a caller may use; the top bit is the word's own.
  static constexpr std::uint32_t kAll = 0x7fffffffu;

  // Sets bits (within kAll) and wakes every waiter. What the setting thread
  // wrote before is visible to a thread that then sees the bits.
  void Set(std::uint32_t bits);
  // The flags set so far.
  std::uint32_t Load() const { return word_.load(std::memory_order_acquire) & kAll; }
  // Waits until a flag is set; returns the flags.
  std::uint32_t Wait();

 private:
  static constexpr std::uint32_t kSleeping = 0x80000000u;  // a waiter is, or is about to be, asleep

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace vardel
