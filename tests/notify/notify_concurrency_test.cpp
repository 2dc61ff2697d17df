// The Notifier's threads at work: the watcher turning the service's signals
// into actions and forgetting closed notifications, cancellation of waiting
// calls, Close from several threads, and the loss of the bus.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/notify/fixture.h"

// Notifications are written with designated initializers naming only the
// fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardel::notify {
namespace {

using testutil::StubCall;

class WatcherTest : public NotifierTest {
 protected:
  void SetUp() override {
    NotifierTest::SetUp();
    // The tests send NotificationClosed themselves.
    stub_.Command("mode CloseNotification silent");
    notifier_ = Start();
    ASSERT_TRUE(notifier_);
  }

  // A signal of the notification service, to every connection that
  // subscribed to it.
  void Emit(const std::string& member, const std::string& args) { stub_.Emit("*", member, args); }

  void ExpectRemembered(const std::string& event, std::uint32_t id) {
    auto dismissed = notifier_->Dismiss(Context::Background(), event);
    ASSERT_TRUE(dismissed.ok()) << dismissed.error().Message();
    EXPECT_TRUE(*dismissed) << event;
    EXPECT_EQ(stub_.NextCall().args, std::to_string(id)) << event;
  }

  void ExpectForgotten(const std::string& event) {
    auto dismissed = notifier_->Dismiss(Context::Background(), event);
    ASSERT_TRUE(dismissed.ok()) << dismissed.error().Message();
    EXPECT_FALSE(*dismissed) << event;
    EXPECT_TRUE(stub_.TakeCalls().empty()) << event;
  }

  std::unique_ptr<Notifier> notifier_;
};

const Notification kFull{.EventID = "e1",
                         .Title = "disk full",
                         .AckURL = "https://h/ack/1",
                         .SnoozeURL = "https://h/snooze/1",
                         .SnoozeFor = std::chrono::minutes(15),
                         .URL = "https://h/events/1"};

TEST_F(WatcherTest, EachButtonOfARememberedNotificationQueuesItsAction) {
  const std::uint32_t id = ShowID(*notifier_, kFull);
  const std::string u = "u:" + std::to_string(id);
  Emit("ActionInvoked", u + " s:vardel-ack");
  Emit("ActionInvoked", u + " s:vardel-snooze");
  Emit("ActionInvoked", u + " s:default");
  const Action want[] = {
      {"e1", "https://h/ack/1", false, false},
      {"e1", "https://h/snooze/1", true, false},
      {"e1", "https://h/events/1", false, true},
  };
  for (const Action& a : want) {
    EXPECT_EQ(notifier_->Actions().Pop(), a);
  }
  // Pressing forgets nothing.
  ExpectRemembered("e1", id);
}

TEST_F(WatcherTest, SignalsThatYieldNoActionAreSkipped) {
  const std::uint32_t id = ShowID(*notifier_, {.EventID = "a", .AckURL = "https://h/ack/a"});
  const std::string u = "u:" + std::to_string(id);
  const std::string skipped[][2] = {
      {"ActionInvoked", "u:999 s:vardel-ack"},      // not remembered
      {"ActionInvoked", u + " s:default"},          // no URL
      {"ActionInvoked", u + " s:vardel-snooze"},    // no SnoozeURL
      {"ActionInvoked", u + " s:other"},            // never offered
      {"ActionInvoked", "i:" + std::to_string(id) + " s:vardel-ack"},
      {"ActionInvoked", u + " u:5"},
      {"ActionInvoked", u},
      {"ActionInvoked", ""},
      {"NotificationClosed", "i:" + std::to_string(id) + " u:2"},
      {"NotificationClosed", "s:" + std::to_string(id)},
      {"NotificationClosed", ""},
      {"NotificationClosed", "u:999 u:2"},
  };
  for (const auto& [member, args] : skipped) Emit(member, args);
  // The right shape under another name.
  stub_.Command("signal " + agent_ + " /org/freedesktop/Notifications org.vardel.Test ActionInvoked " + u +
                " s:vardel-ack");
  // Values after the first two are ignored.
  Emit("ActionInvoked", u + " s:vardel-ack s:extra");

  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"a", "https://h/ack/a", false, false}));
  Barrier(*notifier_);
  EXPECT_EQ(notifier_->Actions().Size(), 0u);
  ExpectRemembered("a", id);
}

TEST_F(WatcherTest, ClosingAnOlderNotificationOfAnEventKeepsTheNewerOne) {
  const std::uint32_t older = ShowID(*notifier_, {.EventID = "e", .AckURL = "https://h/ack/old"});
  const std::uint32_t newer = ShowID(*notifier_, {.EventID = "e", .AckURL = "https://h/ack/new"});
  ASSERT_NE(older, newer);

  Emit("NotificationClosed", "u:" + std::to_string(older) + " u:2");
  Emit("ActionInvoked", "u:" + std::to_string(older) + " s:vardel-ack");
  Emit("ActionInvoked", "u:" + std::to_string(newer) + " s:vardel-ack");
  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e", "https://h/ack/new", false, false}));
  ExpectRemembered("e", newer);

  Emit("NotificationClosed", "u:" + std::to_string(newer) + " u:3");
  Emit("ActionInvoked", "u:" + std::to_string(newer) + " s:vardel-ack");
  Barrier(*notifier_);
  EXPECT_EQ(notifier_->Actions().Size(), 0u);
  ExpectForgotten("e");
}

