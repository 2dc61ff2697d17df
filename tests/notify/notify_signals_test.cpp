// The Notifier at work: the service's signals turned into actions and
// closed notifications forgotten, one answer per notification, alerts that
// wait for a service and come back on the next one, Close and its drain,
// callbacks that arrive late or start more calls, and the loss of the bus.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "internal/notify/saved.h"
#include "tests/notify/fixture.h"

// Notifications are written with designated initializers naming only the
// fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardel::notify {
namespace {

using testutil::StubCall;


Action Acknowledge(const std::string& event, const std::string& url) { return {.EventID = event, .URL = url}; }
Action Snooze(const std::string& event, const std::string& url) {
  return {.EventID = event, .URL = url, .Snooze = true};
}
Action Open(const std::string& event, const std::string& url, const std::string& token = "") {
  return {.EventID = event, .URL = url, .Open = true, .ActivationToken = token};
}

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

  // The error of a Show; empty when it showed or the notification waits.
  Error ShowError(const Notification& n) {
    Result<Shown> r = Show(*notifier_, n);
    return r.ok() ? Error() : r.error();
  }

  void ExpectRemembered(const std::string& event, std::uint32_t id) {
    auto dismissed = Dismiss(*notifier_, event);
    ASSERT_TRUE(dismissed.ok()) << dismissed.error().Message();
    EXPECT_TRUE(*dismissed) << event;
    EXPECT_EQ(NextCall().args, std::to_string(id)) << event;
  }

  void ExpectForgotten(const std::string& event) {
    auto dismissed = Dismiss(*notifier_, event);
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
  const std::uint32_t other = ShowID(*notifier_, {.EventID = "e2", .AckURL = "https://h/ack/2"});
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:default");
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:vardel-snooze");
  Emit("ActionInvoked", "u:" + std::to_string(other) + " s:vardel-ack");
  EXPECT_EQ(NextAction(), Open("e1", "https://h/events/1"));
  EXPECT_EQ(NextAction(), Snooze("e1", "https://h/snooze/1"));
  EXPECT_EQ(NextAction(), Acknowledge("e2", "https://h/ack/2"));
  // Pressing forgets nothing.
  ExpectRemembered("e1", id);
}

TEST_F(WatcherTest, AnActionNamesTheNotificationItCameFrom) {
  const std::uint32_t id = ShowID(*notifier_, kFull);
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
  ASSERT_TRUE(RunUntil([&] { return !actions_.empty(); }));
  EXPECT_EQ(actions_.front().Ref, (NotificationRef{stub_.unique_name(), id}));
}

TEST_F(WatcherTest, SignalsThatYieldNoActionAreSkipped) {
  LogCapture log;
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
      {"NotificationClosed", "u:999 u:2"},  // an id the agent never had
  };
  for (const auto& [member, args] : skipped) Emit(member, args);
  // The right shape under another name.
  stub_.Command("signal " + agent_ + " /org/freedesktop/Notifications org.vardel.Test ActionInvoked " + u +
                " s:vardel-ack");
  // Values after the first two are ignored.
  Emit("ActionInvoked", u + " s:vardel-ack s:extra");

