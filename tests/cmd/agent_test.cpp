// The whole agent, end to end: the built program against a real HTTP server
// on 127.0.0.1 (event_server.py) and a private bus with the stub
// notification service, with a recording xdg-open first on PATH.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/notify/saved.h"
#include "tests/testutil/dbus_bus.h"
#include "tests/testutil/process.h"
#include "tests/testutil/testutil.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using testutil::Process;

constexpr auto kWait = 20s;  // a safety net for a broken agent, never reached when it works

// Ends the test process when a test hangs, instead of the runner's far longer
// limit.
struct HangGuard {
  HangGuard() { ::alarm(120); }
  ~HangGuard() { ::alarm(0); }
};

struct Request {
  std::string method, path, authorization, content_type, body;
};

Request ParseRequest(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  f.resize(6);
  return {f[1], f[2], f[3], f[4], f[5]};
}

// The log line's message and attributes, without the date and time.
std::string Stripped(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(line, stamp, "");
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFile(bin.Sub("xdg-open"),
                        "#!/bin/sh\nprintf '%s\\n' \"$#:$1 ${XDG_ACTIVATION_TOKEN-} ${DESKTOP_STARTUP_ID-}\" >> \"$(dirname \"$0\")/opened\"\n");
    ::chmod(bin.Sub("xdg-open").c_str(), 0755);
    ::mkdir(home.Sub("run").c_str(), 0700);  // the session's runtime directory
    auto ready = ServerLine(false);
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
    base = "http://127.0.0.1:" + ready->substr(6);
  }

  void StartAgent(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VARDEL_AGENT_BINARY, "--server", base + "/", "--token", "tok"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent = std::make_unique<Process>(argv, Env());
  }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"HOME", home.path()},
        {"PATH", bin.path() + ":/usr/bin:/bin"},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"XDG_RUNTIME_DIR", home.Sub("run")},
        // No system bus: the agent works without one, whatever the machine has.
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.Sub("no-system-bus")},
        {"TZ", "UTC"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    for (const auto& [name, value] : extra_env) env[name] = value;
    return env;
  }

  // The server's output holds its answers to commands and its reports of
  // requests, interleaved; each kind is taken from its own queue.
  std::optional<std::string> ServerLine(bool request) {
    std::deque<std::string>& mine = request ? requests : answers;
    while (mine.empty()) {
      auto line = server.NextLine(Process::kOut, kWait);
      if (!line) return std::nullopt;
      (line->rfind("req\t", 0) == 0 ? requests : answers).push_back(*line);
    }
    std::string line = mine.front();
    mine.pop_front();
    return line;
  }

  std::string Server(const std::string& command) {
    server.WriteLine(command);
    auto answer = ServerLine(false);
    EXPECT_TRUE(answer && answer->rfind("ok", 0) == 0) << command << ": " << answer.value_or("(none)");
    return answer.value_or("");
  }

  void Send(const std::string& line) { Server("send \"" + Escape(line) + "\""); }

  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  // The next request the server received.
  Request NextRequest() {
    auto line = ServerLine(true);
    EXPECT_TRUE(line.has_value()) << "no request came";
    return line ? ParseRequest(*line) : Request{};
  }

  // The next log line of the agent that contains `text`, without its time.
  std::string LogLine(const std::string& text) {
    auto line = agent->WaitLine(
        Process::kErr, [&](const std::string& l) { return l.find(text) != std::string::npos; }, kWait);
    EXPECT_TRUE(line.has_value()) << "no log line with " << text;
    return line ? Stripped(*line) : "";
  }

  // Connects the agent and returns its unique name on the bus.
  std::string Connect() {
    StartAgent();
    testutil::StubCall caps = stub.NextCall();
    EXPECT_EQ(caps.member, "GetCapabilities");
    EXPECT_EQ(NextRequest().path, "/api/v1/agent/stream?ack=1");
    EXPECT_EQ(LogLine("connected"), "INFO connected to notification stream");
    return caps.sender;
  }

  // Stops the agent with the signal and returns its exit status.
  int Stop(int sig = SIGTERM) {
    agent->Signal(sig);
    auto status = agent->Wait(kWait);
    EXPECT_TRUE(status.has_value()) << "the agent did not stop";
    return status.value_or(-1);
  }

  std::vector<std::string> Log() {
    std::vector<std::string> out;
    for (const auto& l : agent->Lines(Process::kErr)) out.push_back(Stripped(l));
    return out;
  }

  void TearDown() override {
    if (HasFailure() && agent) {
      for (const auto& line : agent->Lines(Process::kErr)) std::cerr << "agent: " << line << "\n";
    }
  }

  HangGuard guard;
  testutil::TempDir home, bin;
  testutil::DbusBus bus;
  testutil::StubNotifyd stub{bus.address()};
  Process server{{"/usr/bin/python3", VARDEL_SOURCE_DIR "/tests/cmd/event_server.py", "tok"}, {{"LANG", "C.UTF-8"}}};
  std::string base;
  std::deque<std::string> requests, answers;  // the server's output, by kind
  std::map<std::string, std::string> extra_env;  // for the agent, beside Env()'s own
  std::unique_ptr<Process> agent;
};

