// The watcher against real sources: a private system bus on which a script
// stands in for logind (and for impostors), and the kernel's routing
// messages in a private network namespace changed with ip(8).
#include "internal/wakeup/wakeup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/loop/loop.h"
#include "tests/testutil/dbus_bus.h"
#include "tests/testutil/process.h"
#include "tests/testutil/testutil.h"
#include "tests/wakeup/stub_logind.h"

namespace vardel::wakeup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = Event::Kind;
using testutil::DbusBus;
using testutil::Process;
using testutil::StubLogind;

constexpr auto kWait = 15s;  // for what happens at once when things work

// The events the watcher hands on, in order, and the loop it runs on: the
// test runs the loop while it waits.
class EventLog {
 public:
  EventLog() : loop_(std::move(loop::Loop::New().value())) {}
  loop::Loop& loop() { return *loop_; }
  std::function<void(const Event&)> Callback() {
    return [this](const Event& e) { events_.push_back(e); };
  }
  // The next event not yet returned; nullopt when none comes in time.
  std::optional<Event> Next(Clock::duration within = kWait) {
    if (!loop_->RunUntil([&] { return !events_.empty(); }, within)) return std::nullopt;
    Event e = events_.front();
    events_.pop_front();
    return e;
  }
  // The events not yet returned by Next.
  std::vector<Event> Pending() { return {events_.begin(), events_.end()}; }
  // Waits for the next event of the given kind, passing over others (the
  // sleep tests' netlink socket sees the host's network).
  bool WaitFor(Kind kind) {
    const Clock::time_point until = Clock::now() + kWait;
    while (std::optional<Event> e = Next(until - Clock::now())) {
      if (e->kind == kind) return true;
    }
    return false;
  }
  int Count(Kind kind) {
    int n = 0;
    for (const Event& e : Pending()) n += e.kind == kind ? 1 : 0;
    return n;
  }
  // For StubLogind::Do: runs the loop until the stub has answered.
  StubLogind::Waiter Running() {
    return [this](const std::function<bool()>& answered) { EXPECT_TRUE(loop_->RunUntil(answered, kWait)); };
  }
  std::unique_ptr<Watcher> Start() { return Watcher::Start(*loop_, Callback()); }

 private:
  std::unique_ptr<loop::Loop> loop_;
  std::deque<Event> events_;
};

std::string Describe(const std::optional<Event>& e) {
  if (!e) return "(nothing)";
  switch (e->kind) {
    case Kind::kResumed: return "resumed";
    case Kind::kNetworkUp: return "network up";
    case Kind::kAddressRemoved: return "address removed " + e->address;
  }
  return "?";
}

// The log lines written meanwhile.
class LogCapture {
 public:
  LogCapture() {
    SetDefaultLogger(Logger([this](std::string_view line) { lines_.emplace_back(line); }));
  }
  ~LogCapture() { SetDefaultLogger(Logger()); }
  std::vector<std::string> Lines() { return lines_; }
  // Runs the loop until a line that holds text comes, and returns it.
  std::optional<std::string> WaitFor(loop::Loop& loop, const std::string& text) {
    std::optional<std::string> found;
    loop.RunUntil(
        [&] {
          for (const std::string& l : lines_) {
            if (l.find(text) != std::string::npos) found = l;
          }
          return found.has_value();
        },
        kWait);
    return found;
  }

 private:
  std::vector<std::string> lines_;
};

// Runs ip(8) with the arguments, which must succeed.
void Ip(const std::vector<std::string>& args) {
  const testutil::RunResult r = testutil::Run("/usr/sbin/ip", args);
  ASSERT_EQ(r.exit_status, 0) << "ip " << ::testing::PrintToString(args) << ": " << r.err;
}

