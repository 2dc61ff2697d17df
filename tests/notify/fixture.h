// A private bus with the stub notification service, and a Notifier on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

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

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1); }

  // A Notifier on the bus. Takes the stub's report of the start-up call and
  // keeps the Notifier's unique name.
  std::unique_ptr<Notifier> Start() {
    auto n = Notifier::New(Context::Background(), "vardel-agent");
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
    const Error err = notifier.Show(Context::Background(), n);
    EXPECT_FALSE(err) << err.Message();
    const testutil::StubCall call = stub_.NextCall();
    EXPECT_EQ(call.member, "Notify");
    return static_cast<std::uint32_t>(std::stoul(stub_.Command("last-id")));
  }

  // Returns once the watcher has handled every signal the stub emitted
  // before. Seventeen signals that the watcher skips go to the Notifier,
  // then one call goes through the bus thread. Its reply comes after those
  // signals, and the bus thread waits for room on the 16-entry signal queue,
  // so by the time the reply arrives the watcher has taken at least one of
  // them, and with it everything emitted earlier.
  // The stub given is the service that owns the name now; with
  // show_fails, its Notify answers with an error.
  void Barrier(Notifier& notifier) { Barrier(notifier, stub_); }
  void Barrier(Notifier& notifier, testutil::StubNotifyd& stub, bool show_fails = false) {
    for (int i = 0; i < 17; ++i) {
      stub.Command("signal " + agent_ + " /org/freedesktop/Notifications org.vardel.Test Barrier u:1");
    }
    const Error err = notifier.Show(Context::Background(), Notification{});
    ASSERT_EQ(!!err, show_fails) << err.Message();
    ASSERT_EQ(stub.NextCall().member, "Notify");
  }

  HangGuard guard_;
  testutil::DbusBus bus_;
  testutil::StubNotifyd stub_{bus_.address()};
  std::string agent_;  // the Notifier's unique name
};

}  // namespace vardel::notify
