#include "internal/base/waitflags.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(WaitFlags, FlagsSetBeforeTheWaitAreReturnedAtOnceAndAccumulate) {
  WaitFlags f;
  EXPECT_EQ(f.Load(), 0u);
  f.Set(1);
  f.Set(4);
  f.Set(1);
  EXPECT_EQ(f.Wait(), 5u);
  EXPECT_EQ(f.Load(), 5u);
}

// Many hand-overs between two threads, each on a fresh word, so that the
// waiter is sometimes asleep and sometimes still on its way when the flag
// comes: a lost wake-up hangs the test, and the text written before Set
// must be seen after Wait.
TEST(WaitFlags, EveryHandOverWakesTheWaiterAndPublishesWhatCameBefore) {
  constexpr int kRounds = 20000;
  struct Round {
    WaitFlags ready, answered;
    std::string text;
  };
  std::vector<std::unique_ptr<Round>> rounds;
  for (int i = 0; i < kRounds; ++i) rounds.push_back(std::make_unique<Round>());
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      Round& r = *rounds[i];
      r.ready.Wait();
      r.text += "+answer";
      r.answered.Set(2);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    Round& r = *rounds[i];
    r.text = std::to_string(i);
    r.ready.Set(1);
    ASSERT_EQ(r.answered.Wait(), 2u);
    ASSERT_EQ(r.text, std::to_string(i) + "+answer");
  }
  peer.join();
}

TEST(WaitFlags, OneSetWakesEveryWaiter) {
  WaitFlags f;
  std::vector<std::thread> waiters;
  std::vector<std::uint32_t> seen(4, 0);
  for (std::size_t i = 0; i < seen.size(); ++i) waiters.emplace_back([&, i] { seen[i] = f.Wait(); });
  f.Set(3);
  for (std::thread& t : waiters) t.join();
  for (std::uint32_t v : seen) EXPECT_EQ(v, 3u);
}

}  // namespace
}  // namespace vardel