// A field of /proc/self/task/<tid>/status, e.g. "voluntary_ctxt_switches".
std::string TaskStatus(const std::string& tid, const std::string& key) {
  const std::string status = testutil::ReadFile("/proc/self/task/" + tid + "/status");
  const std::size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

std::set<int> OpenFDs() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// Points the watcher at a bus through DBUS_SYSTEM_BUS_ADDRESS while it lives.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBusAddress() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

// ---- sleep and wake-up ----

class WatcherSleepTest : public ::testing::Test {
 protected:
  DbusBus bus_{"", DbusBus::Type::kSystem};
  SystemBusAddress address_{bus_.address()};
  LogCapture log_;
  EventLog events_;
};

// Only PrepareForSleep(false) from the owner of org.freedesktop.login1
// counts: not the start of a sleep, not a body of the wrong type, and not
// the same signal from another connection, be it sent to all or to the
// watcher alone.
TEST_F(WatcherSleepTest, OnlyTheEndOfASleepReportedByLogindCounts) {
  StubLogind logind(bus_.address());
  logind.Do("own");
  std::unique_ptr<Watcher> w = events_.Start();
  const std::string watcher = logind.Watcher(::getpid(), events_.Running());

  StubLogind impostor(bus_.address());
  impostor.Do("sleep false");
  impostor.Do("sleep false " + watcher);
  impostor.Do("ping " + watcher, events_.Running());
  logind.Do("sleep true");
  logind.Do("sleep true " + watcher);
  logind.Do("bad " + watcher);
  logind.Do("ping " + watcher, events_.Running());
  EXPECT_EQ(events_.Count(Kind::kResumed), 0);

  logind.Do("sleep false");
  EXPECT_TRUE(events_.WaitFor(Kind::kResumed));
  // Sent to the watcher alone, by logind itself: that counts too.
  logind.Do("sleep false " + watcher);
  logind.Do("ping " + watcher, events_.Running());
  EXPECT_EQ(events_.Count(Kind::kResumed), 1);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

// The watcher starts before anyone owns logind's name and follows each new
// owner; the connection that gave the name up is an impostor from then on.
TEST_F(WatcherSleepTest, FollowsTheOwnerOfLogindsName) {
  std::unique_ptr<Watcher> w = events_.Start();
  StubLogind first(bus_.address());
  const std::string watcher = first.Watcher(::getpid(), events_.Running());
  first.Do("sleep false " + watcher);
  first.Do("ping " + watcher, events_.Running());
  EXPECT_EQ(events_.Count(Kind::kResumed), 0) << "before it owns the name";

  first.Do("own");
  first.Do("sleep false");
  EXPECT_TRUE(events_.WaitFor(Kind::kResumed));

  first.Do("release");
  StubLogind second(bus_.address());
  second.Do("own");
  first.Do("sleep false " + watcher);
  first.Do("ping " + watcher, events_.Running());
  EXPECT_EQ(events_.Count(Kind::kResumed), 0) << "after it gave the name up";
  second.Do("sleep false");
  EXPECT_TRUE(events_.WaitFor(Kind::kResumed));
}

// The bus socket and the netlink socket are close-on-exec (a link opened
// with xdg-open must not inherit them), and go with the watcher. (The
// loop's own timer descriptor, made for the first watcher's bus, stays
// with the loop.)
TEST_F(WatcherSleepTest, EveryDescriptorIsCloseOnExecAndClosedWithTheWatcher) {
  events_.Start().reset();
  const std::set<int> before = OpenFDs();
  std::unique_ptr<Watcher> w = events_.Start();
  int added = 0;
  for (int fd : OpenFDs()) {
    if (before.count(fd) != 0) continue;
    ++added;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_EQ(added, 2);
  w.reset();
  EXPECT_EQ(OpenFDs(), before);
}

// A bus that refuses a subscription leaves the sleep source out, once.
TEST(WatcherRefusedTest, RefusedSubscriptionIsLoggedOnce) {
  DbusBus bus("<limit name=\"max_match_rules_per_connection\">1</limit>", DbusBus::Type::kSystem);
  SystemBusAddress address(bus.address());
  LogCapture log;
  EventLog events;
  std::unique_ptr<Watcher> w = events.Start();
  const std::optional<std::string> line = log.WaitFor(events.loop(), "not watching for sleep and wake-up");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(" INFO not watching for sleep and wake-up error=\"subscribing on the system bus: "
                       "org.freedesktop.DBus.Error.LimitsExceeded: "),
            std::string::npos)
      << *line;
  w.reset();
  EXPECT_EQ(log.Lines().size(), 1u);
}

// Destroying the watcher returns at once, at any moment: while the
// connection is still being set up, and once it has subscribed.
TEST_F(WatcherSleepTest, DestroyingTheWatcherReturnsPromptly) {
  StubLogind logind(bus_.address());
  logind.Do("own");
  Clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<Watcher> w = events_.Start();
    if (i == 19) logind.Watcher(::getpid(), events_.Running());  // the last one has subscribed
    const Clock::time_point before = Clock::now();
    w.reset();
    slowest = std::max(slowest, Clock::now() - before);
  }
  EXPECT_LT(slowest, 1s);
  std::cout << "slowest destruction: "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us\n";
}

// Installs a seccomp filter on the calling thread (and the threads it
// starts) under which socket(AF_NETLINK, ...) fails with EACCES, as in a
// sandbox that does not permit netlink. False when the kernel refuses.
bool DenyNetlinkToThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Without any source (no system bus, netlink not permitted), the watcher
// starts anyway and says once per source what it leaves out.
TEST(WatcherNoSourceTest, StartsAndSaysWhatItLeavesOut) {
  testutil::TempDir dir;
  SystemBusAddress address("unix:path=" + dir.Sub("none"));
  LogCapture log;
  EventLog events;
  std::unique_ptr<Watcher> w;
  bool denied = false;
  int err = 0;
  // The filter stays with the helper thread, which ends here; the test's
  // own thread waits meanwhile, so the loop is used by one thread at a time.
  std::thread([&] {
    denied = DenyNetlinkToThisThread();
    err = errno;
    if (denied) w = events.Start();
  }).join();
  if (!denied) GTEST_SKIP() << "seccomp filters not permitted: " << std::strerror(err);
  ASSERT_NE(w, nullptr);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO not watching for sleep and wake-up error=\"connecting to the system bus: No such "
                          "file or directory\"\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO not watching network changes error=\"opening a netlink socket: Permission "
                          "denied\"\n"),
            std::string::npos)
      << lines[1];
}