  EXPECT_EQ(NextAction(), Acknowledge("a", "https://h/ack/a"));
  Barrier(*notifier_);
  EXPECT_EQ(actions_.size(), 0u);
  ExpectRemembered("a", id);
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

TEST_F(WatcherTest, ClosingAnOlderNotificationOfAnEventKeepsTheNewerOne) {
  const std::uint32_t older = ShowID(*notifier_, {.EventID = "e", .AckURL = "https://h/ack/old"});
  const std::uint32_t newer = ShowID(*notifier_, {.EventID = "e", .AckURL = "https://h/ack/new"});
  ASSERT_NE(older, newer);

  Emit("NotificationClosed", "u:" + std::to_string(older) + " u:2");
  Emit("ActionInvoked", "u:" + std::to_string(older) + " s:vardel-ack");
  Emit("ActionInvoked", "u:" + std::to_string(newer) + " s:vardel-ack");
  EXPECT_EQ(NextAction(), Acknowledge("e", "https://h/ack/new"));
  ExpectRemembered("e", newer);

  Emit("NotificationClosed", "u:" + std::to_string(newer) + " u:3");
  Emit("ActionInvoked", "u:" + std::to_string(newer) + " s:vardel-ack");
  Barrier(*notifier_);
  EXPECT_EQ(actions_.size(), 0u);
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
  EXPECT_EQ(NextAction(), Open("e", "https://h/events/2"));
  Barrier(*notifier_);
  EXPECT_EQ(actions_.size(), 0u);
  // One id, one entry: a single close forgets the event.
  Emit("NotificationClosed", u + " u:2");
  Barrier(*notifier_);
  ExpectForgotten("e");
}

TEST_F(WatcherTest, APressFollowedByItsCloseStillQueuesThePress) {
  const std::uint32_t id = ShowID(*notifier_, kFull);
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:default");
  Emit("NotificationClosed", "u:" + std::to_string(id) + " u:2");
  EXPECT_EQ(NextAction(), Open("e1", "https://h/events/1"));
  Barrier(*notifier_);
  ExpectForgotten("e1");
}

// Once acknowledge or snooze was pressed, the notification is answered:
// some services follow every button with a second action ("default"), and
// a page must not open behind the user's answer. Signals as services send
// them around a close change nothing, and say nothing.
TEST_F(WatcherTest, OneAnswerPerNotification) {
  LogCapture log;
  struct Case {
    std::vector<std::string> keys;  // pressed in this order on one notification
    std::vector<Action> want;
  };
  const Action ack = Acknowledge("e1", "https://h/ack/1");
  const Action snooze = Snooze("e1", "https://h/snooze/1");
  const Action open = Open("e1", "https://h/events/1");
  const Case cases[] = {
      {{"vardel-ack", "default"}, {ack}},
      {{"vardel-snooze", "default", "vardel-ack"}, {snooze}},
      {{"default", "vardel-ack", "vardel-ack"}, {open, ack}},  // the page opened, then acknowledged
      {{"default", "default"}, {open, open}},
  };
  for (const Case& c : cases) {
    const std::string u = "u:" + std::to_string(ShowID(*notifier_, kFull));
    for (const std::string& key : c.keys) Emit("ActionInvoked", u + " s:" + key);
    Barrier(*notifier_);
    for (const Action& a : c.want) EXPECT_EQ(NextAction(), a) << c.keys[0];
    EXPECT_EQ(actions_.size(), 0u) << c.keys[0];
  }

  // An answer that could not be given: the notification takes presses again.
  const std::string u = "u:" + std::to_string(ShowID(*notifier_, kFull));
  Emit("ActionInvoked", u + " s:vardel-ack");
  ASSERT_TRUE(RunUntil([&] { return !actions_.empty(); }));
  notifier_->Unanswered(actions_.front());
  actions_.pop_front();
  Emit("ActionInvoked", u + " s:vardel-ack");
  EXPECT_EQ(NextAction(), ack);

  // Closed twice (as swaync does), then pressed: nothing.
  Emit("NotificationClosed", u + " u:2");
  Emit("NotificationClosed", u + " u:2");
  Emit("ActionInvoked", u + " s:default");
  Barrier(*notifier_);
  EXPECT_EQ(actions_.size(), 0u);
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

// Most services close a notification when one of its buttons is pressed.
// When the answer then fails, the alert goes up again, with the same texts
// and buttons, and answers presses; its delivery is not handed on again.
// When the answer is given, nothing of it is left, and nothing is closed.
TEST_F(WatcherTest, AFailedAnswerPutsBackTheAlertItsServiceClosed) {
  LogCapture log;
  ExpectShown(*notifier_, kFull);
  const StubCall first = NextCall();
  const std::string id = stub_.Command("last-id");
  // Pressed: the service closes it at once, before the answer is known.
  Emit("ActionInvoked", "u:" + id + " s:vardel-ack");
  Emit("NotificationClosed", "u:" + id + " u:2");
  ASSERT_TRUE(RunUntil([&] { return !actions_.empty(); }));
  const Action pressed = actions_.front();
  actions_.pop_front();
  Barrier(*notifier_);  // the close is handled
  notifier_->Unanswered(pressed);
  const StubCall again = NextCall();
  EXPECT_EQ(again.member, "Notify");
  EXPECT_EQ(again.args, first.args);  // the same texts and buttons, replacing nothing
  const std::string id2 = stub_.Command("last-id");
  Barrier(*notifier_);
  EXPECT_TRUE(stub_.TakeCalls().empty());
  EXPECT_TRUE(deliveries_.empty());

  // Pressed again, closed again, and answered this time.
  Emit("ActionInvoked", "u:" + id2 + " s:vardel-snooze");
  Emit("NotificationClosed", "u:" + id2 + " u:2");
  EXPECT_EQ(NextAction(), Snooze("e1", "https://h/snooze/1"));
  Barrier(*notifier_);
  ASSERT_TRUE(Dismiss(*notifier_, "e1").value());
  Barrier(*notifier_);
  EXPECT_TRUE(stub_.TakeCalls().empty());  // nothing to close: its service did
  ExpectForgotten("e1");

  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO notification shown again event_id=e1\n"), std::string::npos) << lines[0];
}

// A failed answer finds the alert on no service (the one that closed it
// left): it goes up on the next one. An alert closed by its service when
// it was opened, or one of an older delivery of the event, is not put back.
TEST_F(WatcherTest, WhatAFailedAnswerPutsBackWaitsForAServiceAndOnlyTheLatestComesBack) {
  const std::string id = std::to_string(ShowID(*notifier_, kFull));
  Emit("ActionInvoked", "u:" + id + " s:vardel-ack");
  Emit("NotificationClosed", "u:" + id + " u:2");
  ASSERT_TRUE(RunUntil([&] { return !actions_.empty(); }));
  const Action pressed = actions_.front();
  actions_.pop_front();
  Barrier(*notifier_);
  StopService(stub_, /*waiting=*/false);
  notifier_->Unanswered(pressed);
  testutil::StubNotifyd next(bus_.address());
  // Service checks (one per owner change the Notifier has seen), then the
  // alert, once.
  StubCall again = NextCall(next);
  while (again.member == "GetCapabilities") again = NextCall(next);
  EXPECT_EQ(again.member, "Notify");
  EXPECT_NE(again.args.find("\"disk full\""), std::string::npos) << again.args;
  Barrier(*notifier_, next);
  for (const StubCall& call : next.TakeCalls()) EXPECT_EQ(call.member, "GetCapabilities");

  // An older notification of an event, pressed and closed, then failed:
  // the event's latest is on screen, and stays the only one.
  next.Command("mode CloseNotification silent");
  const std::uint32_t older = [&] {
    ExpectShown(*notifier_, {.EventID = "e2", .Title = "older", .AckURL = "https://h/ack/2"});
    EXPECT_EQ(NextCall(next).member, "Notify");
    return static_cast<std::uint32_t>(std::stoul(next.Command("last-id")));
  }();
  next.Emit("*", "ActionInvoked", "u:" + std::to_string(older) + " s:vardel-ack");
  ASSERT_TRUE(RunUntil([&] { return !actions_.empty(); }));
  const Action old_press = actions_.front();
  actions_.pop_front();
  ExpectShown(*notifier_, {.EventID = "e2", .Title = "newer", .AckURL = "https://h/ack/2"});  // replaces it
  EXPECT_EQ(NextCall(next).member, "Notify");
  next.Emit("*", "NotificationClosed", "u:" + std::to_string(older) + " u:2");
  Barrier(*notifier_, next);
  notifier_->Unanswered(old_press);
  Barrier(*notifier_, next);
  EXPECT_TRUE(next.TakeCalls().empty());
}

// The agent's answers are stalled: sixteen presses wait, the seventeenth
// is dropped, and the log says so. Its notification takes presses again
// once there is room.
TEST_F(WatcherTest, SeventeenPressesForAStalledReaderQueueSixteen) {
  LogCapture log;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 17; ++i) {
    const std::string n = std::to_string(i);
    ids.push_back(ShowID(*notifier_, {.EventID = "e" + n, .AckURL = "https://h/ack/" + n}));
  }
  for (std::uint32_t id : ids) Emit("ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
  Barrier(*notifier_);
  ASSERT_EQ(actions_.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(NextAction(), Acknowledge("e" + n, "https://h/ack/" + n));
  }
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN button press dropped, earlier answers still under way event_id=e16\n"),
            std::string::npos)
      << lines[0];
  Emit("ActionInvoked", "u:" + std::to_string(ids[16]) + " s:vardel-ack");
  EXPECT_EQ(NextAction(), Acknowledge("e16", "https://h/ack/16"));
}

// A press on a notification opened after an ActivationToken signal for it
// carries the token; the token counts for the press that follows it only.
TEST_F(WatcherTest, AnActivationTokenGoesWithTheNextPressOfItsNotificationOnly) {
  const std::string id = "u:" + std::to_string(ShowID(*notifier_, kFull));
  const std::string other = "u:" + std::to_string(ShowID(*notifier_, {.EventID = "e2", .URL = "https://h/2"}));
  const Action open = Open("e1", "https://h/events/1");
  const Action open_other = Open("e2", "https://h/2");
  const struct {
    std::vector<std::pair<std::string, std::string>> signals;
    Action want;
  } cases[] = {
      {{{"ActivationToken", id + " s:t-1"}, {"ActionInvoked", id + " s:default"}}, Open("e1", "https://h/events/1", "t-1")},
      {{{"ActionInvoked", id + " s:default"}}, open},  // used up
      {{{"ActivationToken", other + " s:t-2"}, {"ActionInvoked", id + " s:default"}}, open},
      {{{"ActionInvoked", other + " s:default"}}, open_other},  // not the press right after it
      {{{"ActivationToken", id + " s:t-3"}, {"ActionInvoked", other + " s:default"}}, open_other},
      {{{"ActionInvoked", id + " s:default"}}, open},
  };
  for (const auto& c : cases) {
    for (const auto& [member, args] : c.signals) Emit(member, args);
    EXPECT_EQ(NextAction(), c.want) << c.signals.back().second;
  }
}

// A service restarted under the agent: what the user still has to act on
// comes back on the new one, as it was shown; nothing else does.
TEST_F(WatcherTest, AlertsOnAServiceThatLeftAreShownAgainOnTheNextOne) {
  LogCapture log;
  const Notification alert{.EventID = "e1",
                           .Severity = "critical",
                           .Title = "disk full",
                           .Body = "on db-1",
                           .AckURL = "https://h/ack/1",
                           .SnoozeURL = "https://h/snooze/1",
                           .SnoozeFor = std::chrono::minutes(15),
                           .URL = "https://h/events/1"};
  ExpectShown(*notifier_, alert);
  const std::string shown = NextCall().args;
  ShowID(*notifier_, {.EventID = "plain", .Title = "nothing to answer"});
  ShowID(*notifier_, {.EventID = "page", .Title = "expires by itself", .URL = "https://h/p"});
  ShowID(*notifier_, {.EventID = "closing", .AckURL = "https://h/ack/c"});
  ASSERT_TRUE(Dismiss(*notifier_, "closing").value());  // closed nowhere: silent mode
  stub_.TakeCalls();
  ShowID(*notifier_, {.EventID = "outdated", .Title = "with buttons", .AckURL = "https://h/ack/o"});
  ShowID(*notifier_, {.EventID = "outdated", .Title = "resolved, no buttons"});

  StopService(stub_, /*waiting=*/true);
  testutil::StubNotifyd next(bus_.address());
  EXPECT_EQ(NextCall(next).member, "GetCapabilities");
  const StubCall again = NextCall(next);
  EXPECT_EQ(again.member, "Notify");
  EXPECT_EQ(again.args, shown);  // replaces nothing, like the first time
  const std::string id = next.Command("last-id");
  Barrier(*notifier_, next);
  EXPECT_TRUE(next.TakeCalls().empty());  // nothing else came back

  // The new id answers the buttons and closes.
  next.Emit("*", "ActionInvoked", "u:" + id + " s:vardel-snooze");
  EXPECT_EQ(NextAction(), Snooze("e1", "https://h/snooze/1"));
  ASSERT_TRUE(Dismiss(*notifier_, "e1").value());
  const StubCall close = NextCall(next);
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, id);

  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN notification service left the session bus waiting=1\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO notification shown again event_id=e1\n"), std::string::npos) << lines[1];
}

