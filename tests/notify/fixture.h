// A private bus with the stub notification service, and a Notifier on it,
// on a loop that each test runs until what it waits for has happened.
#pragma once

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/loop/loop.h"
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
    SetDefaultLogger(Logger([this](std::string_view line) { lines_.emplace_back(line); }));
  }
  ~LogCapture() { SetDefaultLogger(Logger()); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

inline std::unique_ptr<loop::Loop> NewLoop() {
  Result<std::unique_ptr<loop::Loop>> loop = loop::Loop::New();
  EXPECT_TRUE(loop.ok()) << loop.error().Message();
  return std::move(loop.value());
}

// Starts something that ends in a callback, and runs the loop until the
// callback has run; its result. The callback must not have run inside the
// call that started it, and must run once.
template <class R, class Begin>
R Await(loop::Loop& loop, Begin begin) {
  struct Got {
    std::optional<R> result;
    int calls = 0;
  };
  auto got = std::make_shared<Got>();
  begin([got](R r) {
    ++got->calls;
    got->result.emplace(std::move(r));
  });
  EXPECT_EQ(got->calls, 0) << "the callback ran inside the call";
  if (!loop.RunUntil([&] { return got->result.has_value(); })) return R(Error::New("the callback never ran"));
  EXPECT_EQ(got->calls, 1);
  return std::move(*got->result);
}

inline Error StartOn(loop::Loop& loop, Notifier& n) {
  return Await<Error>(loop, [&](auto done) { n.Start(done); });
}
inline Result<Shown> ShowOn(loop::Loop& loop, Notifier& n, const Notification& x) {
  return Await<Result<Shown>>(loop, [&](auto done) { n.Show(x, done); });
}
inline Result<bool> DismissOn(loop::Loop& loop, Notifier& n, const std::string& event) {
  return Await<Result<bool>>(loop, [&](auto done) { n.Dismiss(event, done); });
}
inline void CloseOn(loop::Loop& loop, Notifier& n) {
  (void)Await<Error>(loop, [&](auto done) { n.Close([done] { done(Error()); }); });
}

// The next call the stub reports, running the loop meanwhile: the
// Notifier makes its calls only while the loop runs.
inline testutil::StubCall NextCallOn(loop::Loop& loop, testutil::StubNotifyd& stub) {
  if (std::optional<testutil::StubCall> call = stub.TryNextCall()) return *call;
  auto watch = loop::Io::Watch(loop, stub.reports_fd(), EPOLLIN, [](std::uint32_t) {});
  EXPECT_TRUE(watch.ok()) << watch.error().Message();
  std::optional<testutil::StubCall> call;
  if (!loop.RunUntil([&] { return (call = stub.TryNextCall()).has_value(); })) {
    ADD_FAILURE() << "the stub reported no call";
    return {};
  }
  return *call;
}

// A monitor connection that sees, in the bus's order, the start-up calls of
// every connection (the service check and the subscriptions), every reply
// and error, and every change of a name's owner. It reads on the test's
// loop, beside the Notifier.
class BusMonitor {
 public:
  struct Seen {
    std::string what;  // "call GetCapabilities", "call AddMatch", "call Notify", "reply", "owner"
    std::string sender;
    std::string destination;
    std::string arg;  // AddMatch: the rule; owner: the name that changed owner
    std::string arg2;  // owner: the new owner
  };

  BusMonitor(const std::string& address, loop::Loop& loop) : loop_(loop) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", &error, nullptr, "asu", 6, "type='method_call',member='AddMatch'",
        "type='method_call',member='GetCapabilities'", "type='method_call',member='Notify'",
        "type='method_return'", "type='error'",
        "type='signal',member='NameOwnerChanged'", 0u);
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    // From here on the bus only copies messages to this connection.
    sd_bus_add_filter(bus_, nullptr, &BusMonitor::OnMessage, this);
    EXPECT_GE(sd_bus_attach_event(bus_, loop.get(), SD_EVENT_PRIORITY_NORMAL), 0);
  }
  ~BusMonitor() {
    sd_bus_detach_event(bus_);
    sd_bus_close_unref(bus_);
  }

  // Everything seen of one connection, from its first service check on,
  // once `done` holds for it; the loop runs meanwhile.
  std::vector<Seen> Of(const std::string& name, const std::function<bool(const std::vector<Seen>&)>& done) {
    std::vector<Seen> of;
    loop_.RunUntil([&] {
      of.clear();
      bool checked = false;
      for (const Seen& s : seen_) {
        if (s.sender == name && s.what == "call GetCapabilities") checked = true;
        const bool about = s.sender == name || s.destination == name || (s.what == "owner" && s.arg == name);
        if (checked && about) of.push_back(s);
      }
      return done(of);
    });
    return of;
  }
  // Runs the loop until `done` holds for everything seen so far.
  void Until(const std::function<bool(const std::vector<Seen>&)>& done) {
    loop_.RunUntil([&] { return done(seen_); });
  }
  std::size_t Count() const { return seen_.size(); }
  // Everything seen of a connection until it has left the bus.
  std::vector<Seen> UntilGone(const std::string& name) {
    return Of(name, [&](const std::vector<Seen>& of) {
      return !of.empty() && of.back().what == "owner" && of.back().arg2.empty();
    });
  }

 private:
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusMonitor*>(userdata);
    Seen s;
    const char* sender = sd_bus_message_get_sender(m);
    const char* destination = sd_bus_message_get_destination(m);
    s.sender = sender ? sender : "";
    s.destination = destination ? destination : "";
    const char* text = nullptr;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus", "AddMatch") > 0) {
      s.what = "call AddMatch";
      if (sd_bus_message_read(m, "s", &text) >= 0) s.arg = text;
    } else if (sd_bus_message_is_method_call(m, nullptr, "GetCapabilities") > 0) {
      s.what = "call GetCapabilities";
    } else if (sd_bus_message_is_method_call(m, nullptr, "Notify") > 0) {
      s.what = "call Notify";
    } else if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged") > 0) {
      const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
      s.what = "owner";
      s.arg = name;
      s.arg2 = new_owner;
    } else {
      s.what = "reply";
    }
    self->seen_.push_back(std::move(s));
    // Handled: sd-bus must not answer the calls it sees, since a monitor
    // that sends anything is disconnected.
    return 1;
  }

  loop::Loop& loop_;
  sd_bus* bus_ = nullptr;
  std::vector<Seen> seen_;
};

