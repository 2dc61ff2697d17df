// A private bus with the stub notification service, and a Notifier on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/notify/notify.h"
#include "tests/testutil/dbus_bus.h"

namespace vardel::notify {

// Ends the test process (SIGALRM) when a test hangs, instead of leaving it
// to the test runner's far longer limit. Nothing here is timed otherwise.
struct HangGuard {
  HangGuard() { ::alarm(120); }
  ~HangGuard() { ::alarm(0); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

// The log lines written meanwhile.
class LogCapture {
 public:
  LogCapture() {
    SetDefaultLogger(Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
  }
  ~LogCapture() { SetDefaultLogger(Logger()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Shows n and expects it on screen.
inline void ExpectShown(Notifier& notifier, const Notification& n) {
  const Result<Shown> r = notifier.Show(Context::Background(), n);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->waiting) << r->waiting.Message();
}

// The next action, without the reference to the notification it came
// from, which tests compare apart.
inline std::optional<Action> NextAction(Notifier& notifier) {
  std::optional<Action> a = notifier.Actions().Pop();
  if (a) a->Ref = {};
  return a;
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1); }

  // A Notifier on the bus. Takes the stub's report of the start-up call and
  // keeps the Notifier's unique name.
  std::unique_ptr<Notifier> Start(Options options = {}) {
    auto n = Notifier::New(Context::Background(), "vardel-agent", std::move(options));
    if (!n.ok()) {
      ADD_FAILURE() << n.error().Message();
      return nullptr;
    }
    const testutil::StubCall caps = stub_.NextCall();
    EXPECT_EQ(caps.member, "GetCapabilities");
    agent_ = caps.sender;
    return std::move(n.value());
  }

  // Shows n and returns the id the stub gave it.
  std::uint32_t ShowID(Notifier& notifier, const Notification& n) {
    ExpectShown(notifier, n);
    const testutil::StubCall call = stub_.NextCall();
    EXPECT_EQ(call.member, "Notify");
    return static_cast<std::uint32_t>(std::stoul(stub_.Command("last-id")));
  }

  // Returns once the Notifier has handled every signal the stub emitted
  // before: the stub answers a Notify only after it sent them, and the bus
  // thread handles what arrives in the order it arrives. The stub given is
  // the service that owns the name now; with show_fails, its Notify answers
  // with an error.
  void Barrier(Notifier& notifier) { Barrier(notifier, stub_); }
  void Barrier(Notifier& notifier, testutil::StubNotifyd& stub, bool show_fails = false) {
    const Result<Shown> r = notifier.Show(Context::Background(), Notification{});
    ASSERT_EQ(!r.ok(), show_fails) << r.error().Message();
    ASSERT_EQ(stub.NextCall().member, "Notify");
  }

  HangGuard guard_;
  testutil::DbusBus bus_;
  testutil::StubNotifyd stub_{bus_.address()};
  std::string agent_;  // the Notifier's unique name
};

}  // namespace vardel::notify