// The next service numbers from 1 again: its ids name other notifications
// than the old one's, so none of the old ids reaches it and its signals
// about them change nothing.
TEST_F(WatcherTest, IdsOfAServiceThatLeftNeverReachTheNextOne) {
  ASSERT_EQ(ShowID(*notifier_, {.EventID = "e1", .Title = "one", .AckURL = "https://h/ack/1"}), 1u);
  ASSERT_EQ(ShowID(*notifier_, {.EventID = "e2", .Title = "two", .AckURL = "https://h/ack/2"}), 2u);
  StopService(stub_, /*waiting=*/true);
  // At first it fails every Notify, so both alerts keep waiting.
  testutil::StubNotifyd next(bus_.address(), {"mode Notify error"});
  EXPECT_EQ(NextCall(next).member, "GetCapabilities");
  EXPECT_EQ(NextCall(next).member, "Notify");
  EXPECT_EQ(NextCall(next).member, "Notify");

  next.Emit("*", "ActionInvoked", "u:1 s:vardel-ack");
  next.Emit("*", "NotificationClosed", "u:2 u:2");
  Barrier(*notifier_, next, /*show_fails=*/true);
  EXPECT_EQ(actions_.size(), 0u);

  // Closing e2 now means dropping it: no call at all.
  ASSERT_TRUE(Dismiss(*notifier_, "e2").value());
  EXPECT_TRUE(next.TakeCalls().empty());
  // A new delivery of e1 replaces nothing there.
  EXPECT_TRUE(ShowError({.EventID = "e1", .Title = "one, again"}));
  const StubCall update = NextCall(next);
  EXPECT_EQ(update.args.substr(0, 22), "\"vardel-agent\" 0 \"\" \"o") << update.args;

  // Once the service answers, what still waits comes back: e1, not e2.
  next.Command("mode Notify normal");
  ExpectShown(*notifier_, {.EventID = "e3", .Title = "three"});
  EXPECT_EQ(NextCall(next).member, "Notify");
  const StubCall again = NextCall(next);
  EXPECT_EQ(again.member, "Notify");
  EXPECT_EQ(again.args.substr(0, 25), "\"vardel-agent\" 0 \"\" \"one\"") << again.args;
  const std::string id = next.Command("last-id");
  Barrier(*notifier_, next);
  EXPECT_TRUE(next.TakeCalls().empty());
  next.Emit("*", "ActionInvoked", "u:" + id + " s:vardel-ack");
  EXPECT_EQ(NextAction(), Acknowledge("e1", "https://h/ack/1"));
}