TEST_F(AgentTest, ShowsThenAcknowledgesEachFrameInOrder) {
  Connect();
  Send(R"(data: {"delivery_id":"d-1","event_id":"e-1","title":"磁盘 满了","body":"b","level":"L0",)"
       R"("ack_url":")" + base + R"(/events/e-1/ack","snooze_url":")" + base +
       R"(/events/e-1/snooze","snooze_seconds":5400,"url":"https://x.test/e-1"})");
  Send(": a comment, then an event field");
  Send("event: ignored");
  Send(R"(data: {"delivery_id":"d-2","title":"plain","severity":"info"})");

  // The ack of a frame arrives only after its Notify was answered.
  Request ack1 = NextRequest();
  testutil::StubCall notify1 = stub.NextCall();
  EXPECT_EQ(notify1.member, "Notify");
  EXPECT_EQ(notify1.signature, "susssasa{sv}i");
  EXPECT_EQ(notify1.args,
            R"("Vardel" 0 "" "磁盘 满了" "b" ["vardel-ack","已处理","vardel-snooze","等 1 小时 30 分钟",)"
            R"("default","打开"] {"urgency":<y:2>} 0)");
  EXPECT_EQ(ack1.method, "POST");
  EXPECT_EQ(ack1.path, "/api/v1/agent/ack");
  EXPECT_EQ(ack1.authorization, "Bearer tok");
  EXPECT_EQ(ack1.content_type, "application/json");
  EXPECT_EQ(ack1.body, R"({"delivery_id":"d-1"})");

  Request ack2 = NextRequest();
  EXPECT_EQ(stub.NextCall().args, R"("Vardel" 0 "" "plain" "" [] {"urgency":<y:0>} -1)");
  EXPECT_EQ(ack2.body, R"({"delivery_id":"d-2"})");

  EXPECT_EQ(LogLine("d-1"), "INFO notification shown and acknowledged delivery_id=d-1 title=\"磁盘 满了\" ackable=true");
  EXPECT_EQ(LogLine("d-2"), "INFO notification shown and acknowledged delivery_id=d-2 title=plain ackable=false");
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(AgentTest, AckedFramesCloseAndAreNeverAcknowledged) {
  Connect();
  Send(R"(data: {"delivery_id":"d-1","event_id":"e-1","title":"t","url":"https://x.test/"})");
  EXPECT_EQ(NextRequest().body, R"({"delivery_id":"d-1"})");
  EXPECT_EQ(stub.NextCall().member, "Notify");
  const std::string id = stub.Command("last-id");

  Send(R"(data: {"type":"acked","event_id":"e-unknown","delivery_id":"d-x"})");  // nothing remembered
  Send(R"(data: {"type":"acked","event_id":"e-1","delivery_id":"d-y"})");
  Send(R"(data: {"type":"Acked","event_id":"e-2","delivery_id":"d-2","title":"shown"})");
  // The next request is the ack of d-2: neither acked frame was acknowledged.
  EXPECT_EQ(NextRequest().body, R"({"delivery_id":"d-2"})");
  testutil::StubCall close = stub.NextCall();
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, id);
  EXPECT_EQ(stub.NextCall().member, "Notify");
  EXPECT_EQ(LogLine("dismissed"), "INFO notification dismissed, event acknowledged elsewhere event_id=e-1");
  EXPECT_EQ(Stop(SIGINT), 0);
  for (const auto& line : Log()) EXPECT_EQ(line.find("e-unknown"), std::string::npos) << line;
}

