// The agent after a sleep and after network changes, end to end: the built
// program with a stand-in logind on a private system bus, the stub
// notification service on a private session bus, and the event server.
// Each case runs in a network namespace of its own, where nftables stands
// in for a network that drops or refuses the server's packets, and veth
// pairs for interfaces that come and go. Where the server must be on
// another host, it runs in a second namespace behind a veth pair.
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/dbus_bus.h"
#include "tests/testutil/process.h"
#include "tests/testutil/testutil.h"
#include "tests/wakeup/stub_logind.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the server's time.monotonic()
using testutil::Process;
using testutil::StubLogind;

constexpr auto kWait = 20s;  // a safety net for a broken agent, never reached when it works

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a program that must succeed.
void Run(const std::string& program, const std::vector<std::string>& args) {
  const testutil::RunResult r = testutil::Run(program, args);
  ASSERT_EQ(r.exit_status, 0) << program << " " << ::testing::PrintToString(args) << ": " << r.err;
}

void Ip(const std::vector<std::string>& args) { Run("/usr/sbin/ip", args); }
void Nft(const std::vector<std::string>& args) { Run("/usr/sbin/nft", args); }

// The log line without its date and time.
std::string Stripped(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(line, stamp, "");
}

class AgentWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This thread, and every process it starts from now on, gets a network
    // of its own.
    if (::unshare(CLONE_NEWNET) != 0) {
      if (errno == EPERM) GTEST_SKIP() << "not permitted to make a network namespace";
      FAIL() << "making a network namespace: " << std::strerror(errno);
    }
    ::alarm(90);  // ends the test process should it hang
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "lo", "up"}));
    ASSERT_NO_FATAL_FAILURE(Nft({"add", "table", "inet", "wake"}));
    ASSERT_NO_FATAL_FAILURE(
        Nft({"add", "chain", "inet", "wake", "input", "{ type filter hook input priority 0; }"}));
    system_bus_ = std::make_unique<testutil::DbusBus>("", testutil::DbusBus::Type::kSystem);
    logind_ = std::make_unique<StubLogind>(system_bus_->address());
    logind_->Do("own");
    session_bus_ = std::make_unique<testutil::DbusBus>();
    stub_ = std::make_unique<testutil::StubNotifyd>(session_bus_->address());
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(kWait), 0);
      if (HasFailure()) {
        for (const auto& line : agent_->Lines(Process::kErr)) std::cerr << "agent: " << line << "\n";
      }
    }
    ::alarm(0);
  }

  // The event server, listening on the address.
  void StartServer(const std::string& address = "127.0.0.1") {
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", VARDEL_SOURCE_DIR "/tests/cmd/event_server.py", "tok", address},
        std::map<std::string, std::string>{{"LANG", "C.UTF-8"}});
    const std::optional<std::string> ready = server_->NextLine(Process::kOut, kWait);
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(nothing)");
    port_ = ready->substr(6);
  }

  // The server on another host: in a network namespace of its own, reached
  // over the veth pair ag0 (here, up, without an address) and srv0 (there,
  // with 10.9.0.1/24, where the server listens, and 192.0.2.1/24).
  void StartServerBehindVeth() {
    const std::string here = std::to_string(::getpid());  // the namespace of the main thread
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "making the server's network namespace: " << std::strerror(errno);
        return;
      }
      ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "lo", "up"}));
      ASSERT_NO_FATAL_FAILURE(Ip({"link", "add", "srv0", "type", "veth", "peer", "name", "ag0", "netns", here}));
      ASSERT_NO_FATAL_FAILURE(Ip({"addr", "add", "10.9.0.1/24", "dev", "srv0"}));
      ASSERT_NO_FATAL_FAILURE(Ip({"addr", "add", "192.0.2.1/24", "dev", "srv0"}));
      ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "srv0", "up"}));
      StartServer("10.9.0.1");
    }).join();
    ASSERT_FALSE(HasFailure());
    Ip({"link", "set", "ag0", "up"});
  }

  // Starts the agent against the server at host, and waits until it has
  // subscribed to logind's signal.
  void StartAgent(const std::string& host = "127.0.0.1") {
    std::map<std::string, std::string> env = {
        {"HOME", home_.path()},
        {"PATH", "/usr/bin:/bin"},
        {"DBUS_SESSION_BUS_ADDRESS", session_bus_->address()},
        {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address()},
        {"TZ", "UTC"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    agent_ = std::make_unique<Process>(
        std::vector<std::string>{VARDEL_AGENT_BINARY, "--server", "http://" + host + ":" + port_, "--token", "tok"},
        env);
    ASSERT_EQ(stub_->NextCall().member, "GetCapabilities");
    agent_name_ = logind_->Watcher(agent_->pid());
    ASSERT_FALSE(agent_name_.empty());
  }

  // Carries out a command of the server and returns its answer.
  std::string Server(const std::string& command) {
    server_->WriteLine(command);
    const std::optional<std::string> answer = server_->WaitLine(
        Process::kOut, [](const std::string& l) { return l.rfind("ok", 0) == 0 || l.rfind("err", 0) == 0; }, kWait);
    EXPECT_TRUE(answer && answer->rfind("ok", 0) == 0) << command << ": " << answer.value_or("(nothing)");
    return answer.value_or("");
  }

  // The next log line of the agent that holds text, without its date and
  // time; "(none)" when none comes in time.
  std::string Next(const std::string& text, Clock::duration within = kWait) {
    const std::optional<std::string> line = agent_->WaitLine(
        Process::kErr, [&](const std::string& l) { return l.find(text) != std::string::npos; },
        std::chrono::duration_cast<std::chrono::milliseconds>(within));
    return line ? Stripped(*line) : "(none)";
  }

  // The lines of the agent so far that hold text.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& l : agent_->Lines(Process::kErr)) {
      if (l.find(text) != std::string::npos) found.push_back(Stripped(l));
    }
    return found;
  }

  // Waits until the agent pauses between connections. The line that
  // announces a pause is written in the same callback of the agent's event
  // loop that begins the pause; once the agent's thread waits in
  // epoll_wait again after that line, the pause is under way, and a change
  // of the network finds it.
  void WaitUntilPausing() { WaitUntilLoopWaits("pause"); }
  // The same for an attempt to connect or a stream: under way once the
  // loop waits after the line or request that began it.
  void WaitUntilPolling() { WaitUntilLoopWaits("poll"); }
  void WaitUntilLoopWaits(const std::string& what) {
    WaitForMainThread(what, [](long nr, unsigned long) { return nr == SYS_epoll_wait || nr == SYS_epoll_pwait; });
  }
  void WaitForMainThread(const std::string& what, bool (*waits)(long nr, unsigned long op)) {
    const std::string main_thread = std::to_string(agent_->pid());
    const std::string path = "/proc/" + main_thread + "/task/" + main_thread + "/syscall";
    const Clock::time_point until = Clock::now() + kWait;
    std::string now;
    while (Clock::now() < until) {
      std::istringstream syscall(testutil::ReadFile(path));
      long nr = -1;
      unsigned long op = 0;
      syscall >> nr >> std::hex >> op >> op;  // the number, its first argument, its second
      if (waits(nr, op)) return;
      now = syscall.str();
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the agent does not " << what << "; its main thread is in: " << now;
  }

  // When each stream request reached the server, on this process's clock.
  std::vector<Clock::time_point> StreamTimes() {
    std::istringstream in(Server("stream-times").substr(2));
    std::vector<Clock::time_point> times;
    double t = 0;
    while (in >> t) times.emplace_back(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)));
    return times;
  }

  // Sends what must change nothing, has the agent read it (a call to it
  // returns only once it has), then ends the stream from the server: the
  // next line about reconnecting must be the one for that end.
  void ExpectNothingHappens(StubLogind& sender, const std::vector<std::string>& commands) {
    for (const std::string& c : commands) sender.Do(c);
    sender.Do("ping " + agent_name_);
    Server("close");
    EXPECT_EQ(Next("reconnecting"), "INFO stream closed by server, reconnecting retry_in=1s");
    EXPECT_EQ(LinesWith("resumed from sleep"), std::vector<std::string>{});
  }

  testutil::TempDir home_;
  std::unique_ptr<testutil::DbusBus> system_bus_;
  std::unique_ptr<StubLogind> logind_;  // owns org.freedesktop.login1
  std::unique_ptr<testutil::DbusBus> session_bus_;
  std::unique_ptr<testutil::StubNotifyd> stub_;
  std::unique_ptr<Process> server_;
  std::string port_;
  std::unique_ptr<Process> agent_;
  std::string agent_name_;  // the agent's unique name on the system bus
};