// An update that comes while its alert is on its way back to a new service
// waits for the alert to land, then replaces it there: the update is the
// event's one notification, never a second one beside the old text.
TEST_F(WatcherTest, AnUpdateWhileTheAlertComesBackTakesItsPlace) {
  ExpectShown(*notifier_, {.EventID = "e", .Title = "first", .AckURL = "https://h/a"});
  EXPECT_EQ(NextCall().member, "Notify");
  StopService(stub_, /*waiting=*/true);
  testutil::StubNotifyd next(bus_.address(), {"mode Notify hold", "reuse on"});
  EXPECT_EQ(NextCall(next).member, "GetCapabilities");
  EXPECT_EQ(NextCall(next).member, "Notify");  // the alert, on its way back
  std::optional<Result<Shown>> update;
  notifier_->Show({.EventID = "e", .Title = "update", .AckURL = "https://h/a"},
                  [&](Result<Shown> r) { update = std::move(r); });
  next.Command("release Notify");  // 1 for the alert
  EXPECT_EQ(NextCall(next).args.substr(0, 28), "\"vardel-agent\" 1 \"\" \"update\"");
  ASSERT_TRUE(RunUntil([&] { return update.has_value(); }));
  ASSERT_TRUE(update->ok()) << update->error().Message();
  EXPECT_FALSE((*update)->waiting) << (*update)->waiting.Message();
  ASSERT_TRUE(Dismiss(*notifier_, "e").value());
  const StubCall close = NextCall(next);
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, "1");

  // The service leaves again: nothing waits, and nothing breaks.
  StopService(next, /*waiting=*/false);
  testutil::StubNotifyd third(bus_.address());
  EXPECT_EQ(NextCall(third).member, "GetCapabilities");
  Barrier(*notifier_, third);
  EXPECT_TRUE(third.TakeCalls().empty());
}

// No service when the alert comes, or one that leaves while the call is
// under way: the alert waits, is shown as soon as a service is there, and
// its delivery is handed on then, to be acknowledged.
TEST_F(WatcherTest, AnAlertThatNoServiceTookWaitsForTheNextOne) {
  const Notification alert{.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1", .DeliveryID = "d-1"};
  const Notification plain{.Title = "no buttons", .DeliveryID = "d-2"};
  const Notification vanished{.EventID = "e3", .Title = "vanished", .URL = "https://h/3", .DeliveryID = "d-3"};

  // The service leaves while it holds the call.
  stub_.Command("mode Notify hold");
  std::optional<Result<Shown>> shown;
  notifier_->Show(vanished, [&](Result<Shown> r) { shown = std::move(r); });
  EXPECT_EQ(NextCall().member, "Notify");
  stub_.Stop();
  ASSERT_TRUE(RunUntil([&] { return shown.has_value(); }));
  const Result<Shown>& during = *shown;
  ASSERT_TRUE(during.ok()) << during.error().Message();
  EXPECT_EQ(during->waiting.Message().rfind("org.freedesktop.DBus.Error.NoReply: ", 0), 0u) << during->waiting.Message();

  // Nobody owns the name.
  for (const Notification* n : {&alert, &plain}) {
    const Result<Shown> r = Show(*notifier_, *n);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->waiting.Message().rfind("org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u) << r->waiting.Message();
  }
  EXPECT_TRUE(deliveries_.empty());

  testutil::StubNotifyd next(bus_.address());
  EXPECT_EQ(NextCall(next).member, "GetCapabilities");
  std::vector<std::string> titles;
  for (int i = 0; i < 3; ++i) {
    const StubCall call = NextCall(next);
    EXPECT_EQ(call.member, "Notify");
    titles.push_back(call.args.substr(call.args.find("\"\" \"") + 4, 4));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"vani", "disk", "no b"}));  // in the order they came
  Barrier(*notifier_, next);
  EXPECT_EQ(deliveries_, (std::vector<Delivery>{{"d-3", "vanished", false},
                                                {"d-1", "disk full", true},
                                                {"d-2", "no buttons", false}}));
  EXPECT_EQ(actions_.size(), 0u);
  EXPECT_TRUE(next.TakeCalls().empty());  // each once

  // Now on screen like any other: its buttons work.
  next.Emit("*", "ActionInvoked", "u:2 s:vardel-ack");
  EXPECT_EQ(NextAction(), Acknowledge("e1", "https://h/ack/1"));
}