TEST_F(AgentTest, BrokenFrameEndsTheConnectionAndTheAgentReconnects) {
  Connect();
  Send(R"(data: {"delivery_id":"d-1","title":"ok"})");
  EXPECT_EQ(NextRequest().body, R"({"delivery_id":"d-1"})");
  Send(R"(data: {"title":5})");
  Send(R"(data: {"delivery_id":"d-after","title":"never read"})");
  std::string warn = LogLine("WARN");
  EXPECT_TRUE(std::regex_match(warn, std::regex(R"(WARN stream ended, reconnecting error="decoding SSE frame: .*" retry_in=1s)")))
      << warn;
  // One second later it connects again.
  EXPECT_EQ(NextRequest().path, "/api/v1/agent/stream?ack=1");
  EXPECT_EQ(LogLine("connected"), "INFO connected to notification stream");
  EXPECT_EQ(Stop(), 0);
  for (const auto& line : Log()) EXPECT_EQ(line.find("d-after"), std::string::npos) << line;
}

TEST_F(AgentTest, RetriesWithAGrowingDelay) {
  Server("stream-status 401 \"{\\\"error\\\":\\\"unknown agent\\\"}\"");
  StartAgent();
  EXPECT_EQ(LogLine("WARN"), "WARN stream ended, reconnecting error=\"server returned 401: unknown agent\" retry_in=1s");
  EXPECT_EQ(LogLine("WARN"), "WARN stream ended, reconnecting error=\"server returned 401: unknown agent\" retry_in=2s");
  Server("stream-status 200");
  // A clean end by the server is no error, and the delay keeps growing.
  Server("wait-streams 1");
  Server("close");
  EXPECT_EQ(LogLine("closed by server"), "INFO stream closed by server, reconnecting retry_in=4s");
  // SIGTERM during the pause ends it at once.
  EXPECT_EQ(Stop(SIGTERM), 0);
  std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "INFO vardel-agent starting server=" + base + "/");
  EXPECT_EQ(log.back(), "INFO vardel-agent stopped");
}

TEST_F(AgentTest, SignalsWhileStreamingStopCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    Connect();
    EXPECT_EQ(Stop(sig), 0);
    std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "INFO vardel-agent stopped");
    for (const auto& line : log) EXPECT_EQ(line.rfind("WARN", 0), std::string::npos) << line;
  }
}