TEST_F(WatcherTest, AReplacementUnderTheSameIDTakesOverTheEntry) {
  // Like most services: replacing keeps the id.
  stub_.Command("reuse on");
  const std::uint32_t id = ShowID(*notifier_, {.EventID = "e", .AckURL = "https://h/ack/1"});
  ASSERT_EQ(ShowID(*notifier_, {.EventID = "e", .URL = "https://h/events/2"}), id);
  const std::string u = "u:" + std::to_string(id);
  Emit("ActionInvoked", u + " s:vardel-ack");  // the first record's button
  Emit("ActionInvoked", u + " s:default");
  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e", "https://h/events/2", false, true}));
  Barrier(*notifier_);
  EXPECT_EQ(notifier_->Actions().Size(), 0u);
  // One id, one entry: a single close forgets the event.
  Emit("NotificationClosed", u + " u:2");
  Barrier(*notifier_);
  ExpectForgotten("e");
}

TEST_F(WatcherTest, APressFollowedByItsCloseStillQueuesThePress) {
  const std::uint32_t id = ShowID(*notifier_, kFull);
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:default");
  Emit("NotificationClosed", "u:" + std::to_string(id) + " u:2");
  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e1", "https://h/events/1", false, true}));
  Barrier(*notifier_);
  ExpectForgotten("e1");
}

TEST_F(WatcherTest, SeventeenPressesForAStalledReaderQueueSixteen) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 17; ++i) {
    const std::string n = std::to_string(i);
    ids.push_back(ShowID(*notifier_, {.EventID = "e" + n, .AckURL = "https://h/ack/" + n}));
  }
  for (std::uint32_t id : ids) Emit("ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
  Barrier(*notifier_);
  ASSERT_FALSE(notifier_->Close());
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e" + n, "https://h/ack/" + n, false, false}));
  }
  EXPECT_EQ(notifier_->Actions().Pop(), std::nullopt);
}

TEST_F(NotifierTest, CancellingTheStopContextEndsAWaitingGetCapabilities) {
  stub_.Command("mode GetCapabilities hold");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error err;
  std::thread starter([&, ctx = ctx] {
    auto n = Notifier::New(ctx, "vardel-agent");
    if (!n.ok()) err = n.error();
  });
  EXPECT_EQ(stub_.NextCall().member, "GetCapabilities");
  cancel.Cancel();
  starter.join();
  EXPECT_EQ(err.Message(), "no notification service on the session bus: operation cancelled");
  EXPECT_TRUE(err.Is(ErrorKind::kCancelled));
  // The answer now goes to a connection that is gone.
  stub_.Command("release GetCapabilities");
}

