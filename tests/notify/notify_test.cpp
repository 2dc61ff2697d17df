// The Notifier against a private dbus-daemon and the stub notification
// service: start-up and its failures, the Notify and CloseNotification calls
// as they reach the service, and what is remembered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

#include "internal/base/log.h"

#include "internal/notify/saved.h"
#include "tests/notify/fixture.h"

// Notifications are written with designated initializers naming only the
// fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardel::notify {
namespace {

using namespace std::chrono_literals;
using testutil::DbusBus;
using testutil::StubCall;
using testutil::StubNotifyd;

constexpr const char* kActionInvokedRule =
    "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop.Notifications',"
    "member='ActionInvoked',sender='org.freedesktop.Notifications'";
constexpr const char* kNotificationClosedRule =
    "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop.Notifications',"
    "member='NotificationClosed',sender='org.freedesktop.Notifications'";
constexpr const char* kNameOwnerChangedRule =
    "type='signal',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "sender='org.freedesktop.DBus',arg0='org.freedesktop.Notifications'";
constexpr const char* kActivationTokenRule =
    "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop.Notifications',"
    "member='ActivationToken',sender='org.freedesktop.Notifications'";

std::set<int> OpenFDs() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// How many match rules the bus holds for a connection.
int MatchRuleCount(const std::string& address, const std::string& name) {
  sd_bus* bus = nullptr;
  EXPECT_GE(sd_bus_new(&bus), 0);
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  EXPECT_GE(sd_bus_start(bus), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int count = -1;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats", &error,
                                   &reply, "s", name.c_str());
  EXPECT_GE(r, 0) << (error.message ? error.message : "");
  if (r >= 0) {
    sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(reply, "s", &key);
      if (std::string_view(key) == "MatchRules") {
        std::uint32_t n = 0;
        sd_bus_message_read(reply, "v", "u", &n);
        count = static_cast<int>(n);
      } else {
        sd_bus_message_skip(reply, "v");
      }
      sd_bus_message_exit_container(reply);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return count;
}

// Makes the loop's own descriptor for its timers, which it keeps: a test
// that counts descriptors counts the Notifier's only.
void WarmUp(loop::Loop& loop) {
  loop::Timer t(loop, [] {});
  ASSERT_FALSE(t.After(std::chrono::milliseconds(0)));
  ASSERT_TRUE(loop.RunUntil([&] { return !t.Armed(); }));
}

TEST(NotifierNew, FailsWithoutASessionBus) {
  HangGuard guard;
  auto loop = NewLoop();
  struct Case {
    const char* address;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "connecting to the session bus: No medium found (is this a desktop session?)"},
      {"unix:path=/nonexistent/bus",
       "connecting to the session bus: No such file or directory (is this a desktop session?)"},
  };
  ::unsetenv("XDG_RUNTIME_DIR");
  for (const Case& c : cases) {
    if (c.address) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    auto n = Notifier::New(*loop, "vardel-agent", {}, {});
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), c.want);
  }
}

TEST(NotifierNew, FailsWithoutANotificationServiceAndLeavesNothingBehind) {
  HangGuard guard;
  DbusBus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto loop = NewLoop();
  WarmUp(*loop);
  const std::set<int> before = OpenFDs();
  {
    auto n = Notifier::New(*loop, "vardel-agent", {}, {});
    ASSERT_TRUE(n.ok()) << n.error().Message();
    const Error err = StartOn(*loop, **n);
    EXPECT_EQ(err.Message(),
              "no notification service on the session bus: org.freedesktop.DBus.Error.ServiceUnknown: "
              "The name org.freedesktop.Notifications was not provided by any .service files");
    CloseOn(*loop, **n);
  }
  // The connection is closed again.
  EXPECT_EQ(OpenFDs(), before);
}