TEST_F(AgentTest, AnswersFromTheDesktop) {
  const std::string name = Connect();
  Server("status /events/e-2/snooze 404");
  const std::string frame =
      R"(data: {"delivery_id":"d-%","event_id":"e-%","title":"t","ack_url":")" + base +
      R"(/events/e-%/ack","snooze_url":")" + base + R"(/events/e-%/snooze","url":"%URL"})";
  auto show = [&](const std::string& n, const std::string& url) {
    std::string f = std::regex_replace(frame, std::regex("%URL"), url);
    Send(std::regex_replace(f, std::regex("%"), n));
    NextRequest();  // its ack
    EXPECT_EQ(stub.NextCall().member, "Notify");
    return stub.Command("last-id");
  };
  const std::string id1 = show("1", "https://x.test/e-1");
  const std::string id2 = show("2", "javascript:alert(1)");
  const std::string id3 = show("3", "https://x.test/e-3?a=b c");

  // Acknowledge: posted without the token, then closed.
  stub.Emit(name, "ActionInvoked", "u:" + id1 + " s:vardel-ack");
  Request ack = NextRequest();
  EXPECT_EQ(ack.method, "POST");
  EXPECT_EQ(ack.path, "/events/e-1/ack");
  EXPECT_EQ(ack.authorization, "");
  EXPECT_EQ(ack.body, "");
  EXPECT_EQ(LogLine("from the desktop"), "INFO event acknowledged from the desktop event_id=e-1");
  testutil::StubCall close = stub.NextCall();
  EXPECT_EQ(close.member, "CloseNotification");
  EXPECT_EQ(close.args, id1);

  // Snooze answered 404: logged, not closed.
  stub.Emit(name, "ActionInvoked", "u:" + id2 + " s:vardel-snooze");
  EXPECT_EQ(NextRequest().path, "/events/e-2/snooze");
  EXPECT_EQ(LogLine("answering"),
            "ERROR answering notification event_id=e-2 snooze=true error=\"server returned 404: 404 Not Found\"");

  // Open: the link goes to xdg-open as its one argument; a bad link never does.
  stub.Emit(name, "ActionInvoked", "u:" + id2 + " s:default");
  EXPECT_EQ(LogLine("link"),
            "WARN opening the event's link event_id=e-2 "
            "error=\"invalid url \\\"javascript:alert(1)\\\": want an absolute http:// or https:// URL\"");
  // The first notification was closed after its answer, and the service
  // said so: a late press on it does nothing.
  stub.Emit(name, "ActionInvoked", "u:" + id1 + " s:default");
  // The service's activation token for the press goes to xdg-open.
  stub.Emit(name, "ActivationToken", "u:" + id3 + " s:tok-3");
  stub.Emit(name, "ActionInvoked", "u:" + id3 + " s:default");
  EXPECT_EQ(LogLine("link"), "INFO event link opened from the desktop event_id=e-3");
  EXPECT_EQ(Stop(), 0);
  // The opener runs on its own; give it the moments it needs to record.
  std::string opened;
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    opened = testutil::ReadFile(bin.Sub("opened"));
    if (opened.empty()) ::usleep(10000);
  }
  EXPECT_EQ(opened, "1:https://x.test/e-3?a=b c tok-3 tok-3\n");
  // The 404 left the notification open: the only close was the first one.
  for (const auto& call : stub.TakeCalls()) EXPECT_NE(call.member, "CloseNotification") << call.args;
}

// A signal while the start-up still waits for the notification service
// ends it with the check's error, never by the signal itself.
TEST_F(AgentTest, ASignalDuringTheServiceCheckEndsTheStartUpWithItsError) {
  stub.Command("mode GetCapabilities hold");
  StartAgent();
  EXPECT_EQ(stub.NextCall().member, "GetCapabilities");
  agent->Signal(SIGTERM);
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(kWait), 1);
  EXPECT_EQ(agent->Lines(Process::kErr),
            std::vector<std::string>{"no notification service on the session bus: operation cancelled"});
  stub.Command("release GetCapabilities");
}

// How many bytes the bus holds for a connection that it has not yet
// delivered.
long QueuedForConnection(const std::string& address, const std::string& name) {
  const testutil::RunResult r = testutil::Run(
      "/usr/bin/dbus-send",
      {"--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus.Debug.Stats.GetConnectionStats", "string:" + name});
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex(R"("OutgoingBytes"\s*variant\s*uint32 (\d+))"))) return -1;
  return std::stol(m[1]);
}

