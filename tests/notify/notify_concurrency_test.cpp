// The Notifier's threads at work: the watcher turning the service's signals
// into actions and forgetting closed notifications, cancellation of waiting
// calls, Close from several threads, and the loss of the bus.
#include <atomic>
#include <chrono>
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

// A press on a notification opened after an ActivationToken signal for it
// carries the token; the token counts for the press that follows it only.
TEST_F(WatcherTest, AnActivationTokenGoesWithTheNextPressOfItsNotificationOnly) {
  const std::string id = "u:" + std::to_string(ShowID(*notifier_, kFull));
  const std::string other = "u:" + std::to_string(ShowID(*notifier_, {.EventID = "e2", .URL = "https://h/2"}));
  const Action open{"e1", "https://h/events/1", false, true, ""};
  const Action open_with = {"e1", "https://h/events/1", false, true, "t-1"};
  const Action open_other{"e2", "https://h/2", false, true, ""};
  const Action ack{"e1", "https://h/ack/1", false, false, ""};
  const struct {
    std::vector<std::pair<std::string, std::string>> signals;
    Action want;
  } cases[] = {
      {{{"ActivationToken", id + " s:t-1"}, {"ActionInvoked", id + " s:default"}}, open_with},
      {{{"ActionInvoked", id + " s:default"}}, open},  // used up
      {{{"ActivationToken", other + " s:t-2"}, {"ActionInvoked", id + " s:default"}}, open},
      {{{"ActionInvoked", other + " s:default"}}, open_other},  // not the press right after it
      {{{"ActivationToken", id + " s:t-3"}, {"ActionInvoked", id + " s:vardel-ack"}}, ack},
      {{{"ActionInvoked", id + " s:default"}}, open},
  };
  for (const auto& c : cases) {
    for (const auto& [member, args] : c.signals) Emit(member, args);
    EXPECT_EQ(notifier_->Actions().Pop(), c.want) << c.signals.back().second;
  }
}

// A service restarted under the agent: what the agent showed on the old one
// comes back on the new one, as it was shown, unless it was closed.
TEST_F(WatcherTest, AlertsOnAServiceThatLeftAreShownAgainOnTheNextOne) {
  const Notification alert{.EventID = "e1",
                           .Severity = "critical",
                           .Title = "disk full",
                           .Body = "on db-1",
                           .AckURL = "https://h/ack/1",
                           .SnoozeURL = "https://h/snooze/1",
                           .SnoozeFor = std::chrono::minutes(15),
                           .URL = "https://h/events/1"};
  ASSERT_FALSE(notifier_->Show(Context::Background(), alert));
  const std::string shown = stub_.NextCall().args;
  ShowID(*notifier_, {.EventID = "plain", .Title = "nothing to answer"});
  ShowID(*notifier_, {.EventID = "closing", .AckURL = "https://h/ack/c"});
  ASSERT_TRUE(notifier_->Dismiss(Context::Background(), "closing").value());  // closed nowhere: silent mode

  stub_.Stop();
  testutil::StubNotifyd next(bus_.address());
  EXPECT_EQ(next.NextCall().member, "GetCapabilities");
  const StubCall again = next.NextCall();
  EXPECT_EQ(again.member, "Notify");
  EXPECT_EQ(again.args, shown);  // replaces nothing, like the first time
  const std::string id = next.Command("last-id");
  Barrier(*notifier_, next);
  EXPECT_TRUE(next.TakeCalls().empty());  // nothing else came back

  // The new id answers the buttons and closes.
  next.Emit("*", "ActionInvoked", "u:" + id + " s:vardel-snooze");
  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e1", "https://h/snooze/1", true, false, ""}));
  ASSERT_TRUE(notifier_->Dismiss(Context::Background(), "e1").value());
  const StubCall close = next.NextCall();
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, id);
}