// Each subscription goes out once the one before was accepted: a refused
// one ends the start-up, except the last, which only helps a page opened
// from a notification come to the front.
TEST(NotifierNew, SubscriptionsStopAtTheFirstRefusal) {
  HangGuard guard;
  auto loop = NewLoop();
  struct Case {
    int limit;
    std::string error;  // empty: the start-up succeeds
    std::size_t attempted;
  };
  const Case cases[] = {
      {0, "subscribing to ActionInvoked: org.freedesktop.DBus.Error.LimitsExceeded: ", 1},
      {1, "subscribing to NotificationClosed: org.freedesktop.DBus.Error.LimitsExceeded: ", 2},
      {2, "subscribing to NameOwnerChanged: org.freedesktop.DBus.Error.LimitsExceeded: ", 3},
      {3, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    DbusBus bus("<limit name=\"max_match_rules_per_connection\">" + std::to_string(c.limit) + "</limit>");
    StubNotifyd stub(bus.address());
    BusMonitor monitor(bus.address(), *loop);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    LogCapture log;
    {
      auto n = Notifier::New(*loop, "vardel-agent", {}, {});
      ASSERT_TRUE(n.ok()) << n.error().Message();
      const Error err = StartOn(*loop, **n);
      EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
      EXPECT_EQ(!err, c.error.empty()) << err.Message();
    }
    const std::string agent = NextCallOn(*loop, stub).sender;
    EXPECT_EQ(Rules(monitor.UntilGone(agent)).size(), c.attempted);
    const std::vector<std::string> lines = log.Lines();
    if (c.error.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" WARN subscribing to ActivationToken error=\"org.freedesktop.DBus.Error.LimitsExceeded: "),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

class NotifierStartTest : public NotifierTest {};

TEST_F(NotifierStartTest, AnswersOtherThanAListOfTextsMeanNoService) {
  struct Case {
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {"error org.example.Error.Broken it broke",
       "no notification service on the session bus: org.example.Error.Broken: it broke"},
      {"reply s", "no notification service on the session bus: reply has type \"s\", expected \"as\""},
      {"reply -", "no notification service on the session bus: reply has type \"\", expected \"as\""},
  };
  for (const Case& c : cases) {
    stub_.Command("mode GetCapabilities " + c.mode);
    auto n = New();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(StartOn(*loop_, **n).Message(), c.want);
    const StubCall call = NextCall();
    EXPECT_EQ(call.member, "GetCapabilities");
    EXPECT_EQ(call.signature, "");
  }
}

// One call at a time, each after the answer to the one before: the service
// check first, then the subscriptions in order, and nothing else.
TEST_F(NotifierStartTest, ChecksTheServiceThenSubscribesOneRuleAtATime) {
    stub_.Command("mode GetCapabilities hold");
  auto n = New();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  std::optional<Error> started;
  (*n)->Start([&](const Error& err) { started = err; });
  agent_ = NextCall().sender;
  EXPECT_FALSE(started);
  stub_.Command("release GetCapabilities");
  ASSERT_TRUE(RunUntil([&] { return started.has_value(); }));
  ASSERT_FALSE(*started) << started->Message();

  const std::vector<BusMonitor::Seen> seen =
      monitor_.Of(agent_, [](const auto& of) { return Rules(of).size() == 4 && of.back().what == "reply"; });
  std::vector<std::string> order;
  for (const auto& s : seen) order.push_back(s.what);
  EXPECT_EQ(order, (std::vector<std::string>{"call GetCapabilities", "reply", "call AddMatch", "reply",
                                             "call AddMatch", "reply", "call AddMatch", "reply", "call AddMatch",
                                             "reply"}));
  // As sent, byte for byte: the bus itself keeps them in a canonical form.
  EXPECT_EQ(Rules(seen), (std::vector<std::string>{kActionInvokedRule, kNotificationClosedRule,
                                                   kNameOwnerChangedRule, kActivationTokenRule}));
  // sd-bus adds no rules of its own.
  EXPECT_EQ(MatchRuleCount(bus_.address(), agent_), 4);
}

TEST_F(NotifierStartTest, NoSubscriptionWithoutAService) {
    stub_.Command("mode GetCapabilities error");
  {
    auto n = New();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_TRUE(StartOn(*loop_, **n));
  }
  const std::string agent = NextCall().sender;
  EXPECT_TRUE(Rules(monitor_.UntilGone(agent)).empty());
}

// A SIGINT while the service check waits: the start-up ends with the error
// of a cancelled check, and the late answer goes nowhere.
TEST_F(NotifierStartTest, CancellingTheServiceCheckEndsTheStart) {
    stub_.Command("mode GetCapabilities hold");
  std::vector<Error> done;
  {
    auto n = New();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    (*n)->Start([&](const Error& err) { done.push_back(err); });
    const StubCall check = NextCall();
    EXPECT_EQ(check.member, "GetCapabilities");
    agent_ = check.sender;
    (*n)->CancelStart();
    EXPECT_TRUE(done.empty());
    ASSERT_TRUE(RunUntil([&] { return !done.empty(); }));
    EXPECT_EQ(done[0].Message(), "no notification service on the session bus: operation cancelled");
    EXPECT_TRUE(done[0].Is(ErrorKind::kCancelled));
    // The answer now comes to a call nobody waits for.
    stub_.Command("release GetCapabilities");
    Barrier(**n);
    EXPECT_EQ(done.size(), 1u);
  }
  EXPECT_TRUE(Rules(monitor_.UntilGone(agent_)).empty());
}

TEST_F(NotifierStartTest, EveryDescriptorItOpensIsCloseOnExec) {
  WarmUp(*loop_);
  const std::set<int> before = OpenFDs();
  auto n = Start();
  ASSERT_TRUE(n);
  int added = 0;
  for (int fd : OpenFDs()) {
    if (before.count(fd)) continue;
    ++added;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_EQ(added, 1);  // the bus socket
}

// A body reaches a service that reads markup with &, < and > as entities,
// so that every character shows as the server wrote it and nothing in it
// takes effect; a service that reads plain text gets it unchanged. The
// summary is plain text everywhere.
TEST_F(NotifierStartTest, TheBodyIsEscapedExactlyForServicesThatReadMarkup) {
  const std::string body = "AT&T p99 <5 ms, <a href=\"file:///\">x</a> &amp;";
  const struct {
    std::string caps;
    std::string want;
  } cases[] = {
      {"actions body body-markup body-hyperlinks",
       "AT&amp;T p99 &lt;5 ms, &lt;a href=\\\"file:///\\\"&gt;x&lt;/a&gt; &amp;amp;"},
      {"actions body", "AT&T p99 <5 ms, <a href=\\\"file:///\\\">x</a> &amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    stub_.Command("caps " + c.caps);
    auto n = Start();
    ASSERT_TRUE(n);
    ExpectShown(*n, {.Title = "a <b>", .Body = body});
    EXPECT_EQ(stub_.NextCall().args,
              "\"vardel-agent\" 0 \"\" \"a <b>\" \"" + c.want + "\" [] {\"urgency\":<y:1>} -1");
  }
  EXPECT_EQ(escapeMarkup("<<&>>"), "&lt;&lt;&amp;&gt;&gt;");
}

// Where the bus can start a notification service by itself, an alert comes
// back at once when the service leaves: asking for the service starts one.
TEST(NotifierOwner, WhereTheBusStartsAServiceAlertsComeBackAtOnce) {
  HangGuard guard;
  testutil::TempDir services;
  testutil::WriteFile(services.Sub("notifications.service"),
                      "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/python3 " VARDEL_SOURCE_DIR
                      "/tests/notify/stub_notifyd.py --activated\n");
  DbusBus bus("<servicedir>" + services.path() + "</servicedir>");
  auto loop = NewLoop();
  BusMonitor monitor(bus.address(), *loop);
  StubNotifyd first(bus.address());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto n = Notifier::New(*loop, "vardel-agent", {}, {});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  ASSERT_FALSE(StartOn(*loop, **n));
  const std::string agent = NextCallOn(*loop, first).sender;
  const Result<Shown> shown = ShowOn(*loop, **n, {.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack"});
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_FALSE(shown->waiting);
  EXPECT_EQ(first.NextCall().member, "Notify");

  first.Stop();
  const auto notifies = [](const std::vector<BusMonitor::Seen>& of) {
    std::vector<BusMonitor::Seen> calls;
    for (const auto& s : of) {
      if (s.what == "call Notify") calls.push_back(s);
    }
    return calls;
  };
  const auto seen = monitor.Of(agent, [&](const auto& of) { return notifies(of).size() == 2; });
  const auto calls = notifies(seen);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].destination.rfind(":", 0), 0u) << calls[1].destination;  // the new service itself
  EXPECT_NE(calls[1].destination, first.unique_name());
}

TEST(Urgency, LevelFirstThenSeverity) {
  struct Case {
    const char* level;
    const char* severity;
    int want;
  };
  const Case cases[] = {
      {"L0", "info", 2},       {"L1", "critical", 1}, {"L2", "critical", 0}, {"L3", "error", 0},
      {"L4", "critical", 2},   {"l0", "critical", 2}, {"", "error", 2},      {"", "warning", 1},
      {"", "info", 0},         {"", "debug", 0},      {"", "", 1},           {"", "Warning", 1},
      {"", "CRITICAL", 1},     {"L0 ", "debug", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urgency(c.level, c.severity), c.want) << '"' << c.level << "\" \"" << c.severity << '"';
  }
}

class ShowTest : public NotifierTest {
 protected:
  void SetUp() override {
    NotifierTest::SetUp();
    notifier_ = Start();
    ASSERT_TRUE(notifier_);
  }
  std::unique_ptr<Notifier> notifier_;
};

// The Notify call for each combination of buttons, and whether the
// notification is remembered (a later Dismiss of its event closes it).
TEST_F(ShowTest, NotifyArgumentsAndRemembering) {
  struct Case {
    Notification n;
    std::string args;  // as the stub renders them, replaces_id and all
    bool remembered;
  };
  const std::string head = "\"vardel-agent\" 0 \"\" \"T\" \"B\" ";
  const Case cases[] = {
      {{.EventID = "none", .Severity = "info", .Title = "标题 \"q\"", .Body = "a\nb\tc <b>x</b>"},
       "\"vardel-agent\" 0 \"\" \"标题 \\\"q\\\"\" \"a\\nb\\tc <b>x</b>\" [] {\"urgency\":<y:0>} -1",
       false},
      {{.EventID = "url", .Level = "L0", .Title = "T", .Body = "B", .URL = "https://h/e/1"},
       head + "[\"default\",\"打开\"] {\"urgency\":<y:2>} -1", true},
      {{.EventID = "ack", .Title = "T", .Body = "B", .AckURL = "https://h/ack"},
       head + "[\"vardel-ack\",\"已处理\"] {\"urgency\":<y:1>} 0", true},
      {{.EventID = "snooze",
        .Severity = "critical",
        .Title = "T",
        .Body = "B",
        .AckURL = "https://h/ack",
        .SnoozeURL = "https://h/snooze",
        .SnoozeFor = 15min},
       head + "[\"vardel-ack\",\"已处理\",\"vardel-snooze\",\"等 15 分钟\"] {\"urgency\":<y:2>} 0", true},
      {{.EventID = "all",
        .Severity = "critical",
        .Level = "L2",
        .Title = "T",
        .Body = "B",
        .AckURL = "https://h/ack",
        .SnoozeURL = "https://h/snooze",
        .SnoozeFor = 5400s,
        .URL = "https://h/e"},
       head +
           "[\"vardel-ack\",\"已处理\",\"vardel-snooze\",\"等 1 小时 30 分钟\",\"default\",\"打开\"] "
           "{\"urgency\":<y:0>} 0",
       true},
      {{.EventID = "later", .Title = "T", .Body = "B", .AckURL = "a", .SnoozeURL = "s"},
       head + "[\"vardel-ack\",\"已处理\",\"vardel-snooze\",\"等会儿\"] {\"urgency\":<y:1>} 0", true},
      {{.EventID = "snooze-only", .Title = "T", .Body = "B", .SnoozeURL = "https://h/snooze"},
       head + "[] {\"urgency\":<y:1>} -1", false},
      {{.EventID = "snooze-url", .Title = "T", .Body = "B", .SnoozeURL = "s", .URL = "u"},
       head + "[\"default\",\"打开\"] {\"urgency\":<y:1>} -1", true},
      {{.EventID = "", .Title = "T", .Body = "B", .AckURL = "a", .URL = "u"},
       head + "[\"vardel-ack\",\"已处理\",\"default\",\"打开\"] {\"urgency\":<y:1>} 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n.EventID);
    ExpectShown(*notifier_, c.n);
    const StubCall call = NextCall();
    EXPECT_EQ(call.member, "Notify");
    EXPECT_EQ(call.signature, "susssasa{sv}i");
    EXPECT_EQ(call.args, c.args);
    const std::string id = stub_.Command("last-id");

    auto dismissed = Dismiss(*notifier_, c.n.EventID);
    ASSERT_TRUE(dismissed.ok()) << dismissed.error().Message();
    EXPECT_EQ(*dismissed, c.remembered);
    const std::vector<StubCall> calls = stub_.TakeCalls();
    if (c.remembered) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].member, "CloseNotification");
      EXPECT_EQ(calls[0].signature, "u");
      EXPECT_EQ(calls[0].args, id);
    } else {
      EXPECT_TRUE(calls.empty()) << calls[0].member;
    }
  }
}

TEST_F(ShowTest, ReplacesTheLatestRememberedNotificationOfTheEvent) {
  // Closing must not make the Notifier forget anything in this test.
  stub_.Command("mode CloseNotification silent");
  auto replacesID = [&](const StubCall& call) {
    // The second argument, after the quoted application name.
    const std::string rest = call.args.substr(std::string("\"vardel-agent\" ").size());
    return rest.substr(0, rest.find(' '));
  };
  const Notification first{.EventID = "e", .Title = "1", .AckURL = "https://h/ack/1"};
  const Notification second{.EventID = "e", .Title = "2", .URL = "https://h/e/2"};
  const Notification plain{.EventID = "e", .Title = "3"};

  const std::uint32_t id1 = ShowID(*notifier_, first);
  ExpectShown(*notifier_, second);
  EXPECT_EQ(replacesID(NextCall()), std::to_string(id1));
  const std::string id2 = stub_.Command("last-id");
  // Neither an AckURL nor a URL: it replaces the second on screen but the
  // tables keep the second.
  ExpectShown(*notifier_, plain);
  EXPECT_EQ(replacesID(NextCall()), id2);
  ExpectShown(*notifier_, plain);
  EXPECT_EQ(replacesID(NextCall()), id2);

  auto dismissed = Dismiss(*notifier_, "e");
  ASSERT_TRUE(dismissed.ok());
  EXPECT_TRUE(*dismissed);
  EXPECT_EQ(NextCall().args, id2);
  // Dismiss forgets nothing by itself: the same id goes out again.
  dismissed = Dismiss(*notifier_, "e");
  ASSERT_TRUE(dismissed.ok());
  EXPECT_EQ(NextCall().args, id2);

  // An empty event id never replaces anything and is never remembered.
  const Notification anonymous{.Title = "x", .AckURL = "https://h/ack"};
  ShowID(*notifier_, anonymous);
  ExpectShown(*notifier_, anonymous);
  EXPECT_EQ(replacesID(NextCall()), "0");
  dismissed = Dismiss(*notifier_, "");
  ASSERT_TRUE(dismissed.ok());
  EXPECT_FALSE(*dismissed);
  EXPECT_TRUE(stub_.TakeCalls().empty());
}

// A service that answers with an error, or with something other than an
// id: the show failed, and nothing is remembered or kept waiting.
TEST_F(ShowTest, FailedShowsAreNotRemembered) {
  struct Case {
    std::string mode;
    Notification n;
    std::string want;
    bool reaches_service;
  };
  const Notification ok{.EventID = "e", .Title = "T", .AckURL = "https://h/ack"};
  Notification bad_utf8 = ok;
  bad_utf8.Title = "a\xff";
  const Case cases[] = {
      {"error", ok, "showing notification: org.freedesktop.DBus.Error.Failed: stub failure", true},
      {"reply s", ok, "showing notification: reply has type \"s\", expected \"u\"", true},
      {"reply i", ok, "showing notification: reply has type \"i\", expected \"u\"", true},
      {"reply uu", ok, "showing notification: reply has type \"uu\", expected \"u\"", true},
      {"reply -", ok, "showing notification: reply has type \"\", expected \"u\"", true},
      {"normal", bad_utf8, "showing notification: Invalid argument", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    stub_.Command("mode Notify " + c.mode);
    const Result<Shown> shown = Show(*notifier_, c.n);
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error().Message(), c.want);
    std::vector<StubCall> calls = stub_.TakeCalls();
    EXPECT_EQ(calls.size(), c.reaches_service ? 1u : 0u);

    auto dismissed = Dismiss(*notifier_, "e");
    ASSERT_TRUE(dismissed.ok());
    EXPECT_FALSE(*dismissed);
    EXPECT_TRUE(stub_.TakeCalls().empty());
  }
  // The connection is still good.
  stub_.Command("mode Notify normal");
  ExpectShown(*notifier_, ok);
}

// A D-Bus string cannot hold a NUL byte: it shows as U+FFFD, and the alert
// reaches the screen.
TEST_F(ShowTest, ANulInATextShowsAsAReplacementCharacter) {
  ExpectShown(*notifier_, {.EventID = "e", .Title = std::string("a\0b", 3), .Body = std::string("\0", 1)});
  EXPECT_EQ(NextCall().args, "\"vardel-agent\" 0 \"\" \"a\uFFFDb\" \"\uFFFD\" [] {\"urgency\":<y:1>} -1");
  EXPECT_EQ(withoutNul(std::string("\0\0x\0", 4)), "\uFFFD\uFFFDx\uFFFD");
}

TEST_F(ShowTest, DismissReportsTheServicesErrorAndKeepsTheEntry) {
  const std::uint32_t id = ShowID(*notifier_, {.EventID = "e", .AckURL = "https://h/ack"});
  stub_.Command("mode CloseNotification error org.freedesktop.Notifications.Error.InvalidId gone");
  auto dismissed = Dismiss(*notifier_, "e");
  ASSERT_FALSE(dismissed.ok());
  EXPECT_EQ(dismissed.error().Message(),
            "closing notification: org.freedesktop.Notifications.Error.InvalidId: gone");
  EXPECT_EQ(NextCall().args, std::to_string(id));

  stub_.Command("mode CloseNotification normal");
  dismissed = Dismiss(*notifier_, "e");
  ASSERT_TRUE(dismissed.ok());
  EXPECT_TRUE(*dismissed);
  EXPECT_EQ(NextCall().args, std::to_string(id));

  // Never shown: no call at all.
  dismissed = Dismiss(*notifier_, "other");
  ASSERT_TRUE(dismissed.ok());
  EXPECT_FALSE(*dismissed);
  EXPECT_TRUE(stub_.TakeCalls().empty());
}

// The agent restarted (a new connection, a new unique name) while the
// service kept its notifications: the file it kept lets it answer them.
class RestartTest : public NotifierTest {
 protected:
  // The file the agent keeps for the server below.
  std::string File() const { return dir_.Sub("vardel-agent/" + SavedFileName("https://alerts.example.com")); }
  Options Saved(const std::string& server = "https://alerts.example.com") {
    return Options{.saved_file = File(), .server = server};
  }
  // The Notifier of the last run: shows what is given and stops.
  std::vector<std::uint32_t> LastRun(const std::vector<Notification>& shown) {
    auto n = Start(Saved());
    std::vector<std::uint32_t> ids;
    for (const Notification& x : shown) ids.push_back(ShowID(*n, x));
    Close(*n);
    return ids;
  }
  // A Notifier of this run for `server` restores nothing from the file as
  // it now is, shows nothing, and says why in one WARN ending in `why`.
  void ExpectIgnored(const std::string& server, const std::string& why) {
    LogCapture log;
    auto n = Start(Saved(server));
    ASSERT_TRUE(n);
    n->Restore();
    Barrier(*n);
    EXPECT_TRUE(stub_.TakeCalls().empty());
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN ignoring saved notifications path=" + File() + " " + why + "\n"),
              std::string::npos)
        << lines[0];
  }
  std::string Replaces(const StubCall& call) {
    const std::string rest = call.args.substr(std::string("\"vardel-agent\" ").size());
    return rest.substr(0, rest.find(' '));
  }

  testutil::TempDir dir_;
};

TEST_F(RestartTest, NotificationsOnTheSameServiceAreTakenOver) {
  stub_.Command("reuse on");  // replacing keeps the id, as most services do
  const Notification alert{.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1", .URL = "https://h/1"};
  const Notification page{.EventID = "e2", .Title = "page only", .URL = "https://h/2"};
  const std::vector<std::uint32_t> ids = LastRun({alert, page});

  LogCapture log;
  auto n = Start(Saved());
  ASSERT_TRUE(n);
  n->Restore();
  // The alert is shown again in place of itself, so that the service knows
  // who answers for it now; the page, which expires by itself, is not.
  EXPECT_EQ(NextCall().member, "GetCapabilities");
  const StubCall again = NextCall();
  EXPECT_EQ(again.member, "Notify");
  EXPECT_EQ(again.sender, agent_);
  EXPECT_EQ(Replaces(again), std::to_string(ids[0]));
  Barrier(*n);
  EXPECT_TRUE(stub_.TakeCalls().empty());

  // Both answer their buttons, and an "acked" frame closes the alert.
  stub_.Emit("*", "ActionInvoked", "u:" + std::to_string(ids[0]) + " s:vardel-ack");
  stub_.Emit("*", "ActionInvoked", "u:" + std::to_string(ids[1]) + " s:default");
  EXPECT_EQ(NextAction(), (Action{.EventID = "e1", .URL = "https://h/ack/1"}));
  EXPECT_EQ(NextAction(), (Action{.EventID = "e2", .URL = "https://h/2", .Open = true}));
  ASSERT_TRUE(Dismiss(*n, "e1").value());
  EXPECT_EQ(NextCall().args, std::to_string(ids[0]));

  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO notifications of the last run restored taken_over=2 shown_again=0\n"),
            std::string::npos)
      << lines[0];
}

TEST_F(RestartTest, NotificationsOfAServiceThatLeftComeBackOnTheNextOne) {
  const Notification alert{.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1"};
  LastRun({alert, {.EventID = "e2", .Title = "page only", .URL = "https://h/2"}});
  stub_.Stop();
  testutil::StubNotifyd next(bus_.address());

  LogCapture log;
  auto n = Start(next, Saved());
  ASSERT_TRUE(n);
  n->Restore();
  // Asks for the service's capabilities again, then shows the alert.
  EXPECT_EQ(NextCall(next).member, "GetCapabilities");
  const StubCall again = NextCall(next);
  EXPECT_EQ(again.member, "Notify");
  EXPECT_EQ(Replaces(again), "0");
  EXPECT_NE(again.args.find("\"disk full\""), std::string::npos);
  Barrier(*n, next);
  EXPECT_TRUE(next.TakeCalls().empty());
  // It is not the delivery's first showing: nothing to acknowledge.
  EXPECT_TRUE(deliveries_.empty());
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO notifications of the last run restored taken_over=0 shown_again=1\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO notification shown again event_id=e1\n"), std::string::npos) << lines[1];
}

// The last run asked the service to close an alert (an "acked" frame) and
// ended before the service had done it: the next run closes it, and does
// not take it back.
TEST_F(RestartTest, WhatTheLastRunWasClosingTheNextRunCloses) {
  auto last = Start(Saved());
  const std::uint32_t id = ShowID(*last, {.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1"});
  stub_.Command("mode CloseNotification hold");
  std::optional<Result<bool>> dismissing;
  last->Dismiss("e1", [&](Result<bool> r) { dismissing = std::move(r); });
  EXPECT_EQ(NextCall().member, "CloseNotification");
  Close(*last);
  ASSERT_TRUE(dismissing);
  EXPECT_FALSE(dismissing->ok());
  stub_.Command("mode CloseNotification normal");  // the held call stays unanswered

  LogCapture log;
  auto n = Start(Saved());
  ASSERT_TRUE(n);
  n->Restore();
  const StubCall close = NextCall();
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, std::to_string(id));
  Barrier(*n);
  EXPECT_TRUE(stub_.TakeCalls().empty());
  // Not remembered: nothing of it to replace or to close again.
  const Result<bool> dismissed = Dismiss(*n, "e1");
  ASSERT_TRUE(dismissed.ok());
  EXPECT_FALSE(*dismissed);
  EXPECT_TRUE(log.Lines().empty());
}

// The run ends while the service is putting an alert on screen: its
// answer is awaited, so that the alert is known to the next run (which
// takes it over) and is not shown a second time when the server sends its
// delivery again.
TEST_F(RestartTest, AnAlertOnItsWayToTheScreenAsTheRunEndsIsKept) {
  auto last = Start(Saved());
  stub_.Command("mode Notify hold");
  std::optional<Result<Shown>> shown;
  last->Show({.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1"},
             [&](Result<Shown> r) { shown = std::move(r); });
  EXPECT_EQ(NextCall().member, "Notify");
  bool closed = false;
  const auto closing = std::chrono::steady_clock::now();
  last->Close([&] { closed = true; });
  stub_.Command("release Notify");  // Close is under way
  ASSERT_TRUE(RunUntil([&] { return closed; }));
  // The reply ended the wait: the deadline is only for a service that
  // does not answer.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, Connection::kDrain);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->ok()) << shown->error().Message();
  EXPECT_FALSE((*shown)->waiting);
  Result<SavedState> kept = DecodeSaved(ReadSaved(File()).value(), 4096);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->entries.size(), 1u);
  EXPECT_EQ(kept->entries[0].n.Title, "disk full");
  EXPECT_TRUE(kept->entries[0].on);
}

// A file that this run cannot use is said once and left alone: the agent
// starts with nothing remembered.
TEST_F(RestartTest, AFileItCannotUseIsReportedAndIgnored) {
  LastRun({{.EventID = "e1", .AckURL = "https://h/ack/1"}});
  const std::string path = File();
  const std::string good = ReadSaved(path).value();
  const struct {
    std::string name;
    std::string content;  // empty: the file as the last run left it
    std::string server;
    std::string error;
  } cases[] = {
      {"another server", "", "https://other.example.com", "error=\"written for another server\""},
      {"cut short", good.substr(0, good.size() - 3), "https://alerts.example.com", "error=\"line 4: cut short\""},
      {"not ours", "\x7f" "ELF\n", "https://alerts.example.com",
       "error=\"line 1: not a notifications file of this version\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(path, c.content.empty() ? good : c.content);
    ExpectIgnored(c.server, c.error);
  }
  // Another session bus: the notifications it names are on no screen here.
  testutil::WriteFile(path, "vardel-agent notifications 1\nserver\thttps://alerts.example.com\nbus\t0\n");
  LogCapture log;
  auto n = Start(Saved());
  n->Restore();
  Barrier(*n);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("error=\"written on another session bus\""), std::string::npos) << log.Lines()[0];
}

// The kept file's directory must be the user's own and closed to others:
// otherwise one line says so, and the file in it is neither read nor
// written.
TEST_F(RestartTest, NothingIsKeptInADirectoryOthersCanReach) {
  LastRun({{.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1"}});
  const std::string dir = dir_.Sub("vardel-agent");
  const std::string kept = testutil::ReadFile(File());
  testutil::TempDir elsewhere;
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"open to the group", [&] { ::chmod(dir.c_str(), 0750); }, [&] { ::chmod(dir.c_str(), 0700); },
       dir + " is open to group or others (mode 0750)"},
      {"open to others", [&] { ::chmod(dir.c_str(), 0703); }, [&] { ::chmod(dir.c_str(), 0700); },
       dir + " is open to group or others (mode 0703)"},
      {"another user's", [&] { EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
       [&] { EXPECT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0); }, dir + " belongs to another user"},
      {"a link", [&] { ::rename(dir.c_str(), (dir + ".real").c_str()); EXPECT_EQ(::symlink((dir + ".real").c_str(), dir.c_str()), 0); },
       [&] { ::unlink(dir.c_str()); ::rename((dir + ".real").c_str(), dir.c_str()); }, dir + " is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // only root can give it away
    c.spoil();
    {
      LogCapture log;
      auto n = Start(Saved());
      ASSERT_TRUE(n);
      n->Restore();
      Barrier(*n);
      EXPECT_TRUE(stub_.TakeCalls().empty());  // nothing taken back
      ExpectShown(*n, {.EventID = "e2", .Title = "new", .AckURL = "https://h/ack/2"});
      EXPECT_EQ(NextCall().member, "Notify");
      Close(*n);
      const std::vector<std::string> lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" WARN not keeping notifications for a restart path=" + File() + " error=\"" + c.error +
                              "\"\n"),
                std::string::npos)
          << lines[0];
    }
    c.mend();
    EXPECT_EQ(testutil::ReadFile(File()), kept);  // neither written nor removed
  }
}

// Only a regular file of the user's own is read: a link, a FIFO (whose
// opening would wait for a writer) or another user's file is reported once,
// and the agent starts with nothing remembered, at once.
TEST_F(RestartTest, OnlyARegularFileOfTheUsersOwnIsRead) {
  LastRun({{.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1"}});
  const std::string path = File();
  const std::string good = testutil::ReadFile(path);
  const std::string aside = dir_.Sub("vardel-agent/aside");
  testutil::WriteFile(aside, good);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link to a good file", [&] { ::unlink(path.c_str()); EXPECT_EQ(::symlink(aside.c_str(), path.c_str()), 0); },
       "opening " + path + ": Too many levels of symbolic links"},
      {"a FIFO", [&] { ::unlink(path.c_str()); ::mkfifo(path.c_str(), 0600); }, path + " is not a regular file"},
      {"another user's", [&] { testutil::WriteFile(path, good); EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
       path + " belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;
    c.make();
    ExpectIgnored("https://alerts.example.com", "error=\"" + c.error + "\"");
    ::unlink(path.c_str());
  }
}

// A new file that a crash left half written is removed at the start; one
// of another server's file is not this agent's to remove.
TEST_F(RestartTest, AHalfWrittenFileOfTheLastRunIsRemoved) {
  LastRun({{.EventID = "e1", .AckURL = "https://h/ack/1"}});
  const std::string mine = File() + ".Ab3xYz";
  const std::string other = dir_.Sub("vardel-agent/" + SavedFileName("https://other.example.com") + ".Ab3xYz");
  testutil::WriteFile(mine, "vardel-agent notifications 1\nser");
  testutil::WriteFile(other, "vardel-agent notifications 1\nser");
  auto n = Start(Saved());
  ASSERT_TRUE(n);
  n->Restore();
  EXPECT_NE(::access(File().c_str(), F_OK), -1);
  EXPECT_EQ(::access(mine.c_str(), F_OK), -1);
  EXPECT_EQ(::access(other.c_str(), F_OK), 0);
}

// Two agents of two servers in one session keep two files, and each run
// takes back its own. The file of agents that kept one for every server is
// taken by this server's agent and removed; another server's stays, and
// says nothing.
TEST_F(RestartTest, EachServerHasAFileOfItsOwn) {
  EXPECT_NE(SavedFileName("https://alerts.example.com"), SavedFileName("https://other.example.com"));
  for (const char* server : {"https://alerts.example.com", "https://other.example.com"}) {
    auto n = Start(Options{.saved_file = dir_.Sub("vardel-agent/" + SavedFileName(server)), .server = server});
    ASSERT_TRUE(n);
    ExpectShown(*n, {.EventID = server, .Title = server, .AckURL = "https://h/ack"});
    EXPECT_EQ(NextCall().member, "Notify");
    Close(*n);
  }
  // The one server's run finds its own alert only: in place of itself.
  {
    auto n = Start(Saved());
    n->Restore();
    EXPECT_EQ(NextCall().member, "GetCapabilities");
    const StubCall again = NextCall();
    EXPECT_NE(again.args.find("\"https://alerts.example.com\""), std::string::npos) << again.args;
    Barrier(*n);
    EXPECT_TRUE(stub_.TakeCalls().empty());
    Close(*n);
  }

  const std::string old = dir_.Sub("vardel-agent/notifications");
  ASSERT_EQ(::rename(File().c_str(), old.c_str()), 0);
  {
    LogCapture log;
    const std::string other = "https://other.example.org";  // another server's agent
    auto n = Start(Options{.saved_file = dir_.Sub("vardel-agent/" + SavedFileName(other)), .server = other});
    n->Restore();
    Barrier(*n);
    EXPECT_TRUE(stub_.TakeCalls().empty());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
  }
  EXPECT_EQ(::access(old.c_str(), F_OK), 0);
  LogCapture log;
  auto n = Start(Saved());
  n->Restore();
  EXPECT_EQ(NextCall().member, "GetCapabilities");
  EXPECT_NE(NextCall().args.find("\"https://alerts.example.com\""), std::string::npos);
  EXPECT_EQ(::access(old.c_str(), F_OK), -1);
  Close(*n);
  // What it took over is in the new file now.
  const Result<SavedState> kept = DecodeSaved(ReadSaved(File()).value(), 4096);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  ASSERT_EQ(kept->entries.size(), 1u);
  EXPECT_EQ(kept->entries[0].n.EventID, "https://alerts.example.com");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(" INFO notifications of the last run restored taken_over=1 shown_again=0\n"),
            std::string::npos);
}

// The agent's notice of the last run, still on screen, is the new run's:
// closing the notice closes it, showing one replaces it in place.
TEST_F(RestartTest, TheLastRunsNoticeIsReplacedOrClosed) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "replaced");
    std::string id;
    {
      auto last = Start(Saved());
      last->ShowNotice({.Title = "offline", .Body = "since 10:00"});
      EXPECT_EQ(NextCall().member, "Notify");
      id = stub_.Command("last-id");
      Barrier(*last);
      Close(*last);
    }
    auto n = Start(Saved());
    n->Restore();
    if (close) {
      n->CloseNotice();
      const StubCall call = NextCall();
      EXPECT_EQ(call.member, "CloseNotification");
      EXPECT_EQ(call.args, id);
    } else {
      n->ShowNotice({.Title = "offline", .Body = "since 09:00"});
      EXPECT_EQ(Replaces(NextCall()), id);
    }
    Close(*n);
  }
}

// An alert whose service closed it on a press, with the answer still
// under way when the run ended: whether the answer reached the server is
// not known, so the next run shows it again.
TEST_F(RestartTest, AnAlertHeldForItsAnswerIsShownAgainByTheNextRun) {
  stub_.Command("mode CloseNotification silent");
  {
    auto last = Start(Saved());
    const std::uint32_t id = ShowID(*last, {.EventID = "e1", .Title = "disk full", .AckURL = "https://h/ack/1"});
    stub_.Emit("*", "ActionInvoked", "u:" + std::to_string(id) + " s:vardel-ack");
    stub_.Emit("*", "NotificationClosed", "u:" + std::to_string(id) + " u:2");
    ASSERT_TRUE(RunUntil([&] { return !actions_.empty(); }));
    actions_.clear();
    Barrier(*last);
    Close(*last);
  }
  auto n = Start(Saved());
  n->Restore();
  EXPECT_EQ(NextCall().member, "GetCapabilities");
  const StubCall again = NextCall();
  EXPECT_EQ(again.member, "Notify");
  EXPECT_NE(again.args.find("\"disk full\""), std::string::npos) << again.args;
  const std::string id = stub_.Command("last-id");
  Barrier(*n);
  stub_.Emit("*", "ActionInvoked", "u:" + id + " s:vardel-ack");
  EXPECT_EQ(NextAction(), (Action{.EventID = "e1", .URL = "https://h/ack/1"}));
  EXPECT_TRUE(deliveries_.empty());
}

}  // namespace
}  // namespace vardel::notify