// The bus is read from the start: a server that takes the stream request
// and never answers does not make the bus pile up what it has for the
// agent.
TEST_F(AgentTest, TheBusIsReadWhileTheStreamRequestWaits) {
  Server("stream-status 0");
  StartAgent();
  const std::string name = stub.NextCall().sender;
  EXPECT_EQ(NextRequest().path, "/api/v1/agent/stream?ack=1");
  // Far more than a socket holds: what the agent does not read stays with
  // the bus.
  const std::string noise(8000, 'x');
  for (int i = 0; i < 500; ++i) {
    stub.Command("signal " + name + " /org/freedesktop/Notifications org.vardel.Test Noise s:" + noise);
  }
  long queued = -1;
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
    queued = QueuedForConnection(bus.address(), name);
    if (queued == 0) break;
    ::usleep(20000);
  }
  EXPECT_EQ(queued, 0);
  Server("stream-status 200");
  EXPECT_EQ(LogLine("connected"), "INFO connected to notification stream");
  EXPECT_EQ(Stop(), 0);
}

// Stops at any moment of an answer in flight or of a browser start end
// cleanly: status 0 and nothing on standard error but the agent's own log
// lines (no crash, no sanitizer report).
TEST_F(AgentTest, StopsRacingAnswersAndBrowserStartsAreClean) {
  const std::regex log_line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|WARN|ERROR) .*)");
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Each round starts afresh, without the notifications of the round before.
    ::unlink(home.Sub("run/vardel-agent/" + notify::SavedFileName(base)).c_str());
    StartAgent();
    const std::string name = stub.NextCall().sender;
    // Requests of the round before may come first.
    while (NextRequest().path != "/api/v1/agent/stream?ack=1") {
    }
    LogLine("connected");
    Send(R"(data: {"delivery_id":"d","event_id":"e","title":"t","ack_url":")" + base +
         R"(/events/e/ack","url":"https://x.test/e"})");
    EXPECT_EQ(NextRequest().path, "/api/v1/agent/ack");
    EXPECT_EQ(stub.NextCall().member, "Notify");
    const std::string id = stub.Command("last-id");
    stub.Emit(name, "ActionInvoked", "u:" + id + (round % 2 == 0 ? " s:vardel-ack" : " s:default"));
    ::usleep(static_cast<useconds_t>(round * 700));  // from before the press is read to after it is done
    EXPECT_EQ(Stop(round % 3 == 0 ? SIGINT : SIGTERM), 0);
    for (const auto& line : agent->Lines(Process::kErr)) {
      EXPECT_TRUE(std::regex_match(line, log_line)) << line;
      EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    }
    agent.reset();
    stub.TakeCalls();
  }
}

