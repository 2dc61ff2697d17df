// A server that vanishes without closing its connections, as after a
// network change or a crash of the machine it runs on. The test runs in a
// private network namespace, where nftables drops the event server's
// packets, and measures how long the agent takes to report the stream
// ended: TCP keep-alive probes at 30 s and 60 s of silence, and with
// TCP_USER_TIMEOUT at 65 s the kernel ends the connection at its keep-alive
// check at 90 s. Each case takes about 90 s.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/dbus_bus.h"
#include "tests/testutil/process.h"
#include "tests/testutil/testutil.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::Process;

constexpr auto kWait = 20s;        // for what happens at once when the agent works
constexpr auto kLimit = 120s;      // a vanished server must be noticed within this
constexpr auto kWaitLimit = 150s;  // how long the test waits for it

class VanishedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This thread, and every process it starts from now on, gets a network
    // of its own: a loopback interface that nothing else uses.
    if (unshare(CLONE_NEWNET) != 0) {
      if (errno == EPERM) GTEST_SKIP() << "not permitted to make a network namespace";
      FAIL() << "making a network namespace: " << std::strerror(errno);
    }
    alarm(240);  // ends the test process should it hang
    ASSERT_EQ(Run("/usr/sbin/ip", {"link", "set", "lo", "up"}), 0);
    ASSERT_EQ(Run("/usr/sbin/nft", {"add", "table", "inet", "vanish"}), 0);
    ASSERT_EQ(Run("/usr/sbin/nft", {"add", "chain", "inet", "vanish", "input",
                                    "{ type filter hook input priority 0; }"}),
              0);

    bus_ = std::make_unique<testutil::DbusBus>();
    stub_ = std::make_unique<testutil::StubNotifyd>(bus_->address());
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", VARDEL_SOURCE_DIR "/tests/cmd/event_server.py", "tok"},
        std::map<std::string, std::string>{{"LANG", "C.UTF-8"}});
    std::optional<std::string> ready = server_->NextLine(Process::kOut, kWait);
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(nothing)");
    port_ = ready->substr(6);

    std::map<std::string, std::string> env = {
        {"HOME", home_.path()},
        {"PATH", "/usr/bin:/bin"},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
        {"TZ", "UTC"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    agent_ = std::make_unique<Process>(
        std::vector<std::string>{VARDEL_AGENT_BINARY, "--server", "http://127.0.0.1:" + port_, "--token", "tok"},
        env);
    ASSERT_EQ(stub_->NextCall().member, "GetCapabilities");
    ASSERT_TRUE(Logged("connected to notification stream", kWait));
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(kWait), 0);
      if (HasFailure()) {
        for (const auto& line : agent_->Lines(Process::kErr)) std::cerr << "agent: " << line << "\n";
      }
    }
    alarm(0);
  }

  static int Run(const std::string& program, const std::vector<std::string>& args) {
    testutil::RunResult r = testutil::Run(program, args);
    if (r.exit_status != 0) std::cerr << program << ": " << r.err;
    return r.exit_status;
  }

  // From now on, every packet from the server's port (sport) or to it
  // (dport) is dropped where it arrives.
  void Drop(const std::string& direction) {
    ASSERT_EQ(Run("/usr/sbin/nft", {"add", "rule", "inet", "vanish", "input", "tcp", direction, port_, "drop"}), 0);
  }

  // The server writes one delivery to the open stream.
  void Send(const std::string& delivery_id) {
    server_->WriteLine(R"(send "data: {\"delivery_id\":\")" + delivery_id + R"(\",\"title\":\"t\"}")");
  }

  // The next log line of the agent that holds `text`.
  std::optional<std::string> Logged(const std::string& text, Clock::duration within) {
    return agent_->WaitLine(
        Process::kErr, [&](const std::string& l) { return l.find(text) != std::string::npos; },
        std::chrono::duration_cast<std::chrono::milliseconds>(within));
  }

  // Waits for the agent to report the stream ended, and reports how long
  // that took from `since`.
  void ExpectStreamEndWithinLimit(Clock::time_point since) {
    std::optional<std::string> ended = Logged("stream ended, reconnecting", kWaitLimit - (Clock::now() - since));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    ASSERT_TRUE(ended.has_value()) << "not reported after " << took.count() << " ms";
    std::cout << "stream end reported " << took.count() << " ms after the server vanished: " << *ended << "\n";
    RecordProperty("detection_ms", static_cast<int>(took.count()));
    EXPECT_LE(took, kLimit);
    EXPECT_NE(ended->find("timed out"), std::string::npos) << *ended;
  }

  testutil::TempDir home_;
  std::unique_ptr<testutil::DbusBus> bus_;
  std::unique_ptr<testutil::StubNotifyd> stub_;
  std::unique_ptr<Process> server_;
  std::string port_;
  std::unique_ptr<Process> agent_;
};

// The server goes silent after a delivery has been shown and acknowledged:
// only keep-alive can notice.
TEST_F(VanishedServerTest, SilentStreamIsReportedEndedWithinTwoMinutes) {
  Send("d-1");
  ASSERT_TRUE(Logged("notification shown and acknowledged delivery_id=d-1", kWait));
  Drop("sport");
  Drop("dport");
  ExpectStreamEndWithinLimit(Clock::now());
}

// The server vanishes while the acknowledgement of a delivery is on its way
// over a kept connection: that request must fail too, at its 30 s limit, or
// the agent would wait on it and never read the stream's end.
TEST_F(VanishedServerTest, AcknowledgementInFlightFailsAndTheStreamEndIsReportedWithinTwoMinutes) {
  Send("d-1");
  ASSERT_TRUE(Logged("notification shown and acknowledged delivery_id=d-1", kWait));
  // The next delivery arrives, but its acknowledgement does not.
  Drop("dport");
  Send("d-2");
  ASSERT_EQ(stub_->NextCall().member, "Notify");  // d-1
  ASSERT_EQ(stub_->NextCall().member, "Notify");  // d-2
  Drop("sport");
  const Clock::time_point vanished = Clock::now();
  std::optional<std::string> ack = Logged("acknowledging delivery", kWaitLimit);
  ASSERT_TRUE(ack.has_value());
  const auto ack_failed = Clock::now() - vanished;
  EXPECT_NE(ack->find("delivery_id=d-2"), std::string::npos) << *ack;
  EXPECT_NE(ack->find("no response within 30s"), std::string::npos) << *ack;
  EXPECT_LT(ack_failed, 40s);
  ExpectStreamEndWithinLimit(vanished);
}

}  // namespace
}  // namespace vardel
