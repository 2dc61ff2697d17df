// The loop's owners of timers, deferred work and descriptor watches: when
// their callbacks run, and that a callback may set its own timer again or
// end its own source.
#include "internal/loop/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace vardel::loop {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Loop> NewLoop() {
  Result<std::unique_ptr<Loop>> loop = Loop::New();
  EXPECT_TRUE(loop.ok()) << loop.error().Message();
  return std::move(loop.value());
}

TEST(Timer, FiresOnceAtItsTimeAndNotAfterStop) {
  auto loop = NewLoop();
  int fired = 0;
  Timer t(*loop, [&] { ++fired; });
  const Clock::time_point start = Clock::now();
  ASSERT_FALSE(t.After(30ms));
  EXPECT_TRUE(t.Armed());
  ASSERT_TRUE(loop->RunUntil([&] { return fired > 0; }));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(t.Armed());
  // One-shot: nothing more comes.
  EXPECT_FALSE(loop->RunUntil([&] { return fired > 1; }, 60ms));

  ASSERT_FALSE(t.After(10ms));
  t.Stop();
  EXPECT_FALSE(loop->RunUntil([&] { return fired > 1; }, 60ms));
  // Set again, only the later setting counts.
  ASSERT_FALSE(t.After(1h));
  ASSERT_FALSE(t.After(10ms));
  EXPECT_TRUE(loop->RunUntil([&] { return fired == 2; }, 5s));
}

// A retry timer sets itself again from its callback, and a timer's owner
// may be destroyed from it.
TEST(Timer, SetAgainOrDestroyedFromItsOwnCallback) {
  auto loop = NewLoop();
  int fired = 0;
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>(*loop, [&] {
    if (++fired < 3) {
      ASSERT_FALSE(t->After(5ms));
      EXPECT_TRUE(t->Armed());
    } else {
      t.reset();
    }
  });
  ASSERT_FALSE(t->After(5ms));
  ASSERT_TRUE(loop->RunUntil([&] { return t == nullptr; }));
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(loop->RunUntil([&] { return fired > 3; }, 50ms));
}

TEST(Deferred, RunsOnceAfterTheEventsBeingHandled) {
  auto loop = NewLoop();
  std::vector<std::string> order;
  Deferred later(*loop, [&] { order.push_back("deferred"); });
  Timer t(*loop, [&] {
    ASSERT_FALSE(later.Schedule());
    ASSERT_FALSE(later.Schedule());  // still one run
    order.push_back("timer");
  });
  ASSERT_FALSE(t.After(1ms));
  ASSERT_TRUE(loop->RunUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "deferred"}));
  EXPECT_FALSE(loop->RunUntil([&] { return order.size() > 2; }, 30ms));

  ASSERT_FALSE(later.Schedule());
  later.Cancel();
  EXPECT_FALSE(loop->RunUntil([&] { return order.size() > 2; }, 30ms));
}

TEST(Io, ReportsReadinessAndItsOwnerMayEndItFromTheCallback) {
  auto loop = NewLoop();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::string got;
  std::unique_ptr<Io> io;
  Result<std::unique_ptr<Io>> watch = Io::Watch(*loop, fds[0], EPOLLIN, [&](std::uint32_t revents) {
    EXPECT_TRUE(revents & EPOLLIN);
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
    if (got == "ab") io.reset();
  });
  ASSERT_TRUE(watch.ok()) << watch.error().Message();
  io = std::move(watch.value());
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  ASSERT_TRUE(loop->RunUntil([&] { return got == "a"; }));
  // Not watched meanwhile: the byte waits.
  ASSERT_FALSE(io->SetEvents(0));
  ASSERT_EQ(::write(fds[1], "b", 1), 1);
  EXPECT_FALSE(loop->RunUntil([&] { return got.size() > 1; }, 30ms));
  ASSERT_FALSE(io->SetEvents(EPOLLIN));
  ASSERT_TRUE(loop->RunUntil([&] { return io == nullptr; }));
  EXPECT_EQ(got, "ab");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Loop, RunEndsWithTheCodeGivenToExit) {
  auto loop = NewLoop();
  Timer t(*loop, [&] { loop->Exit(7); });
  ASSERT_FALSE(t.After(1ms));
  Result<int> code = loop->Run();
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 7);
}

}  // namespace
}  // namespace vardel::loop