// The laptop sleeps with the stream open: the server resets the stream,
// but the reset is lost with every other packet of the server's port, so
// the agent's connection is half-open when the network comes back. An alert
// raised meanwhile, which the server sends first on a new connection, is
// on screen within 5 s of the wake-up, not when keep-alive finds the dead
// connection.
TEST_F(AgentWakeTest, AlertRaisedDuringTheSleepIsShownWithinFiveSecondsOfTheWakeUp) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_EQ(Next("connected"), "INFO connected to notification stream");
  Server(R"(send "data: {\"delivery_id\":\"d-1\",\"title\":\"before\"}")");
  ASSERT_EQ(stub_->NextCall().member, "Notify");
  ASSERT_NE(Next("delivery_id=d-1"), "(none)");

  logind_->Do("sleep true");
  Nft({"add", "rule", "inet", "wake", "input", "tcp", "sport", port_, "drop"});
  Nft({"add", "rule", "inet", "wake", "input", "tcp", "dport", port_, "drop"});
  EXPECT_EQ(Server("reset"), "ok 1");
  Server(R"(hold d-2 "data: {\"delivery_id\":\"d-2\",\"title\":\"raised during the sleep\"}")");
  Nft({"flush", "chain", "inet", "wake", "input"});

  const Clock::time_point woke = Clock::now();
  logind_->Do("sleep false");
  const testutil::StubCall shown = stub_->NextCall();
  const Clock::duration took = Clock::now() - woke;
  EXPECT_EQ(shown.member, "Notify");
  EXPECT_NE(shown.args.find("\"raised during the sleep\""), std::string::npos) << shown.args;
  std::cout << "alert raised during the sleep on screen " << Seconds(took) << " s after the wake-up\n";
  RecordProperty("wake_to_screen_ms", static_cast<int>(Seconds(took) * 1000));
  EXPECT_LE(took, 5s);

  EXPECT_NE(Next("delivery_id=d-2"), "(none)");
  EXPECT_EQ(LinesWith("reconnecting"), std::vector<std::string>{"INFO resumed from sleep, reconnecting"});
}

// The server cannot be reached until the delay has grown to 4 s; it comes
// back, and the wake-up ends the pause at once. The delay keeps growing as
// if the pause had run its course.
TEST_F(AgentWakeTest, WakeUpEndsThePauseAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Nft({"add", "rule", "inet", "wake", "input", "tcp", "dport", port_, "reject", "with", "tcp", "reset"});
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string refused = Next("retry_in=4s");
  EXPECT_NE(refused.find("Couldn't connect to server"), std::string::npos) << refused;
  Nft({"flush", "chain", "inet", "wake", "input"});
  WaitUntilPausing();

  const Clock::time_point woke = Clock::now();
  logind_->Do("sleep false");
  EXPECT_EQ(Next("reconnecting"), "INFO resumed from sleep, reconnecting");
  EXPECT_EQ(Next("connected"), "INFO connected to notification stream");
  const Clock::duration took = Clock::now() - woke;
  std::cout << "connected " << Seconds(took) << " s after the wake-up, in a pause of 4 s\n";
  EXPECT_LT(took, 2s);

  Server("close");
  EXPECT_EQ(Next("reconnecting"), "INFO stream closed by server, reconnecting retry_in=8s");
}

// PrepareForSleep(false) from a connection that does not own logind's
// name, sent to all and to the agent alone, changes nothing.
TEST_F(AgentWakeTest, WakeUpFromAnotherSenderChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_EQ(Next("connected"), "INFO connected to notification stream");
  StubLogind impostor(system_bus_->address());
  ExpectNothingHappens(impostor, {"sleep false", "sleep false " + agent_name_});
}

// The start of a sleep changes nothing: the connection still works.
TEST_F(AgentWakeTest, StartOfASleepChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_EQ(Next("connected"), "INFO connected to notification stream");
  ExpectNothingHappens(*logind_, {"sleep true", "sleep true " + agent_name_});
}

// Without a way to the server the agent pauses between attempts. A new
// global address ends the pause at once (the server is still out of reach
// without a route), and so does the default route that follows, after
// which the agent connects.
TEST_F(AgentWakeTest, NewAddressAndDefaultRouteEndThePause) {
  ASSERT_NO_FATAL_FAILURE(StartServerBehindVeth());
  ASSERT_NO_FATAL_FAILURE(StartAgent("10.9.0.1"));
  const std::string unreachable = Next("retry_in=2s");
  EXPECT_NE(unreachable.find("WARN stream ended, reconnecting"), std::string::npos) << unreachable;
  WaitUntilPausing();

  Clock::time_point changed = Clock::now();
  Ip({"addr", "add", "192.0.2.2/24", "dev", "ag0"});
  EXPECT_EQ(Next("reconnecting"), "INFO network changed, reconnecting");
  std::cout << "pause of 2 s ended " << Seconds(Clock::now() - changed) << " s after the new address\n";
  const std::string still = Next("retry_in=");
  EXPECT_NE(still.find("WARN stream ended, reconnecting"), std::string::npos) << still;
  EXPECT_NE(still.find("retry_in=4s"), std::string::npos) << still;
  WaitUntilPausing();

  changed = Clock::now();
  Ip({"route", "add", "default", "via", "192.0.2.1"});
  EXPECT_EQ(Next("reconnecting"), "INFO network changed, reconnecting");
  EXPECT_EQ(Next("connected"), "INFO connected to notification stream");
  const Clock::duration took = Clock::now() - changed;
  // The second early attempt waits for a second to have passed since the first.
  std::cout << "connected " << Seconds(took) << " s after the default route, in a pause of 4 s\n";
  EXPECT_LT(took, 3s);
}

// The agent streams from 10.9.0.2. Removing that address ends the stream at
// once; when the address is back, a new stream starts.
TEST_F(AgentWakeTest, LosingTheStreamsOwnAddressEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(StartServerBehindVeth());
  Ip({"addr", "add", "10.9.0.2/24", "dev", "ag0"});
  ASSERT_NO_FATAL_FAILURE(StartAgent("10.9.0.1"));
  ASSERT_EQ(Next("connected"), "INFO connected to notification stream");

  const Clock::time_point removed = Clock::now();
  Ip({"addr", "del", "10.9.0.2/24", "dev", "ag0"});
  EXPECT_EQ(Next("reconnecting"), "INFO network changed, reconnecting");
  const Clock::duration took = Clock::now() - removed;
  std::cout << "stream ended " << Seconds(took) << " s after its address was removed\n";
  EXPECT_LT(took, 2s);
  // Without the address the server is out of reach.
  const std::string unreachable = Next("reconnecting");
  EXPECT_NE(unreachable.find("WARN stream ended, reconnecting"), std::string::npos) << unreachable;

  Ip({"addr", "add", "10.9.0.2/24", "dev", "ag0"});
  EXPECT_EQ(Next("connected"), "INFO connected to notification stream");
  Server("wait-streams 2");
}

// The laptop wakes up onto another network while its old address is still
// set: the attempt to connect that the wake-up started hangs on the old
// network, and the new address and route end it; the agent is connected
// within seconds, not after the 30 s connect limit.
TEST_F(AgentWakeTest, ANetworkChangeEndsAnAttemptToConnectThatHangs) {
  ASSERT_NO_FATAL_FAILURE(StartServerBehindVeth());
  Ip({"addr", "add", "10.9.0.2/24", "dev", "ag0"});
  ASSERT_NO_FATAL_FAILURE(StartAgent("10.9.0.1"));
  ASSERT_EQ(Next("connected"), "INFO connected to notification stream");

  Nft({"add", "rule", "inet", "wake", "input", "ip", "saddr", "10.9.0.1", "drop"});
  EXPECT_EQ(Server("reset"), "ok 1");
  logind_->Do("sleep false");
  EXPECT_EQ(Next("reconnecting"), "INFO resumed from sleep, reconnecting");
  // The new attempt waits for an answer that is dropped.
  WaitUntilPolling();
  const Clock::time_point changed = Clock::now();
  Ip({"addr", "del", "10.9.0.2/24", "dev", "ag0"});
  Ip({"addr", "add", "192.0.2.2/24", "dev", "ag0"});
  Ip({"route", "add", "default", "via", "192.0.2.1"});
  Nft({"flush", "chain", "inet", "wake", "input"});
  EXPECT_EQ(Next("network changed"), "INFO network changed, reconnecting");
  EXPECT_EQ(Next("connected"), "INFO connected to notification stream");
  const Clock::duration took = Clock::now() - changed;
  std::cout << "connected " << Seconds(took) << " s after the new network\n";
  EXPECT_LT(took, 5s);
}

// A network that changes ten times a second while the agent pauses gets
// one attempt a second from it, and the delay grows as ever.
TEST_F(AgentWakeTest, FlappingNetworkGivesAtMostOneEarlyAttemptASecond) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Server(R"(stream-status 503 "{\"error\":\"maintenance\"}")");
  Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v0p"});
  Ip({"link", "set", "v0p", "up"});
  Ip({"link", "set", "v0", "up"});
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NE(Next("retry_in=2s"), "(none)");

  const Clock::time_point start = Clock::now();
  std::jthread flapping([start] {  // in this namespace, as threads started from here are
    while (Clock::now() < start + 3s) {
      Ip({"addr", "add", "192.0.2.10/24", "dev", "v0"});
      Ip({"addr", "del", "192.0.2.10/24", "dev", "v0"});
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Next("network changed"), "INFO network changed, reconnecting");
  ASSERT_NE(Next("stream ended"), "(none)");  // the third early attempt's
  flapping.join();

  std::vector<Clock::time_point> attempts;
  for (Clock::time_point t : StreamTimes()) {
    if (t >= start) attempts.push_back(t);
  }
  ASSERT_GE(attempts.size(), 3u);
  std::cout << "attempts while flapping, apart by:";
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    const Clock::duration gap = attempts[i] - attempts[i - 1];
    std::cout << " " << Seconds(gap) << " s";
    // A second on the agent's clock, less what the server's side of two
    // requests may differ by under load.
    EXPECT_GE(gap, 750ms) << "attempt " << i;
  }
  std::cout << "\n";

  const std::vector<std::string> ended = LinesWith("stream ended");
  const char* delays[] = {"1s", "2s", "4s", "8s", "16s", "30s", "30s"};
  ASSERT_GE(ended.size(), 5u);
  for (std::size_t i = 0; i < ended.size() && i < std::size(delays); ++i) {
    EXPECT_EQ(ended[i], std::string("WARN stream ended, reconnecting error=\"server returned 503: maintenance\" retry_in=") +
                            delays[i]);
  }
}

}  // namespace
}  // namespace vardel
