#include "internal/base/waitflags.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace vardel {

namespace {

// The futex calls on the word. The kernel compares the word with `expected`
// before it puts the thread to sleep, so a Set between the waiter's last
// look and its sleep makes the wait return at once: no wake-up is lost.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void WaitFlags::Set(std::uint32_t bits) {
  const std::uint32_t before = word_.fetch_or(bits & kAll, std::memory_order_acq_rel);
  if ((before & kSleeping) != 0) futexWakeAll(word_);
}

std::uint32_t WaitFlags::Wait() {
  std::uint32_t v = word_.load(std::memory_order_acquire);
  while ((v & kAll) == 0) {
    // Announce the sleep first, so that Set knows to wake; a failed
    // exchange means the word changed, and it is looked at again.
    if ((v & kSleeping) == 0 &&
        !word_.compare_exchange_weak(v, v | kSleeping, std::memory_order_acquire, std::memory_order_acquire)) {
      continue;
    }
    // Returns on a wake, at once when the word is no longer `kSleeping`,
    // and spuriously on a signal; the loop looks again in every case.
    futexWait(word_, kSleeping);
    v = word_.load(std::memory_order_acquire);
  }
  return v & kAll;
}

}  // namespace vardel