// A datagram socket in the place of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, or nullopt when none comes in time.
  std::optional<std::string> Next(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Under systemd (NOTIFY_SOCKET set) the agent says when it has started, and
// its status follows the connection; a start that fails says nothing.
TEST_F(AgentTest, TellsAServiceManagerThatItStartedAndHowTheConnectionStands) {
  NotifySocket systemd(home.Sub("notify"));
  Server("stream-status 401 \"{\\\"error\\\":\\\"unknown agent\\\"}\"");
  std::map<std::string, std::string> env = Env();
  env["NOTIFY_SOCKET"] = systemd.path();
  agent = std::make_unique<Process>(std::vector<std::string>{VARDEL_AGENT_BINARY, "--server", base, "--token", "tok"}, env);
  EXPECT_EQ(systemd.Next(kWait), "READY=1\nSTATUS=connecting to " + base);
  const std::regex waiting("STATUS=waiting 1s to reconnect \\(next attempt at \\d\\d:\\d\\d:\\d\\d\\): "
                           "server returned 401: unknown agent");
  const std::string status = systemd.Next(kWait).value_or("");
  EXPECT_TRUE(std::regex_match(status, waiting)) << status;
  Server("stream-status 200");
  EXPECT_EQ(systemd.Next(kWait), "STATUS=connecting to " + base);
  const std::string connected = systemd.Next(kWait).value_or("");
  EXPECT_TRUE(std::regex_match(connected, std::regex("STATUS=connected to " + base +
                                                     " since \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << connected;
  EXPECT_EQ(Stop(), 0);

  testutil::DbusBus empty_bus;
  env["DBUS_SESSION_BUS_ADDRESS"] = empty_bus.address();
  Process failing({VARDEL_AGENT_BINARY, "--server", base, "--token", "tok"}, env);
  EXPECT_EQ(failing.Wait(kWait), 1);
  EXPECT_EQ(systemd.Next(std::chrono::milliseconds(0)), std::nullopt);
}

// A token read from agent.env that other users may read (group or others
// have read permission) earns one WARN, right after the first line, naming
// the file and its mode; the agent runs all the same. A private file, or a
// token from elsewhere (the flag, a systemd credential, whose last LF is not
// part of the token), earns nothing. A start that fails prints its error
// alone.
TEST_F(AgentTest, WarnsOnceOfATokenFileOthersCanRead) {
  const std::string settings = home.Sub(".config/vardel/agent.env");
  testutil::MakeDirs(home.Sub(".config/vardel"));
  testutil::TempDir credentials;
  const std::string warning =
      "WARN settings file holding the token is readable by other users path=" + settings + " mode=";
  struct Case {
    std::string file;
    unsigned mode;
    std::vector<std::string> flags;
    std::string credential;  // "" for none
    std::string warning;     // "" for none
  };
  const Case cases[] = {
      {"VARDEL_TOKEN=tok\n", 0644, {}, "", warning + "0644"},
      {"VARDEL_TOKEN=tok\n", 0640, {}, "", warning + "0640"},
      {"VARDEL_TOKEN=tok\n", 0604, {}, "", warning + "0604"},
      {"VARDEL_TOKEN=tok\n", 0600, {}, "", ""},
      {"VARDEL_TOKEN=tok\n", 0620, {}, "", ""},  // others may write it, but not read the token
      {"VARDEL_TOKEN=tok\n", 0644, {"--token", "tok"}, "", ""},
      {"VARDEL_TOKEN=\n", 0644, {}, "tok\n", ""},
      {"VARDEL_TOKEN=tok\n", 0600, {}, "wrong\n", ""},  // the file wins over a credential
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning.empty() ? "no warning" : c.warning);
    testutil::WriteFile(settings, c.file);
    ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
    std::map<std::string, std::string> env = Env();
    if (!c.credential.empty()) {
      testutil::WriteFile(credentials.Sub("VARDEL_TOKEN"), c.credential);
      env["CREDENTIALS_DIRECTORY"] = credentials.path();
    }
    std::vector<std::string> argv = {VARDEL_AGENT_BINARY, "--server", base};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    agent = std::make_unique<Process>(argv, env);
    EXPECT_EQ(stub.NextCall().member, "GetCapabilities");
    Request stream = NextRequest();
    EXPECT_EQ(stream.path, "/api/v1/agent/stream?ack=1");
    EXPECT_EQ(stream.authorization, "Bearer tok");
    LogLine("connected");
    std::vector<std::string> want = {"INFO vardel-agent starting server=" + base};
    if (!c.warning.empty()) want.push_back(c.warning);
    want.push_back(
        "INFO not watching for sleep and wake-up error=\"connecting to the system bus: No such file or directory\"");
    want.push_back("INFO connected to notification stream");
    EXPECT_EQ(Log(), want);
    EXPECT_EQ(Stop(), 0);
  }

  testutil::WriteFile(settings, "VARDEL_TOKEN=tok\n");
  ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
  testutil::DbusBus empty_bus;
  std::map<std::string, std::string> env = Env();
  env["DBUS_SESSION_BUS_ADDRESS"] = empty_bus.address();
  Process failing({VARDEL_AGENT_BINARY, "--server", base}, env);
  EXPECT_EQ(failing.Wait(kWait), 1);
  std::vector<std::string> err = failing.Lines(Process::kErr);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].rfind("no notification service on the session bus: ", 0), 0u) << err[0];
}

TEST_F(AgentTest, NoNotificationServiceEndsWithStatusOne) {
  testutil::DbusBus empty_bus;
  std::map<std::string, std::string> env = Env();
  env["DBUS_SESSION_BUS_ADDRESS"] = empty_bus.address();
  Process lone({VARDEL_AGENT_BINARY, "--server", base, "--token", "tok"}, env);
  EXPECT_EQ(lone.Wait(kWait), 1);
  std::vector<std::string> err = lone.Lines(Process::kErr);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].rfind("no notification service on the session bus: ", 0), 0u) << err[0];

  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.Sub("no-bus");
  Process no_bus({VARDEL_AGENT_BINARY, "--server", base, "--token", "tok"}, env);
  EXPECT_EQ(no_bus.Wait(kWait), 1);
  err = no_bus.Lines(Process::kErr);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(std::regex_match(err[0], std::regex("connecting to the session bus: .* \\(is this a desktop session\\?\\)")))
      << err[0];
}