// The match rules among what a monitor saw.
inline std::vector<std::string> Rules(const std::vector<BusMonitor::Seen>& seen) {
  std::vector<std::string> rules;
  for (const auto& s : seen) {
    if (s.what == "call AddMatch") rules.push_back(s.arg);
  }
  return rules;
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1); }

  // What the Notifier hands on goes to actions_ (up to room_ of them; a
  // test takes them out), deliveries_ and lost_.
  Handlers Handle() {
    return {.action =
                [this](const Action& a) {
                  if (actions_.size() >= room_) return false;
                  actions_.push_back(a);
                  return true;
                },
            .delivery = [this](const Delivery& d) { deliveries_.push_back(d); },
            .lost = [this](const Error& err) { lost_.push_back(err.Message()); }};
  }

  Result<std::unique_ptr<Notifier>> New(Options options = {}) {
    return Notifier::New(*loop_, "vardel-agent", std::move(options), Handle());
  }

  // A started Notifier on the bus. Takes the stub's report of the start-up
  // call and keeps the Notifier's unique name.
  std::unique_ptr<Notifier> Start(Options options = {}) { return Start(stub_, std::move(options)); }
  std::unique_ptr<Notifier> Start(testutil::StubNotifyd& stub, Options options = {}) {
    auto n = New(std::move(options));
    if (!n.ok()) {
      ADD_FAILURE() << n.error().Message();
      return nullptr;
    }
    if (Error err = StartOn(*loop_, **n)) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
    const testutil::StubCall caps = NextCall(stub);
    EXPECT_EQ(caps.member, "GetCapabilities");
    agent_ = caps.sender;
    return std::move(n.value());
  }

  Result<Shown> Show(Notifier& n, const Notification& x) { return ShowOn(*loop_, n, x); }
  Result<bool> Dismiss(Notifier& n, const std::string& event) { return DismissOn(*loop_, n, event); }
  void Close(Notifier& n) { CloseOn(*loop_, n); }
  testutil::StubCall NextCall() { return NextCall(stub_); }
  testutil::StubCall NextCall(testutil::StubNotifyd& stub) { return NextCallOn(*loop_, stub); }
  bool RunUntil(const std::function<bool()>& done) { return loop_->RunUntil(done); }

  // How often the loop woke up in `idle`, once what was due already (the
  // monitor's end, when the bus went) has been handled.
  std::uint64_t WakeUps(Duration idle) {
    for (int i = 0; i < 100 && sd_event_run(loop_->get(), 0) > 0; ++i) {
    }
    std::uint64_t woke = 0;
    const auto until = std::chrono::steady_clock::now() + idle;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(until - now).count();
      if (sd_event_run(loop_->get(), static_cast<std::uint64_t>(left)) > 0) ++woke;
    }
    return woke;
  }

  // The service leaves the bus. With `waiting`, something waits for a
  // service, so the Notifier asks for one at once: the loop runs until the
  // bus has answered that there is none, as it would have before a next
  // service takes the name.
  void StopService(testutil::StubNotifyd& stub, bool waiting) {
    const std::size_t from = monitor_.Count();
    stub.Stop();
    if (!waiting) return;
    monitor_.Until([&](const std::vector<BusMonitor::Seen>& seen) {
      bool left = false, asked = false;
      for (std::size_t i = from; i < seen.size(); ++i) {
        const BusMonitor::Seen& s = seen[i];
        if (s.what == "owner" && s.arg == "org.freedesktop.Notifications" && s.arg2.empty()) left = true;
        if (left && s.what == "call GetCapabilities" && s.sender == agent_) asked = true;
        if (asked && s.what == "reply" && s.destination == agent_) return true;
      }
      return false;
    });
  }

  // Shows n and expects it on screen.
  void ExpectShown(Notifier& notifier, const Notification& n) {
    const Result<Shown> r = Show(notifier, n);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(r->waiting) << r->waiting.Message();
  }

  // Shows n and returns the id the stub gave it.
  std::uint32_t ShowID(Notifier& notifier, const Notification& n) {
    ExpectShown(notifier, n);
    const testutil::StubCall call = NextCall();
    EXPECT_EQ(call.member, "Notify");
    return static_cast<std::uint32_t>(std::stoul(stub_.Command("last-id")));
  }

  // Returns once the Notifier has handled every signal the stub emitted
  // before: the stub answers a Notify only after it sent them, and the
  // Notifier handles what arrives in the order it arrives. The stub given
  // is the service that owns the name now; with show_fails, its Notify
  // answers with an error.
  void Barrier(Notifier& notifier) { Barrier(notifier, stub_); }
  void Barrier(Notifier& notifier, testutil::StubNotifyd& stub, bool show_fails = false) {
    const Result<Shown> r = Show(notifier, Notification{});
    ASSERT_EQ(!r.ok(), show_fails) << r.error().Message();
    ASSERT_EQ(NextCall(stub).member, "Notify");
  }

  // The next action, without the reference to the notification it came
  // from, which tests compare apart.
  std::optional<Action> NextAction() {
    if (!RunUntil([&] { return !actions_.empty(); })) return std::nullopt;
    Action a = std::move(actions_.front());
    actions_.pop_front();
    a.Ref = {};
    return a;
  }

  HangGuard guard_;
  testutil::DbusBus bus_;
  testutil::StubNotifyd stub_{bus_.address()};
  std::unique_ptr<loop::Loop> loop_ = NewLoop();
  BusMonitor monitor_{bus_.address(), *loop_};
  std::string agent_;  // the Notifier's unique name

  std::deque<Action> actions_;
  std::size_t room_ = 16;  // the agent's answers: how many presses may wait
  std::vector<Delivery> deliveries_;
  std::vector<std::string> lost_;
};

}  // namespace vardel::notify
