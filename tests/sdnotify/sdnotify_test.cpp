// The reporter's messages as systemd would receive them: a datagram socket
// stands in for systemd's notification socket, once bound to a path and
// once to an abstract name ("@..."), the two forms NOTIFY_SOCKET takes.
#include "internal/sdnotify/sdnotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "tests/testutil/testutil.h"

namespace vardel::sdnotify {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::time_t k0402 = 1797307320;  // 2026-12-15 04:02:00 UTC
const Clock kClock = [] { return k0402; };
const std::string kServer = "https://alerts.example.com";

void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A datagram socket bound to `name` (a path, or "@name" for the abstract
// namespace), named in NOTIFY_SOCKET while it lives. sd_notify has queued
// its datagram here by the time it returns, so Received() reads without
// waiting.
class FakeManager {
 public:
  explicit FakeManager(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(name.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len), 0) << name << ": " << std::strerror(errno);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~FakeManager() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  // The datagrams that arrived since the last call, in order.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buf[8192];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
        return out;
      }
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

class SdnotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTimeZone("UTC"); }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  testutil::TempDir dir_;
};

TEST_F(SdnotifyTest, EachStateIsOneMessageOnPathAndAbstractSockets) {
  const std::string names[] = {dir_.Sub("notify"), "@vardel-sdnotify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FakeManager manager(name);
    const Reporter reporter(kServer, kClock);
    ASSERT_TRUE(reporter.Enabled());

    EXPECT_FALSE(reporter.Ready());
    EXPECT_FALSE(reporter.Connected());
    EXPECT_FALSE(reporter.Waiting(seconds(4), Wrapf("connecting to agent stream: ",
                                                    Error::New("server returned 401: unknown agent"))));
    EXPECT_FALSE(reporter.Waiting(milliseconds(1500), Error()));
    EXPECT_FALSE(reporter.Connecting());
    const std::vector<std::string> want = {
        "READY=1\nSTATUS=connecting to https://alerts.example.com",
        "STATUS=connected to https://alerts.example.com since 2026/12/15 04:02:00",
        "STATUS=waiting 4s to reconnect (next attempt at 04:02:04): "
        "connecting to agent stream: server returned 401: unknown agent",
        // A fraction of a second rounds the next attempt up.
        "STATUS=waiting 1.5s to reconnect (next attempt at 04:02:02): the server closed the stream",
        "STATUS=connecting to https://alerts.example.com",
    };
    EXPECT_EQ(manager.Received(), want);
  }
}

TEST_F(SdnotifyTest, TimesAreLocal) {
  FakeManager manager(dir_.Sub("notify"));
  SetTimeZone("Asia/Shanghai");
  const Reporter reporter(kServer, kClock);
  EXPECT_FALSE(reporter.Connected());
  EXPECT_FALSE(reporter.Waiting(seconds(30), Error::New("timeout")));
  const std::vector<std::string> want = {
      "STATUS=connected to https://alerts.example.com since 2026/12/15 12:02:00",
      "STATUS=waiting 30s to reconnect (next attempt at 12:02:30): timeout",
  };
  EXPECT_EQ(manager.Received(), want);
}

TEST_F(SdnotifyTest, NothingIsSentWithoutNotifySocket) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    // The socket is there, but NOTIFY_SOCKET does not name it.
    FakeManager manager(dir_.Sub("notify"));
    if (value == nullptr) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", value, 1);
    }
    const Reporter reporter(kServer, kClock);
    EXPECT_FALSE(reporter.Enabled());
    EXPECT_FALSE(reporter.Ready());
    EXPECT_FALSE(reporter.Connecting());
    EXPECT_FALSE(reporter.Connected());
    EXPECT_FALSE(reporter.Waiting(seconds(1), Error::New("x")));
    EXPECT_EQ(manager.Received(), std::vector<std::string>{});
    unlink(dir_.Sub("notify").c_str());
  }
}

// Error texts come partly from the server. Whatever they hold, the message
// stays one STATUS field of valid UTF-8 that systemd accepts: no line break
// that would start a field such as READY=1 or STOPPING=1, no invalid byte,
// no overlong text (systemd reads at most 4096 bytes a message).
TEST_F(SdnotifyTest, ServerTextCannotAddFieldsOrBreakTheMessage) {
  FakeManager manager(dir_.Sub("notify"));
  const Reporter reporter(kServer, kClock);
  std::string long_text;
  for (int i = 0; i < 2000; i++) long_text += "错";  // 3 bytes each: the cut falls inside one
  const struct {
    std::string text;
    std::string shown;  // what the status must hold instead
  } cases[] = {
      {"bad\ngateway\nSTOPPING=1\r\nREADY=1", "bad gateway STOPPING=1  READY=1"},
      {std::string("nul\0byte\x7f\xc2\x85", 11), "nul byte  "},
      {"\xff\xfe broken \xe9\x94", "\uFFFD\uFFFD broken \uFFFD\uFFFD"},
      {"line\u2028sep", "line sep"},
      {long_text, "错错错"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text.substr(0, 40)));
    EXPECT_FALSE(reporter.Waiting(seconds(2), Error::New(c.text)));
    const std::vector<std::string> got = manager.Received();
    ASSERT_EQ(got.size(), 1u);
    const std::string& message = got[0];
    EXPECT_EQ(message.rfind("STATUS=waiting 2s to reconnect", 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << Quote(message);
    EXPECT_TRUE(IsValidUTF8(message)) << Quote(message);
    EXPECT_NE(message.find(c.shown), std::string::npos) << Quote(message);
    EXPECT_LE(message.size(), std::strlen("STATUS=") + 1024 + std::strlen("…"));
  }
  // The long text is cut, and says so.
  EXPECT_FALSE(reporter.Waiting(seconds(2), Error::New(long_text)));
  const std::vector<std::string> got = manager.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0].size(), 1000u);
  EXPECT_EQ(got[0].substr(got[0].size() - std::strlen("错…")), "错…");
}

TEST_F(SdnotifyTest, FailureToSendIsAnErrorOfItsCause) {
  setenv("NOTIFY_SOCKET", dir_.Sub("gone").c_str(), 1);
  const Reporter reporter(kServer, kClock);
  const Error err = reporter.Ready();
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << err.Message();
  EXPECT_EQ(err.Message(), "telling systemd the agent's state: No such file or directory");
}

}  // namespace
}  // namespace vardel::sdnotify