// Started in steps, as the agent does: the bus thread and the watcher run
// only from StartWatching, or from the first call that needs a reply.
TEST_F(NotifierTest, WithoutStartWatchingAShowStartsItAndACloseEndsEverything) {
  {
    auto dialed = Notifier::Dial("vardel-agent");
    ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
    Notifier& n = **dialed;
    ASSERT_FALSE(n.Start(Context::Background()));
    agent_ = stub_.NextCall().sender;  // GetCapabilities
    const std::uint32_t id = ShowID(n, {.EventID = "e1", .AckURL = "https://h/ack"});
    stub_.Emit("*", "ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
    EXPECT_EQ(n.Actions().Pop(), (Action{"e1", "https://h/ack", false, false}));
  }
  auto dialed = Notifier::Dial("vardel-agent");
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  Notifier& n = **dialed;
  ASSERT_FALSE(n.Start(Context::Background()));
  EXPECT_EQ(stub_.NextCall().member, "GetCapabilities");
  EXPECT_FALSE(n.Close());
  EXPECT_EQ(n.Actions().Pop(), std::nullopt);
  const Error err = n.Show(Context::Background(), kFull);
  EXPECT_EQ(err.Message(), "showing notification: connection closed");
  EXPECT_TRUE(stub_.TakeCalls().empty());
}

TEST_F(WatcherTest, CancellingTheStopContextEndsAWaitingShow) {
  stub_.Command("mode Notify hold");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error err;
  std::thread shower([&, ctx = ctx] { err = notifier_->Show(ctx, kFull); });
  EXPECT_EQ(stub_.NextCall().member, "Notify");
  cancel.Cancel();
  shower.join();
  EXPECT_EQ(err.Message(), "showing notification: operation cancelled");
  EXPECT_TRUE(err.Is(ErrorKind::kCancelled));

  // The late answer is dropped: the event is not remembered, and the
  // connection goes on working.
  stub_.Command("release Notify");
  Barrier(*notifier_);
  ExpectForgotten("e1");

  // With the context already cancelled nothing goes out.
  err = notifier_->Show(ctx, kFull);
  EXPECT_TRUE(err.Is(ErrorKind::kCancelled)) << err.Message();
  auto dismissed = notifier_->Dismiss(ctx, "e1");
  EXPECT_TRUE(dismissed.ok());
  EXPECT_TRUE(stub_.TakeCalls().empty());
}

TEST_F(WatcherTest, CloseEndsAWaitingCallAndEveryLaterOne) {
  ShowID(*notifier_, {.EventID = "kept", .AckURL = "https://h/ack"});
  stub_.Command("mode Notify hold");
  Error err;
  std::thread shower([&] { err = notifier_->Show(Context::Background(), kFull); });
  EXPECT_EQ(stub_.NextCall().member, "Notify");
  EXPECT_FALSE(notifier_->Close());
  shower.join();
  EXPECT_EQ(err.Message(), "showing notification: connection closed");
  EXPECT_TRUE(err.Is(ErrorKind::kConnectionClosed));

  EXPECT_EQ(notifier_->Actions().Pop(), std::nullopt);
  err = notifier_->Show(Context::Background(), kFull);
  EXPECT_EQ(err.Message(), "showing notification: connection closed");
  auto dismissed = notifier_->Dismiss(Context::Background(), "kept");
  ASSERT_FALSE(dismissed.ok());
  EXPECT_EQ(dismissed.error().Message(), "closing notification: connection closed");
  EXPECT_TRUE(dismissed.error().Is(ErrorKind::kConnectionClosed));
  stub_.Command("release Notify");
  EXPECT_TRUE(stub_.TakeCalls().empty());
}

TEST_F(WatcherTest, CloseActsOnceFromAnyNumberOfThreads) {
  const std::uint32_t id = ShowID(*notifier_, kFull);
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
  Barrier(*notifier_);

  std::atomic<int> failures{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      if (notifier_->Close()) ++failures;
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_FALSE(notifier_->Close());
  EXPECT_EQ(failures.load(), 0);
  // Queued before the close, still delivered; then the queue ends.
  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e1", "https://h/ack/1", false, false}));
  EXPECT_EQ(notifier_->Actions().Pop(), std::nullopt);
  EXPECT_TRUE(stub_.TakeCalls().empty());
  notifier_.reset();  // the destructor closes again
}

TEST_F(WatcherTest, LosingTheBusClosesTheActionQueueAndFailsEveryCall) {
  const std::uint32_t id = ShowID(*notifier_, kFull);
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:vardel-snooze");
  Barrier(*notifier_);

  stub_.Command("mode Notify hold");
  Error pending;
  std::thread shower([&] { pending = notifier_->Show(Context::Background(), kFull); });
  EXPECT_EQ(stub_.NextCall().member, "Notify");
  bus_.Kill();
  shower.join();
  EXPECT_TRUE(pending.Is(ErrorKind::kConnectionClosed)) << pending.Message();

  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e1", "https://h/snooze/1", true, false}));
  EXPECT_EQ(notifier_->Actions().Pop(), std::nullopt);
  const Error later = notifier_->Show(Context::Background(), kFull);
  EXPECT_EQ(later.Message(), "showing notification: connection closed");
  auto dismissed = notifier_->Dismiss(Context::Background(), "e1");
  ASSERT_FALSE(dismissed.ok());
  EXPECT_TRUE(dismissed.error().Is(ErrorKind::kConnectionClosed));
  EXPECT_FALSE(notifier_->Close());
}

// Show and Dismiss from two threads while the watcher handles presses and
// closings: every shown event ends up forgotten once the service has
// reported its notification closed.
TEST_F(NotifierTest, ShowDismissAndSignalsAtTheSameTime) {
  auto notifier = Start();
  ASSERT_TRUE(notifier);
  constexpr int kEvents = 40;
  auto run = [&](const std::string& prefix) {
    for (int i = 0; i < kEvents; ++i) {
      const std::string event = prefix + std::to_string(i);
      const Error err = notifier->Show(Context::Background(), {.EventID = event, .AckURL = "https://h/" + event});
      EXPECT_FALSE(err) << err.Message();
      auto dismissed = notifier->Dismiss(Context::Background(), event);
      EXPECT_TRUE(dismissed.ok()) << dismissed.error().Message();
    }
  };
  std::thread a(run, "a");
  std::thread b(run, "b");
  // Presses on whatever ids exist by now; some find their notification,
  // some do not.
  for (int id = 1; id <= 2 * kEvents; ++id) {
    stub_.Emit("*", "ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
  }
  a.join();
  b.join();
  stub_.TakeCalls();
  Barrier(*notifier);
  while (notifier->Actions().Size() > 0) {
    auto action = notifier->Actions().Pop();
    ASSERT_TRUE(action);
    EXPECT_EQ(action->URL, "https://h/" + action->EventID);
  }
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kEvents; ++i) {
      auto dismissed = notifier->Dismiss(Context::Background(), prefix + std::to_string(i));
      ASSERT_TRUE(dismissed.ok());
      EXPECT_FALSE(*dismissed);
    }
  }
}

}  // namespace
}  // namespace vardel::notify