// The next service numbers from 1 again: its ids name other notifications
// than the old one's, so none of the old ids reaches it and its signals
// about them change nothing.
TEST_F(WatcherTest, IdsOfAServiceThatLeftNeverReachTheNextOne) {
  ASSERT_EQ(ShowID(*notifier_, {.EventID = "e1", .Title = "one", .AckURL = "https://h/ack/1"}), 1u);
  ASSERT_EQ(ShowID(*notifier_, {.EventID = "e2", .Title = "two", .AckURL = "https://h/ack/2"}), 2u);
  stub_.Stop();
  // At first it fails every Notify, so both alerts keep waiting.
  testutil::StubNotifyd next(bus_.address(), {"mode Notify error"});
  EXPECT_EQ(next.NextCall().member, "GetCapabilities");
  EXPECT_EQ(next.NextCall().member, "Notify");
  EXPECT_EQ(next.NextCall().member, "Notify");

  next.Emit("*", "ActionInvoked", "u:1 s:vardel-ack");
  next.Emit("*", "NotificationClosed", "u:2 u:2");
  Barrier(*notifier_, next, /*show_fails=*/true);
  EXPECT_EQ(notifier_->Actions().Size(), 0u);

  // Closing e2 now means dropping it: no call at all.
  ASSERT_TRUE(notifier_->Dismiss(Context::Background(), "e2").value());
  EXPECT_TRUE(next.TakeCalls().empty());
  // A new delivery of e1 replaces nothing there.
  EXPECT_TRUE(notifier_->Show(Context::Background(), {.EventID = "e1", .Title = "one, again"}));
  const StubCall update = next.NextCall();
  EXPECT_EQ(update.args.substr(0, 22), "\"vardel-agent\" 0 \"\" \"o") << update.args;

  // Once the service answers, what still waits comes back: e1, not e2.
  next.Command("mode Notify normal");
  ASSERT_FALSE(notifier_->Show(Context::Background(), {.EventID = "e3", .Title = "three"}));
  EXPECT_EQ(next.NextCall().member, "Notify");
  const StubCall again = next.NextCall();
  EXPECT_EQ(again.member, "Notify");
  EXPECT_EQ(again.args.substr(0, 25), "\"vardel-agent\" 0 \"\" \"one\"") << again.args;
  const std::string id = next.Command("last-id");
  Barrier(*notifier_, next);
  EXPECT_TRUE(next.TakeCalls().empty());
  next.Emit("*", "ActionInvoked", "u:" + id + " s:vardel-ack");
  EXPECT_EQ(notifier_->Actions().Pop(), (Action{"e1", "https://h/ack/1", false, false, ""}));
}

// An update that comes while its alert is on its way back to a new service
// takes the alert's place: the alert is closed again when it arrives, and
// the update is the event's one notification.
TEST_F(WatcherTest, AnUpdateWhileTheAlertComesBackTakesItsPlace) {
  ASSERT_FALSE(notifier_->Show(Context::Background(), {.EventID = "e", .Title = "first", .AckURL = "https://h/a"}));
  EXPECT_EQ(stub_.NextCall().member, "Notify");
  stub_.Stop();
  testutil::StubNotifyd next(bus_.address(), {"mode Notify hold"});
  EXPECT_EQ(next.NextCall().member, "GetCapabilities");
  EXPECT_EQ(next.NextCall().member, "Notify");  // the alert, on its way back
  Error err;
  std::thread update([&] {
    err = notifier_->Show(Context::Background(), {.EventID = "e", .Title = "update", .AckURL = "https://h/a"});
  });
  EXPECT_EQ(next.NextCall().args.substr(0, 28), "\"vardel-agent\" 0 \"\" \"update\"");
  next.Command("release Notify");  // 1 for the alert, 2 for the update
  update.join();
  EXPECT_FALSE(err) << err.Message();
  const StubCall close = next.NextCall();
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, "1");
  ASSERT_TRUE(notifier_->Dismiss(Context::Background(), "e").value());
  EXPECT_EQ(next.NextCall().args, "2");

  // The service leaves again: nothing waits, and nothing breaks.
  next.Stop();
  testutil::StubNotifyd third(bus_.address());
  EXPECT_EQ(third.NextCall().member, "GetCapabilities");
  Barrier(*notifier_, third);
  EXPECT_TRUE(third.TakeCalls().empty());
}

// A service that never answers: the call fails after the time limit, and a
// late answer changes nothing.
TEST_F(NotifierTest, CallsWithoutAnAnswerFailAfterTheTimeLimit) {
  auto created = Notifier::New(Context::Background(), "vardel-agent", Options{.call_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  Notifier& notifier = **created;
  agent_ = stub_.NextCall().sender;
  ShowID(notifier, {.EventID = "e", .AckURL = "https://h/ack"});
  stub_.Command("mode Notify hold");
  stub_.Command("mode CloseNotification hold");
  EXPECT_EQ(notifier.Show(Context::Background(), kFull).Message(), "showing notification: no reply within 300ms");
  auto dismissed = notifier.Dismiss(Context::Background(), "e");
  ASSERT_FALSE(dismissed.ok());
  EXPECT_EQ(dismissed.error().Message(), "closing notification: no reply within 300ms");
  stub_.Command("release Notify");
  stub_.Command("release CloseNotification");
  stub_.TakeCalls();
  Barrier(notifier);
  // The late Notify answer was dropped: e1 is not remembered.
  dismissed = notifier.Dismiss(Context::Background(), "e1");
  ASSERT_TRUE(dismissed.ok());
  EXPECT_FALSE(*dismissed);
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