// An agent that lost the session bus can show nothing: it says so and
// ends with status 1, so that its service manager starts it again; the
// notifications it kept are there for the next one.
TEST_F(AgentTest, ALostSessionBusEndsTheAgentWithStatusOne) {
  Connect();
  Send(R"(data: {"delivery_id":"d-1","event_id":"e-1","title":"t","ack_url":")" + base + R"(/events/e-1/ack"})");
  EXPECT_EQ(NextRequest().path, "/api/v1/agent/ack");
  LogLine("notification shown and acknowledged");
  // The next frame's Notify is under way when the bus goes: its failure is
  // part of the loss, said once with it.
  stub.Command("mode Notify hold");
  Send(R"(data: {"delivery_id":"d-2","event_id":"e-2","title":"t","ack_url":")" + base + R"(/events/e-2/ack"})");
  EXPECT_EQ(stub.NextCall().member, "Notify");
  bus.Kill();
  const std::optional<int> status = agent->Wait(kWait);
  EXPECT_EQ(status, 1);
  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "ERROR lost the connection to the session bus error=\"Connection reset by peer\"");
  EXPECT_EQ(log.back(), "INFO vardel-agent stopped");
  for (std::size_t i = 0; i + 2 < log.size(); ++i) {
    EXPECT_EQ(log[i].rfind("ERROR", 0), std::string::npos) << log[i];
    EXPECT_EQ(log[i].rfind("WARN", 0), std::string::npos) << log[i];
  }
  // In the file of the server's own: the base URL without its "/".
  const std::string saved = testutil::ReadFile(home.Sub("run/vardel-agent/" + notify::SavedFileName(base)));
  EXPECT_NE(saved.find("\te-1\t"), std::string::npos) << saved;
}

// No stream for VARDEL_OFFLINE_WARNING seconds: one notice of the agent's
// own says so, stays (expire timeout 0) and is never acknowledged; an open
// stream closes it. A server that refuses the token is said at once, with
// where the token came from, and the notice goes when the agent stops.
TEST_F(AgentTest, TheDesktopIsToldWhenAlertsCannotArrive) {
  const std::string host = base.substr(std::string("http://").size());
  const auto noticeOf = [](const testutil::StubCall& call, const std::string& title) {
    EXPECT_EQ(call.member, "Notify");
    EXPECT_NE(call.args.find(" \"" + title + "\" "), std::string::npos) << call.args;
    EXPECT_EQ(call.args.substr(call.args.size() - 2), " 0") << call.args;  // stays until closed
  };

  Server("stream-status 503");
  extra_env["VARDEL_OFFLINE_WARNING"] = "1";
  const auto started = std::chrono::steady_clock::now();
  StartAgent();
  EXPECT_EQ(stub.NextCall().member, "GetCapabilities");
  const testutil::StubCall offline = stub.NextCall();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);  // not before the warning's time
  noticeOf(offline, "告警无法送达");
  EXPECT_NE(offline.args.find("连不上告警服务器 " + host + "：server returned 503"), std::string::npos)
      << offline.args;
  const std::string id = stub.Command("last-id");
  Server("stream-status 200");
  EXPECT_EQ(LogLine("connected"), "INFO connected to notification stream");
  const testutil::StubCall closed = stub.NextCall();
  EXPECT_EQ(closed.member, "CloseNotification");
  EXPECT_EQ(closed.args, id);
  EXPECT_EQ(Stop(), 0);
  requests.clear();

  // A refused token, with the warning at its default of two minutes.
  Server(R"(stream-status 401 "{\"error\":\"bad token\"}")");
  extra_env.erase("VARDEL_OFFLINE_WARNING");
  StartAgent();
  EXPECT_EQ(stub.NextCall().member, "GetCapabilities");
  const testutil::StubCall refused = stub.NextCall();
  noticeOf(refused, "告警服务器拒绝了令牌");
  EXPECT_NE(refused.args.find("告警服务器 " + host + " 拒绝了本机的令牌（server returned 401: bad token）"),
            std::string::npos)
      << refused.args;
  EXPECT_NE(refused.args.find("令牌来自命令行参数 --token。"), std::string::npos) << refused.args;
  const std::string refused_id = stub.Command("last-id");
  EXPECT_EQ(Stop(), 0);
  const std::vector<testutil::StubCall> calls = stub.TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().member, "CloseNotification");
  EXPECT_EQ(calls.back().args, refused_id);
  // The notice is the agent's own: nothing of it went to the server.
  for (const std::string& line : answers) EXPECT_EQ(line.find("/ack"), std::string::npos) << line;
}