// When the service changes hands, what the new one shows is the new one's:
// an owner change is judged by the owner that left, and an alert shown on
// the new service is never shown there a second time.
TEST_F(WatcherTest, AnAlertShownOnTheNewServiceIsNotShownAgain) {
  ShowID(*notifier_, {.EventID = "old", .Title = "old", .AckURL = "https://h/ack/old"});
  stub_.Stop();
  testutil::StubNotifyd next(bus_.address());
  // Races the owner change: a new alert, while the old one comes back.
  ExpectShown(*notifier_, {.EventID = "new", .Title = "new", .AckURL = "https://h/ack/new"});
  int olds = 0, news = 0;
  const auto count = [&](const StubCall& call) {
    if (call.member != "Notify") return;
    olds += call.args.find("\"old\"") != std::string::npos;
    news += call.args.find("\"new\"") != std::string::npos;
  };
  while (olds + news < 2) count(NextCall(next));
  Barrier(*notifier_, next);
  for (const StubCall& call : next.TakeCalls()) count(call);
  EXPECT_EQ(olds, 1);
  EXPECT_EQ(news, 1);
}

// A service that answers past the time limit: the alert waits, as far as
// the caller knows, and a close fails. The late answer still counts: the
// alert is where it says (its buttons work, an "acked" closes it), its
// delivery is handed on once, and nothing shows it a second time.
TEST_F(NotifierTest, ALateAnswerPutsTheAlertWhereItSays) {
  auto notifier = Start(Options{.call_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(notifier);
  ShowID(*notifier, {.EventID = "e", .AckURL = "https://h/ack"});
  stub_.Command("mode Notify hold");
  stub_.Command("mode CloseNotification hold");
  Notification alert = kFull;
  alert.DeliveryID = "d-1";
  const Result<Shown> shown = Show(*notifier, alert);
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_EQ(shown->waiting.Message(), "org.freedesktop.DBus.Error.NoReply: Method call timed out");
  auto dismissed = Dismiss(*notifier, "e");
  ASSERT_FALSE(dismissed.ok());
  EXPECT_EQ(dismissed.error().Message(),
            "closing notification: org.freedesktop.DBus.Error.NoReply: Method call timed out");
  EXPECT_TRUE(deliveries_.empty());
  stub_.Command("release Notify");
  stub_.Command("release CloseNotification");
  const std::string id = stub_.Command("last-id");
  ASSERT_TRUE(RunUntil([&] { return !deliveries_.empty(); }));
  EXPECT_EQ(deliveries_, (std::vector<Delivery>{{"d-1", "disk full", true}}));
  stub_.TakeCalls();
  Barrier(*notifier);
  EXPECT_TRUE(stub_.TakeCalls().empty());  // not shown again

  stub_.Emit("*", "ActionInvoked", "u:" + id + " s:vardel-snooze");
  EXPECT_EQ(NextAction(), Snooze("e1", "https://h/snooze/1"));
  ASSERT_TRUE(Dismiss(*notifier, "e1").value());
  const StubCall close = NextCall();
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, id);
  EXPECT_EQ(deliveries_.size(), 1u);
}

// The agent's notice: one notification without buttons that stays until
// closed, replaced in place, never pressed into an action, and closed on
// request. Nothing of it is logged.
TEST_F(NotifierTest, TheNoticeIsOneNotificationReplacedInPlace) {
  LogCapture log;
  auto notifier = Start();
  ASSERT_TRUE(notifier);
  stub_.Command("reuse on");
  notifier->ShowNotice({.Title = "告警无法送达", .Body = "since 10:00 <b>"});
  EXPECT_EQ(NextCall().args, "\"vardel-agent\" 0 \"\" \"告警无法送达\" \"since 10:00 <b>\" [] {\"urgency\":<y:1>} 0");
  const std::string id = stub_.Command("last-id");
  // Changes while its Notify is out: the latest goes out once it is
  // answered, in its place.
  notifier->ShowNotice({.Title = "t2", .Body = "b2"});
  notifier->ShowNotice({.Title = "t3", .Body = "b3"});
  EXPECT_EQ(NextCall().args, "\"vardel-agent\" " + id + " \"\" \"t3\" \"b3\" [] {\"urgency\":<y:1>} 0");
  Barrier(*notifier);
  // And one on its own.
  notifier->ShowNotice({.Title = "t4", .Body = "b4"});
  EXPECT_EQ(NextCall().args, "\"vardel-agent\" " + id + " \"\" \"t4\" \"b4\" [] {\"urgency\":<y:1>} 0");
  stub_.Emit("*", "ActionInvoked", "u:" + id + " s:default");
  Barrier(*notifier);
  EXPECT_TRUE(actions_.empty());
  notifier->CloseNotice();
  const StubCall close = NextCall();
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, id);
  notifier->CloseNotice();
  Barrier(*notifier);
  EXPECT_TRUE(stub_.TakeCalls().empty());
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

// While the notice is up it comes back on the next service, as soon as one
// is there. Once the user has closed it, it is not up, and does not.
TEST_F(NotifierTest, TheNoticeComesBackOnTheNextServiceUntilClosed) {
  auto notifier = Start();
  ASSERT_TRUE(notifier);
  notifier->ShowNotice({.Title = "offline", .Body = "b"});
  const std::string first = NextCall().args;
  StopService(stub_, /*waiting=*/true);
  testutil::StubNotifyd next(bus_.address());
  EXPECT_EQ(NextCall(next).member, "GetCapabilities");
  EXPECT_EQ(NextCall(next).args, first);
  const std::string id = next.Command("last-id");
  next.Emit("*", "NotificationClosed", "u:" + id + " u:2");
  Barrier(*notifier, next);
  StopService(next, /*waiting=*/false);
  testutil::StubNotifyd third(bus_.address());
  EXPECT_EQ(NextCall(third).member, "GetCapabilities");
  Barrier(*notifier, third);
  EXPECT_TRUE(third.TakeCalls().empty());
}

// A service that stalls on Notify but answers its service check: what
// waits (an alert, and the agent's notice) is sent again on the retry
// timer, more than once while the stall lasts. When the service recovers
// and answers every call, one copy of each stays on screen, the one that
// landed first; the alert's delivery is handed on once, its buttons work,
// and the idle Notifier then has no timer set.
TEST_F(NotifierTest, RetriesWhileAServiceStallsLeaveOneCopyOfEach) {
  auto notifier = Start(Options{.call_timeout = std::chrono::milliseconds(200),
                                .retry_first = std::chrono::milliseconds(100),
                                .retry_last = std::chrono::milliseconds(200)});
  ASSERT_TRUE(notifier);
  stub_.Command("mode Notify hold");
  Notification alert = kFull;
  alert.DeliveryID = "d-1";
  const Result<Shown> shown = Show(*notifier, alert);
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_TRUE(shown->waiting);
  notifier->ShowNotice({.Title = "offline", .Body = "since 10:00"});
  int alerts = 0, notices = 0;
  while (alerts < 3 || notices < 3) {
    const StubCall call = NextCall();
    ASSERT_FALSE(call.member.empty()) << alerts << " alerts, " << notices << " notices sent";
    if (call.member != "Notify") continue;
    alerts += call.args.find("\"disk full\"") != std::string::npos;
    notices += call.args.find("\"offline\"") != std::string::npos;
  }
  stub_.Command("release-all");
  ASSERT_TRUE(RunUntil([&] { return !deliveries_.empty(); }));
  std::string open;
  ASSERT_TRUE(RunUntil([&] { return (open = stub_.Command("open")).find(' ') == open.rfind(' ') && !open.empty(); }))
      << open;
  const std::string alert_id = open.substr(0, open.find(' '));
  EXPECT_EQ(deliveries_, (std::vector<Delivery>{{"d-1", "disk full", true}}));
  stub_.Emit("*", "ActionInvoked", "u:" + alert_id + " s:vardel-ack");
  EXPECT_EQ(NextAction(), Acknowledge("e1", "https://h/ack/1"));
  stub_.TakeCalls();
  (void)loop_->RunUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(WakeUps(std::chrono::milliseconds(500)), 0u);  // longer than the longest retry delay
  EXPECT_TRUE(stub_.TakeCalls().empty());
  EXPECT_EQ(deliveries_.size(), 1u);
}

// A service that stalls on every call and then answers them in the order
// they came, as a blocked one does: the late replies put the alert and the
// notice on screen before any retry could send them again, so each is
// sent once, and nothing is closed.
TEST_F(NotifierTest, AServiceThatRecoversInOrderGetsEachNotificationOnce) {
  auto notifier = Start(Options{.call_timeout = std::chrono::milliseconds(200),
                                .retry_first = std::chrono::milliseconds(100),
                                .retry_last = std::chrono::milliseconds(200)});
  ASSERT_TRUE(notifier);
  stub_.Command("mode Notify hold");
  stub_.Command("mode GetCapabilities hold");
  EXPECT_TRUE(Show(*notifier, kFull)->waiting);
  notifier->ShowNotice({.Title = "offline", .Body = "since 10:00"});
  for (int checks = 0; checks < 3;) {  // retries, unanswered
    const StubCall call = NextCall();
    ASSERT_FALSE(call.member.empty()) << checks << " service checks";
    checks += call.member == "GetCapabilities";
  }
  stub_.Command("release-all");
  std::string open;
  ASSERT_TRUE(RunUntil([&] { return (open = stub_.Command("open")) == "1 2"; })) << open;
  Barrier(*notifier);
  std::vector<std::string> notifies;
  for (const StubCall& call : stub_.TakeCalls()) {
    EXPECT_NE(call.member, "CloseNotification");
    if (call.member == "Notify") notifies.push_back(call.args);
  }
  EXPECT_TRUE(notifies.empty());  // neither was sent a second time
  stub_.Emit("*", "ActionInvoked", "u:1 s:default");
  EXPECT_EQ(NextAction(), Open("e1", "https://h/events/1"));
}

// Without a service the retries come further and further apart (here from
// 100 ms up to 400 ms), and stop once the next service has shown what
// waited.
TEST_F(NotifierTest, RetriesWithoutAServiceSlowDownAndStop) {
  auto notifier = Start(Options{.retry_first = std::chrono::milliseconds(100),
                                .retry_last = std::chrono::milliseconds(400)});
  ASSERT_TRUE(notifier);
  StopService(stub_, /*waiting=*/false);
  EXPECT_TRUE(Show(*notifier, kFull)->waiting);
  const std::size_t from = monitor_.Count();
  const auto checks = [&](const std::vector<BusMonitor::Seen>& seen) {
    int n = 0;
    for (std::size_t i = from; i < seen.size(); ++i) n += seen[i].what == "call GetCapabilities" && seen[i].sender == agent_;
    return n;
  };
  // When each service check was seen (within the 10 ms the loop takes to
  // look).
  std::vector<std::chrono::steady_clock::time_point> at;
  monitor_.Until([&](const std::vector<BusMonitor::Seen>& all) {
    while (static_cast<int>(at.size()) < checks(all)) at.push_back(std::chrono::steady_clock::now());
    return at.size() >= 5;
  });
  ASSERT_EQ(at.size(), 5u);
  // 200 + 400 + 400 ms from the first to the fifth; a timer that did not
  // grow would take 400 ms.
  EXPECT_GE(at[4] - at[0], std::chrono::milliseconds(950));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(350));
  testutil::StubNotifyd next(bus_.address());
  EXPECT_EQ(NextCall(next).member, "GetCapabilities");
  EXPECT_EQ(NextCall(next).member, "Notify");
  Barrier(*notifier, next);
  // The monitor's copies of the last messages may trail by a moment.
  (void)loop_->RunUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(WakeUps(std::chrono::milliseconds(600)), 0u);  // longer than the longest retry delay
  EXPECT_TRUE(next.TakeCalls().empty());
}

