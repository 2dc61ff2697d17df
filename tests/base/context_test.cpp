/*
 * Checks how a cancel travels from its handle to waiters, registered callbacks and child contexts.
 * Every test but the first takes a context and its cancel handle from WithCancel, then varies the
 * order of registering, stopping and cancelling. Two of them need a second thread: one to be woken
 * from a wait, one to be in the middle of a callback when Stop is called.
 */
#include "internal/base/context.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vardel {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelWakesWaitersAndRunsCallbacksOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  CancelCallback reg = ctx.OnCancel([&] { ++calls; });
  // The hour is far beyond the test's run, so a prompt true can come only from the cancel, whether
  // the thread reaches WaitFor before or after it. The context is copied by an initialiser because
  // a C++17 lambda cannot capture a structured binding.
  std::thread waiter([&, c = ctx] { EXPECT_TRUE(c.WaitFor(1h)); });
  cancel.Cancel();
  // A repeated cancel must change nothing: the count below stays 1.
  cancel.Cancel();
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCancelled));
  EXPECT_FALSE(reg.Stop());  // already ran
}

TEST(Context, OnCancelAfterCancelRunsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel.Cancel();
  bool ran = false;
  CancelCallback reg = ctx.OnCancel([&] { ran = true; });
  // Read with no wait in between, so the callback must have run before OnCancel returned.
  EXPECT_TRUE(ran);
}

TEST(Context, StoppedCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    CancelCallback reg = ctx.OnCancel([&] { ran = true; });
    // True means the callback was withdrawn before it ran. The handle is also gone before the
    // cancel below.
    EXPECT_TRUE(reg.Stop());
  }
  cancel.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ParentCancelsChildButNotTheOtherWay) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  // The child goes first, while the parent is still live; the untouched sibling then shows that
  // the parent's cancel is passed down.
  cancel_child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  cancel_parent.Cancel();
  EXPECT_TRUE(sibling.Cancelled());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  cancel_parent.Cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Cancelled());
}

// Stop while the callback runs on the cancelling thread must wait for it:
// afterwards the callback's data may be destroyed.
TEST(Context, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, release{false}, finished{false};
  CancelCallback reg = ctx.OnCancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([c = cancel] { c.Cancel(); });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  // The callback is known to be running here, and a third thread releases it about 20 ms later,
  // since this one is blocked in Stop. A Stop that returned early would find finished still false.
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished.load());
  canceller.join();
  releaser.join();
}

TEST(Context, WaitForTimesOut) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
}

}  // namespace
}  // namespace vardel