// A server that takes the stream request and never answers it is given up
// after 30 s, like one that cannot be reached, and tried again. (A slow
// test: it waits for the agent's own limit.)
TEST_F(AgentTest, AStreamRequestWithoutAnswerIsGivenUp) {
  Server("stream-status 0");
  StartAgent();
  EXPECT_EQ(NextRequest().path, "/api/v1/agent/stream?ack=1");
  auto line = agent->WaitLine(
      Process::kErr, [](const std::string& l) { return l.find("stream ended") != std::string::npos; }, 45s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(Stripped(*line),
            "WARN stream ended, reconnecting error=\"connecting to agent stream: no response headers within 30s\" "
            "retry_in=1s");
  Server("stream-status 200");
  EXPECT_EQ(NextRequest().path, "/api/v1/agent/stream?ack=1");
  EXPECT_EQ(LogLine("connected"), "INFO connected to notification stream");
  EXPECT_EQ(Stop(), 0);
}

// A press that comes while the agent stops is not answered, and says so;
// so does an answer that the stop cuts short.
TEST_F(AgentTest, PressesTheStopLeavesUnansweredAreSaid) {
  const std::string name = Connect();
  Server("status /events/e-1/ack 0");
  auto show = [&](const std::string& n) {
    Send(R"(data: {"delivery_id":"d-)" + n + R"(","event_id":"e-)" + n + R"(","title":"t","ack_url":")" + base +
         "/events/e-" + n + R"(/ack"})");
    EXPECT_EQ(NextRequest().path, "/api/v1/agent/ack");
    EXPECT_EQ(stub.NextCall().member, "Notify");
    return stub.Command("last-id");
  };
  const std::string id1 = show("1");
  const std::string id2 = show("2");
  // The answer to e-1 is under way (the server holds it); a third frame's
  // Notify is held, so that the stop waits for its reply.
  stub.Emit(name, "ActionInvoked", "u:" + id1 + " s:vardel-ack");
  EXPECT_EQ(NextRequest().path, "/events/e-1/ack");
  stub.Command("mode Notify hold");
  Send(R"(data: {"delivery_id":"d-3","event_id":"e-3","title":"t","ack_url":")" + base + R"(/events/e-3/ack"})");
  EXPECT_EQ(stub.NextCall().member, "Notify");
  agent->Signal(SIGTERM);
  LogLine("INFO vardel-agent stopped");
  stub.Emit(name, "ActionInvoked", "u:" + id2 + " s:vardel-ack");
  EXPECT_EQ(agent->Wait(kWait), 0);
  std::vector<std::string> warnings;
  for (const auto& line : Log()) {
    if (line.rfind("WARN", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "WARN answering notification cut short: the agent is stopping event_id=e-1 snooze=false",
                          "WARN button press not answered: the agent is stopping event_id=e-2",
                      }));
}

}  // namespace
}  // namespace vardel
