#include "internal/base/queue.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vardel {
namespace {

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
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, PushWaitsForRoomAndLosesNothing) {
  BoundedQueue<int> q(2);
  constexpr int kN = 1000;
  std::thread producer([&] {
    for (int i = 0; i < kN; ++i) ASSERT_TRUE(q.Push(i));
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(BoundedQueue, CloseReleasesABlockedPush) {
  BoundedQueue<int> q(1);
  q.TryPush(0);
  std::thread producer([&] { EXPECT_FALSE(q.Push(1)); });
  q.Close();
  producer.join();
}

TEST(BoundedQueue, CloseReleasesABlockedPop) {
  BoundedQueue<int> q(1);
  std::thread consumer([&] { EXPECT_EQ(q.Pop(), std::nullopt); });
  q.Close();
  consumer.join();
}

}  // namespace
}  // namespace vardel