// Close gives a call already sent up to Connection::kDrain for its reply,
// then fails it; every later call fails at once.
TEST_F(WatcherTest, CloseEndsAWaitingCallAndEveryLaterOne) {
  ShowID(*notifier_, {.EventID = "kept", .AckURL = "https://h/ack"});
  stub_.Command("mode Notify hold");
  std::optional<Result<Shown>> shown;
  notifier_->Show(kFull, [&](Result<Shown> r) { shown = std::move(r); });
  EXPECT_EQ(NextCall().member, "Notify");
  const auto closing = std::chrono::steady_clock::now();
  Close(*notifier_);
  EXPECT_GE(std::chrono::steady_clock::now() - closing, Connection::kDrain);
  ASSERT_TRUE(shown);
  ASSERT_FALSE(shown->ok());
  EXPECT_EQ(shown->error().Message(), "showing notification: connection closed");
  EXPECT_TRUE(shown->error().Is(ErrorKind::kConnectionClosed));

  const Error err = ShowError(kFull);
  EXPECT_EQ(err.Message(), "showing notification: connection closed");
  auto dismissed = Dismiss(*notifier_, "kept");
  ASSERT_FALSE(dismissed.ok());
  EXPECT_EQ(dismissed.error().Message(), "closing notification: connection closed");
  EXPECT_TRUE(dismissed.error().Is(ErrorKind::kConnectionClosed));
  stub_.Command("release Notify");
  EXPECT_TRUE(stub_.TakeCalls().empty());
}