// ---- network changes, in a private network namespace ----

class WatcherNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This thread, the watcher's thread started from it and every ip(8) it
    // runs get a network of their own.
    if (::unshare(CLONE_NEWNET) != 0) {
      if (errno == EPERM) GTEST_SKIP() << "not permitted to make a network namespace";
      FAIL() << "making a network namespace: " << std::strerror(errno);
    }
  }

  // One end of a veth pair, up, with its peer up: it has a carrier, so an
  // IPv6 address on it goes through duplicate address detection as on a
  // real network. (Not a dummy interface: not every kernel has the module.)
  static void AddInterface(const std::string& name) {
    Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    Ip({"link", "set", name + "p", "up"});
    Ip({"link", "set", name, "up"});
  }

  LogCapture log_;
  EventLog events_;
};

struct Family {
  const char* flag;        // -4 or -6
  const char* address;     // a global address with its prefix length
  const char* bare;        // the address as inet_ntop writes it
  const char* gateway;
};

// A global address, then a default route, each give kNetworkUp; removing
// the address gives kAddressRemoved with it. Nothing else comes between.
TEST_F(WatcherNetworkTest, GlobalAddressAndDefaultRouteGiveNetworkUpAndARemovedAddressIsNamed) {
  std::unique_ptr<Watcher> w = events_.Start();
  const Family families[] = {
      {"-4", "192.0.2.10/24", "192.0.2.10", "192.0.2.1"},
      {"-6", "2001:db8::10/64", "2001:db8::10", "2001:db8::1"},
  };
  int n = 0;
  for (const Family& f : families) {
    SCOPED_TRACE(f.flag);
    const std::string dev = "v" + std::to_string(n++);
    AddInterface(dev);
    Ip({f.flag, "addr", "add", f.address, "dev", dev});
    EXPECT_EQ(Describe(events_.Next()), "network up");
    // Not before the address can be used: an IPv6 one first goes through
    // duplicate address detection, about a second.
    const std::string shown = testutil::Run("/usr/sbin/ip", {"-o", f.flag, "addr", "show", "to", f.address}).out;
    EXPECT_NE(shown.find(f.address), std::string::npos) << shown;
    EXPECT_EQ(shown.find("tentative"), std::string::npos) << shown;
    Ip({f.flag, "route", "add", "default", "via", f.gateway, "dev", dev});
    EXPECT_EQ(Describe(events_.Next()), "network up");
    Ip({f.flag, "addr", "del", f.address, "dev", dev});
    EXPECT_EQ(Describe(events_.Next()), std::string("address removed ") + f.bare);
  }
  EXPECT_EQ(events_.Pending().size(), 0u);
}

// Link-local and host addresses, routes to prefixes and default routes of
// other tables or kinds are no way out: no kNetworkUp. The removal of an
// address afterwards shows that everything before it was read.
TEST_F(WatcherNetworkTest, ChangesThatOpenNoWayOutGiveNoNetworkUp) {
  std::unique_ptr<Watcher> w = events_.Start();
  AddInterface("v0");  // also gives the interface an IPv6 link-local address
  Ip({"addr", "add", "169.254.7.7/16", "dev", "v0", "scope", "link"});
  Ip({"addr", "add", "fe80::7/64", "dev", "v0"});
  Ip({"addr", "add", "192.0.2.20/24", "dev", "v0", "scope", "host"});
  Ip({"route", "add", "198.51.100.0/24", "dev", "v0"});
  Ip({"route", "add", "default", "dev", "v0", "table", "100"});
  Ip({"-6", "route", "add", "default", "dev", "v0", "table", "100"});
  Ip({"route", "add", "blackhole", "default"});
  Ip({"-6", "route", "add", "unreachable", "default"});
  Ip({"addr", "del", "169.254.7.7/16", "dev", "v0"});
  EXPECT_EQ(Describe(events_.Next()), "address removed 169.254.7.7");
  Ip({"addr", "del", "fe80::7/64", "dev", "v0"});
  EXPECT_EQ(Describe(events_.Next()), "address removed fe80::7");
  EXPECT_EQ(events_.Pending().size(), 0u);
}

