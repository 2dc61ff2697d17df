#include "internal/base/queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Returns once the thread tid sleeps in the kernel (state S), which a
// thread inside Pop does only while it waits for a value.
void WaitUntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');  // the state follows the command name
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
    std::this_thread::yield();
  }
}

TEST(BoundedQueue, TryPushDropsWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(16);
  for (int i = 1; i <= 17; ++i) EXPECT_EQ(q.TryPush(i), i <= 16) << i;
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(q.Pop(), i);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.TryPush(1);
  q.TryPush(2);
  q.Close();
  q.Close();
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// A reader waiting in Pop wakes for a value, and for the close.
TEST(BoundedQueue, AWaitingPopWakesForAValueAndForTheClose) {
  BoundedQueue<int> q(1);
  std::atomic<pid_t> tid{0};
  std::vector<std::optional<int>> got;
  std::thread consumer([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got.push_back(q.Pop());
    got.push_back(q.Pop());
  });
  while (tid == 0) std::this_thread::yield();
  WaitUntilAsleep(tid);
  EXPECT_TRUE(q.TryPush(7));
  while (q.Size() != 0) std::this_thread::yield();
  WaitUntilAsleep(tid);
  q.Close();
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

}  // namespace
}  // namespace vardel