// With nothing outstanding Close does not wait. A second Close gets its
// done too; neither runs twice, and the destructor after them does nothing
// more.
TEST_F(WatcherTest, CloseWithNothingOutstandingEndsAtOnce) {
  const std::uint32_t id = ShowID(*notifier_, kFull);
  Emit("ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
  Barrier(*notifier_);

  int first = 0, second = 0, third = 0;
  const auto closing = std::chrono::steady_clock::now();
  notifier_->Close([&] { ++first; });
  notifier_->Close([&] { ++second; });
  EXPECT_EQ(first + second, 0);
  ASSERT_TRUE(RunUntil([&] { return first > 0 && second > 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, Connection::kDrain);
  notifier_->Close([&] { ++third; });
  EXPECT_FALSE(loop_->RunUntil([&] { return first + second + third > 3; }, std::chrono::milliseconds(100)));
  EXPECT_EQ(third, 1);
  // Handed on before the close.
  EXPECT_EQ(NextAction(), Acknowledge("e1", "https://h/ack/1"));
  EXPECT_TRUE(stub_.TakeCalls().empty());
  notifier_.reset();
}

// A reply that comes after Close gave up on its call, or after the
// Notifier is gone, runs nothing: each callback ran once, and nothing
// freed is touched (the sanitizer build watches for that).
TEST_F(WatcherTest, RepliesAfterTheEndRunNothing) {
  const std::uint32_t id = ShowID(*notifier_, {.EventID = "kept", .AckURL = "https://h/ack"});
  stub_.Command("mode Notify hold");
  stub_.Command("mode CloseNotification hold");
  int shows = 0, dismisses = 0;
  notifier_->Show(kFull, [&](Result<Shown> r) {
    ++shows;
    EXPECT_TRUE(r.error().Is(ErrorKind::kConnectionClosed)) << r.error().Message();
  });
  notifier_->Dismiss("kept", [&](Result<bool> r) {
    ++dismisses;
    EXPECT_TRUE(r.error().Is(ErrorKind::kConnectionClosed)) << r.error().Message();
  });
  EXPECT_EQ(NextCall().member, "Notify");
  EXPECT_EQ(NextCall().args, std::to_string(id));
  Close(*notifier_);
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(dismisses, 1);
  stub_.Command("release Notify");
  stub_.Command("release CloseNotification");
  EXPECT_FALSE(loop_->RunUntil([&] { return shows + dismisses > 2; }, std::chrono::milliseconds(200)));

  // Destroyed with a call out, without Close.
  auto other = Start();
  ASSERT_TRUE(other);
  stub_.Command("mode Notify hold");
  int late = 0;
  other->Show(kFull, [&](Result<Shown>) { ++late; });
  EXPECT_EQ(NextCall().member, "Notify");
  other.reset();
  stub_.Command("release Notify");
  EXPECT_FALSE(loop_->RunUntil([&] { return late > 0; }, std::chrono::milliseconds(200)));
}

// A callback may start more calls, and Close, from inside a reply's
// callback: each goes out in order and each callback runs once.
TEST_F(WatcherTest, ACallbackMayStartMoreCalls) {
  std::vector<std::string> order;
  bool closed = false;
  notifier_->Show(kFull, [&](Result<Shown> first) {
    order.push_back(first.ok() && !first->waiting ? "shown" : "show failed");
    notifier_->Dismiss("e1", [&](Result<bool> dismissed) {
      order.push_back(dismissed.ok() && *dismissed ? "dismissed" : "dismiss failed");
      notifier_->Show({.EventID = "e2", .AckURL = "https://h/ack/2"}, [&](Result<Shown> second) {
        order.push_back(second.ok() && !second->waiting ? "shown again" : "show failed");
      });
      // The second Show is out: Close waits for its reply.
      notifier_->Close([&] { closed = true; });
    });
  });
  ASSERT_TRUE(RunUntil([&] { return closed; }));
  EXPECT_EQ(order, (std::vector<std::string>{"shown", "dismissed", "shown again"}));
  std::vector<std::string> calls;
  for (const StubCall& call : stub_.TakeCalls()) calls.push_back(call.member);
  EXPECT_EQ(calls, (std::vector<std::string>{"Notify", "CloseNotification", "Notify"}));
}

TEST_F(NotifierTest, LosingTheBusFailsEveryCallAndSaysSoOnce) {
  auto notifier = Start();
  ASSERT_TRUE(notifier);
  const std::uint32_t id = ShowID(*notifier, kFull);
  stub_.Emit("*", "ActionInvoked", "u:" + std::to_string(id) + " s:vardel-snooze");
  Barrier(*notifier);
  EXPECT_EQ(NextAction(), Snooze("e1", "https://h/snooze/1"));

  stub_.Command("mode Notify hold");
  std::optional<Result<Shown>> pending;
  notifier->Show(kFull, [&](Result<Shown> r) { pending = std::move(r); });
  EXPECT_EQ(NextCall().member, "Notify");
  bus_.Kill();
  ASSERT_TRUE(RunUntil([&] { return pending.has_value() && !lost_.empty(); }));
  EXPECT_TRUE(pending->error().Is(ErrorKind::kConnectionClosed)) << pending->error().Message();

  // Nothing of the connection is left on the loop to wake it.
  EXPECT_EQ(WakeUps(std::chrono::milliseconds(300)), 0u);

  const Result<Shown> later = Show(*notifier, kFull);
  EXPECT_EQ(later.error().Message(), "showing notification: connection closed");
  auto dismissed = Dismiss(*notifier, "e1");
  ASSERT_FALSE(dismissed.ok());
  EXPECT_TRUE(dismissed.error().Is(ErrorKind::kConnectionClosed));
  Close(*notifier);
  EXPECT_EQ(lost_, std::vector<std::string>{"Connection reset by peer"});
}

// Once what it started is done (the kept file written), a Notifier leaves
// nothing on the loop that wakes it: no timer runs while nothing waits.
TEST_F(NotifierTest, AnIdleNotifierWakesNobody) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("notifications");
  auto notifier = Start(Options{.saved_file = path, .save_delay = std::chrono::milliseconds(10)});
  ASSERT_TRUE(notifier);
  ShowID(*notifier, kFull);
  ASSERT_TRUE(RunUntil([&] { return ReadSaved(path).ok(); }));
  EXPECT_EQ(WakeUps(std::chrono::milliseconds(300)), 0u);
}

// Two chains of Show and Dismiss at once, while presses and closings come
// in between their replies: every shown event ends up forgotten once the
// service has reported its notification closed.
TEST_F(NotifierTest, ShowDismissAndSignalsInterleaved) {
  auto notifier = Start();
  ASSERT_TRUE(notifier);
  room_ = SIZE_MAX;  // every press is taken
  constexpr int kEvents = 40;
  int finished = 0;
  int pressed = 0;  // the ids pressed so far: some find their notification, some do not
  std::function<void(std::string, int)> run = [&](const std::string& prefix, int i) {
    if (i == kEvents) return void(++finished);
    const std::string event = prefix + std::to_string(i);
    notifier->Show({.EventID = event, .AckURL = "https://h/" + event}, [&, prefix, i, event](Result<Shown> shown) {
      EXPECT_TRUE(shown.ok() && !shown->waiting) << event;
      stub_.Emit("*", "ActionInvoked", "u:" + std::to_string(++pressed) + " s:vardel-ack");
      notifier->Dismiss(event, [&, prefix, i](Result<bool> dismissed) {
        EXPECT_TRUE(dismissed.ok()) << dismissed.error().Message();
        run(prefix, i + 1);
      });
    });
  };
  run("a", 0);
  run("b", 0);
  ASSERT_TRUE(RunUntil([&] { return finished == 2; }));
  stub_.TakeCalls();
  Barrier(*notifier);
  EXPECT_FALSE(actions_.empty());
  for (const Action& a : actions_) EXPECT_EQ(a.URL, "https://h/" + a.EventID);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kEvents; ++i) {
      auto dismissed = Dismiss(*notifier, prefix + std::to_string(i));
      ASSERT_TRUE(dismissed.ok());
      EXPECT_FALSE(*dismissed);
    }
  }
}

}  // namespace
}  // namespace vardel::notify