// The kernel announces an address again each time its lifetime is renewed
// (as router advertisements do every few minutes): no change of the
// network, so no kNetworkUp, whether the address came before the watcher
// started or after. Once removed and added back, it is new again.
TEST_F(WatcherNetworkTest, AnAddressWhoseLifetimeIsRenewedIsNoNewAddress) {
  AddInterface("v0");
  Ip({"-6", "addr", "add", "2001:db8::40/64", "dev", "v0", "nodad", "valid_lft", "600", "preferred_lft", "600"});
  std::unique_ptr<Watcher> w = events_.Start();
  Ip({"-6", "addr", "add", "2001:db8::41/64", "dev", "v0", "nodad", "valid_lft", "600", "preferred_lft", "600"});
  EXPECT_EQ(Describe(events_.Next()), "network up");
  for (const char* address : {"2001:db8::40/64", "2001:db8::41/64"}) {
    Ip({"-6", "addr", "change", address, "dev", "v0", "valid_lft", "900", "preferred_lft", "900"});
  }
  // The removal shows that the renewals before it were read.
  Ip({"-6", "addr", "del", "2001:db8::41/64", "dev", "v0"});
  EXPECT_EQ(Describe(events_.Next()), "address removed 2001:db8::41");
  EXPECT_EQ(events_.Pending().size(), 0u);
  Ip({"-6", "addr", "add", "2001:db8::41/64", "dev", "v0", "nodad"});
  EXPECT_EQ(Describe(events_.Next()), "network up");
}

// No system bus at all: one line says so, and network changes still come.
TEST_F(WatcherNetworkTest, WithoutASystemBusNetworkChangesStillCome) {
  testutil::TempDir dir;
  SystemBusAddress address("unix:path=" + dir.Sub("none"));
  std::unique_ptr<Watcher> w = events_.Start();
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_NE(log_.Lines()[0].find(" INFO not watching for sleep and wake-up error=\"connecting to the system bus: No "
                                 "such file or directory\"\n"),
            std::string::npos)
      << log_.Lines()[0];
  AddInterface("v0");
  Ip({"addr", "add", "192.0.2.30/24", "dev", "v0"});
  EXPECT_EQ(Describe(events_.Next()), "network up");
}

// With both sources open and nothing happening, the loop sleeps: three
// seconds pass without anything to dispatch. Losing the system bus
// afterwards ends only that source.
TEST_F(WatcherNetworkTest, IdleWatcherNeverWakesAndALostBusEndsOnlyThatSource) {
  DbusBus bus("", DbusBus::Type::kSystem);
  SystemBusAddress address(bus.address());
  StubLogind logind(bus.address());
  logind.Do("own");
  std::unique_ptr<Watcher> w = events_.Start();
  logind.Watcher(::getpid(), events_.Running());  // subscribed
  // The replies to the subscriptions are read: nothing is outstanding.
  ASSERT_FALSE(events_.loop().RunUntil([] { return false; }, 200ms));
  const std::string tid = std::to_string(::gettid());
  const std::string voluntary = TaskStatus(tid, "voluntary_ctxt_switches");
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(sd_event_run(events_.loop().get(), 3'000'000), 0);
  EXPECT_GE(Clock::now() - before, 3s);
  std::cout << "voluntary context switches over 3 s of idle loop: "
            << std::stol(TaskStatus(tid, "voluntary_ctxt_switches")) - std::stol(voluntary) << "\n";

  logind.Do("sleep false");
  EXPECT_EQ(Describe(events_.Next()), "resumed");
  bus.Kill();
  const std::optional<std::string> line = log_.WaitFor(events_.loop(), "not watching for sleep and wake-up");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(" INFO not watching for sleep and wake-up error=\"reading the system bus: "), std::string::npos)
      << *line;
  AddInterface("v0");
  Ip({"addr", "add", "2001:db8::30/64", "dev", "v0"});
  EXPECT_EQ(Describe(events_.Next()), "network up");
  EXPECT_EQ(log_.Lines().size(), 1u);
}

}  // namespace
}  // namespace vardel::wakeup
