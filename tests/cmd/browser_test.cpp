#include "cmd/vardel-agent/browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/link/link.h"
#include "tests/testutil/dbus_bus.h"
#include "tests/testutil/process.h"
#include "tests/testutil/testutil.h"

extern char** environ;

namespace {

// When this variable names a directory, the binary acts as the stand-in
// xdg-open: before any test code runs it writes what it was started with into
// <dir>/<pid> and exits with the status in kExitEnv (0 if unset).
constexpr char kRecordEnv[] = "VARDEL_TEST_OPENER_RECORD";
constexpr char kExitEnv[] = "VARDEL_TEST_OPENER_EXIT";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string statusField(const std::string& status, const std::string& key) {
  const std::size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

// The open descriptors of this process, as "fd:target" separated by blanks,
// in the order the kernel lists them.
std::string openDescriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(entry->d_name).append(":").append(linkTarget(std::string("/proc/self/fd/") + entry->d_name));
  }
  closedir(dir);
  return out;
}

// The record: NUL-terminated "key=value" entries, one "argv=" per argument.
[[gnu::constructor]] void actAsOpenerWhenAsked() {
  const char* dir = std::getenv(kRecordEnv);
  if (dir == nullptr) return;
  std::string record;
  auto add = [&](const std::string& key, const std::string& value) {
    record.append(key).append("=").append(value).push_back('\0');
  };
  add("fds", openDescriptors());  // first, before this function opens any
  const std::string cmdline = readAll("/proc/self/cmdline");
  for (std::size_t pos = 0; pos < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', pos);
    add("argv", cmdline.substr(pos, end - pos));
    pos = end + 1;
  }
  const std::string status = "\n" + readAll("/proc/self/status");
  add("sigblk", statusField(status, "SigBlk"));
  add("sigign", statusField(status, "SigIgn"));
  for (int fd = 0; fd < 3; ++fd) add("fd" + std::to_string(fd), linkTarget("/proc/self/fd/" + std::to_string(fd)));
  add("pgrp", std::to_string(getpgrp()));
  for (char** entry = environ; *entry != nullptr; ++entry) add("env", *entry);
  add("cwd", linkTarget("/proc/self/cwd"));
  const std::string final_path = std::string(dir) + "/" + std::to_string(getpid());
  {
    std::ofstream out(final_path + ".tmp", std::ios::binary);
    out << record;
  }
  std::rename((final_path + ".tmp").c_str(), final_path.c_str());
  const char* code = std::getenv(kExitEnv);
  _exit(code == nullptr ? 0 : std::atoi(code));
}

}  // namespace

namespace vardel::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

struct Record {
  int pid = 0;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::map<std::string, std::string> fields;
};

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

bool isGoneOrRunning(int pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool isGone(int pid) { return readAll("/proc/" + std::to_string(pid) + "/stat").empty(); }

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the agent: SIGCHLD blocked, so that the loop can reap.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, &old_mask_), 0);
    testutil::MakeDirs(bin_);
    testutil::MakeDirs(records_);
    // The stand-in opener: this test binary under the name xdg-open.
    ASSERT_EQ(symlink(linkTarget("/proc/self/exe").c_str(), opener_.c_str()), 0);
  }

  // Starts the link with PATH naming only the stand-in's directory.
  Error open(const std::string& link, const std::string& activation_token = "") {
    ScopedEnv path("PATH", bin_);
    return browser_.Open(link, activation_token);
  }
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

  // Waits for n records of started openers and for each of those processes
  // to have been reaped, then returns the records.
  std::vector<Record> waitForRecords(std::size_t n) {
    std::vector<Record> records;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      records.clear();
      for (const auto& entry : std::filesystem::directory_iterator(records_)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".tmp")) continue;
        Record r;
        r.pid = std::stoi(name);
        const std::string text = readAll(entry.path());
        for (std::size_t pos = 0; pos < text.size();) {
          const std::size_t end = text.find('\0', pos);
          const std::string item = text.substr(pos, end - pos);
          pos = end + 1;
          const std::size_t eq = item.find('=');
          if (item.substr(0, eq) == "argv") {
            r.argv.push_back(item.substr(eq + 1));
          } else if (item.substr(0, eq) == "env") {
            r.env.push_back(item.substr(eq + 1));
          } else {
            r.fields[item.substr(0, eq)] = item.substr(eq + 1);
          }
        }
        records.push_back(std::move(r));
      }
      if (records.size() >= n) break;
      loop_->RunUntil([] { return false; }, 10ms);
    }
    EXPECT_EQ(records.size(), n);
    // The loop reaps each opener: none may stay behind as a zombie.
    for (const Record& r : records) {
      loop_->RunUntil([&] { return isGone(r.pid); }, deadline - std::chrono::steady_clock::now());
      EXPECT_TRUE(isGone(r.pid)) << "opener " << r.pid << " not reaped; still running: " << isGoneOrRunning(r.pid);
    }
    loop_->RunUntil([&] { return browser_.Running() == 0; }, 5s);
    EXPECT_EQ(browser_.Running(), 0u);
    return records;
  }

  void clearRecords() {
    std::filesystem::remove_all(records_);
    testutil::MakeDirs(records_);
  }

  sigset_t old_mask_{};
  std::unique_ptr<loop::Loop> loop_ = std::move(loop::Loop::New().value());
  Browser browser_{*loop_};
  TempDir dir_;
  std::string bin_ = dir_.Sub("bin");
  std::string opener_ = bin_ + "/xdg-open";
  std::string records_ = dir_.Sub("records");
  ScopedEnv record_env_{kRecordEnv, records_};
};

std::string linkOfSize(std::size_t n) {
  std::string s = "https://example.com/";
  s.append(n - s.size(), 'a');
  return s;
}

TEST_F(BrowserTest, HandsTheLinkUnchangedAsTheOnlyArgument) {
  const std::string links[] = {
      R"(https://example.com/a b/"q"/'s'?x=$HOME&y=`id`;z=$(id)|&<>#*)",
      "HTTPS://Example.COM/Path",
      "http://:8080/路?键=值",
      linkOfSize(link::kMaxLinkBytes),
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link.substr(0, 60));
    clearRecords();
    ASSERT_FALSE(open(link));
    std::vector<Record> records = waitForRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].argv, (std::vector<std::string>{"xdg-open", link}));
  }
}

TEST_F(BrowserTest, ChildGetsNullDeviceAndTheAgentsDirectoryAndGroup) {
  ASSERT_FALSE(open("https://example.com/"));
  std::vector<Record> records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.fields.at("fd0"), "/dev/null");
  EXPECT_EQ(r.fields.at("fd1"), "/dev/null");
  EXPECT_EQ(r.fields.at("fd2"), "/dev/null");
  EXPECT_EQ(r.fields.at("cwd"), std::filesystem::current_path().string());
  EXPECT_EQ(r.fields.at("pgrp"), std::to_string(getpgrp()));
}

TEST_F(BrowserTest, ChildGetsNoOtherDescriptorEvenOneLeftInheritable) {
  // Opened without close-on-exec, as libcurl opens some of its sockets.
  const int file = ::open("/dev/zero", O_RDONLY);
  int pair[2] = {-1, -1};
  ASSERT_GE(file, 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const Error err = open("https://example.com/");
  close(file);
  close(pair[0]);
  close(pair[1]);
  ASSERT_FALSE(err) << err.Message();
  std::vector<Record> records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields.at("fds"), "0:/dev/null 1:/dev/null 2:/dev/null");
}

// The child gets the agent's environment, but never the agent's token, its
// systemd socket and credentials, or activation tokens of its own; the
// activation token of the press, when there is one, under both names.
TEST_F(BrowserTest, ChildGetsTheEnvironmentWithoutWhatIsTheAgentsAlone) {
  ScopedEnv token("VARDEL_TOKEN", "secret-token");
  ScopedEnv other("VARDEL_TOKENISH", "kept");
  ScopedEnv stale_wayland("XDG_ACTIVATION_TOKEN", "stale-1");
  ScopedEnv stale_x11("DESKTOP_STARTUP_ID", "stale-2");
  ScopedEnv systemd("NOTIFY_SOCKET", "/run/user/1/systemd/notify");
  ScopedEnv credentials("CREDENTIALS_DIRECTORY", "/run/user/1/credentials/vardel-agent.service");
  const struct {
    std::string activation_token;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"kwin-42_TIME1", {"XDG_ACTIVATION_TOKEN=kwin-42_TIME1", "DESKTOP_STARTUP_ID=kwin-42_TIME1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activation_token);
    std::filesystem::remove_all(records_);
    testutil::MakeDirs(records_);
    ASSERT_FALSE(open("https://example.com/", c.activation_token));
    std::vector<Record> records = waitForRecords(1);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<std::string>& env = records[0].env;
    EXPECT_EQ(std::count(env.begin(), env.end(), "VARDEL_TOKENISH=kept"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=" + bin_), 1);
    std::vector<std::string> withheld;
    for (const std::string& entry : env) {
      for (const char* name : {"VARDEL_TOKEN=", "XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=", "NOTIFY_SOCKET=",
                               "CREDENTIALS_DIRECTORY="}) {
        if (entry.starts_with(name)) withheld.push_back(entry);
      }
    }
    EXPECT_EQ(withheld, c.want);
  }
}

TEST_F(BrowserTest, ChildStartsWithNoBlockedSignalsAndDefaultActions) {
  // As in the agent: SIGINT and SIGTERM blocked for the signal watch, and
  // SIGPIPE ignored. SIGINT and SIGTERM are ignored as well here, to see that
  // their actions are reset too.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_int{}, old_term{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGTERM, &ignore, &old_term);
  sigaction(SIGPIPE, &ignore, &old_pipe);

  const Error err = open("https://example.com/");

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_FALSE(err) << err.Message();
  std::vector<Record> records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const unsigned long long blocked = std::stoull(records[0].fields.at("sigblk"), nullptr, 16);
  const unsigned long long ignored = std::stoull(records[0].fields.at("sigign"), nullptr, 16);
  EXPECT_EQ(blocked, 0u);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig << " still ignored";
  }
}

TEST_F(BrowserTest, FailingExitStatusChangesNothing) {
  ScopedEnv code(kExitEnv, "3");
  EXPECT_FALSE(open("https://example.com/one"));
  EXPECT_FALSE(open("https://example.com/two"));
  std::vector<Record> records = waitForRecords(2);  // both reaped
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(BrowserTest, LinkThatFailsTheCheckStartsNothing) {
  const std::string links[] = {
      "ftp://example.com/",
      "-http://example.com/",
      "--help",
      "http://example.com/\n",
      "http:///x",
      linkOfSize(link::kMaxLinkBytes + 1),
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link.substr(0, 60));
    const Error want = link::Check(link);
    ASSERT_TRUE(want);
    // The check's error comes back unchanged, without a prefix.
    Result<ProcessCommand> command = browserCommand(link);
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error().Message(), want.Message());
    const Error err = open(link);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), want.Message());
  }
  // One good link afterwards: its opener must be the only one ever started.
  ASSERT_FALSE(open("https://example.com/ok"));
  std::vector<Record> records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv, (std::vector<std::string>{"xdg-open", "https://example.com/ok"}));
}

TEST_F(BrowserTest, LooksTheOpenerUpOnPath) {
  const std::string not_found =
      R"(starting xdg-open: exec: "xdg-open": executable file not found in $PATH)";
  const std::string relative =
      R"(starting xdg-open: exec: "xdg-open": cannot run executable found relative to current directory)";

  // Decoys: a plain file and a directory named xdg-open, neither executable
  // as a program, and a stand-in reachable only relative to `work`.
  const std::string plain = dir_.Sub("plain");
  const std::string subdir = dir_.Sub("subdir");
  const std::string empty = dir_.Sub("empty");
  const std::string work = dir_.Sub("work");
  testutil::MakeDirs(plain);
  testutil::MakeDirs(subdir + "/xdg-open");
  testutil::MakeDirs(empty);
  testutil::MakeDirs(work + "/bin");
  testutil::WriteFile(plain + "/xdg-open", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod((plain + "/xdg-open").c_str(), 0644), 0);
  ASSERT_EQ(symlink(opener_.c_str(), (work + "/bin/xdg-open").c_str()), 0);
  ASSERT_EQ(symlink(opener_.c_str(), (work + "/xdg-open").c_str()), 0);

  struct Case {
    std::string name;
    std::optional<std::string> path;  // nullopt: PATH unset
    std::string cwd;
    std::string found;  // the program chosen, or empty
    std::string error;  // openInBrowser's error, or empty
  };
  const Case cases[] = {
      {"nothing on PATH", empty, work, "", not_found},
      // The working directory holds one, and so may /usr/bin; neither counts.
      {"PATH unset", std::nullopt, work, "", not_found},
      {"PATH empty", "", work, "", not_found},
      {"relative entry first", "bin:" + bin_, work, "", relative},
      {"empty entry first", ":" + bin_, work, "", relative},
      {"empty entry without a match", ":" + bin_, empty, opener_, ""},
      {"decoys skipped", plain + ":" + subdir + ":" + empty + ":" + bin_, work, opener_, ""},
      {"decoys only", plain + ":" + subdir, work, "", not_found},
      {"trailing slash", bin_ + "/", work, bin_ + "/xdg-open", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    Error err;
    Result<ProcessCommand> command = Error::New("unset");
    {
      ScopedCwd cwd(c.cwd);
      ScopedEnv path("PATH", c.path);
      command = browserCommand("https://example.com/x");
      err = browser_.Open("https://example.com/x");
    }
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(command->path, c.found);
    EXPECT_EQ(command->argv, (std::vector<std::string>{"xdg-open", "https://example.com/x"}));
    if (c.error.empty()) {
      EXPECT_FALSE(command->lookup_error);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(waitForRecords(1).size(), 1u);
    } else {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(command->lookup_error.Message(), c.error.substr(std::string("starting xdg-open: ").size()));
    }
  }
  // After the failed lookups, nothing was started: only the opener of the
  // next good open appears.
  clearRecords();
  ASSERT_FALSE(open("https://example.com/last"));
  EXPECT_EQ(waitForRecords(1).size(), 1u);
}

TEST_F(BrowserTest, NotFoundKeepsItsIdentity) {
  ScopedEnv path("PATH", dir_.Sub("none"));
  const Error err = browser_.Open("https://example.com/");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
}

TEST_F(BrowserTest, StartFailureIsWrapped) {
  const std::string broken = dir_.Sub("broken");
  testutil::MakeDirs(broken);
  testutil::WriteFile(broken + "/xdg-open", "not a program\n");
  ASSERT_EQ(chmod((broken + "/xdg-open").c_str(), 0755), 0);
  ScopedEnv path("PATH", broken);
  const Error err = browser_.Open("https://example.com/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "starting xdg-open: exec: \"" + broken + "/xdg-open\": Exec format error");
  EXPECT_EQ(err.Cause().Code(), ENOEXEC);
}

// ---- started by the agent ----

constexpr auto kWait = 20s;  // a safety net for a broken agent, never reached when it works

// A JSON string holding text, for event_server.py's "send" command.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// An event server (tests/cmd/event_server.py) and its base URL.
struct EventServer {
  testutil::Process process{{"/usr/bin/python3", VARDEL_SOURCE_DIR "/tests/cmd/event_server.py", "tok"},
                            {{"LANG", "C.UTF-8"}}};
  std::string base;

  EventServer() {
    std::optional<std::string> ready = process.NextLine(testutil::Process::kOut, kWait);
    if (ready && ready->rfind("ready ", 0) == 0) base = "http://127.0.0.1:" + ready->substr(6);
  }
  // Waits for the request line that starts with "req<TAB>" + prefix.
  bool Request(const std::string& prefix) {
    return process
        .WaitLine(testutil::Process::kOut, [&](const std::string& l) { return l.rfind("req\t" + prefix, 0) == 0; },
                  kWait)
        .has_value();
  }
};

// The agent holds its bus connection, the open stream and a kept-alive
// acknowledgement connection to one server, and a kept-alive answer
// connection to another, when a click on a notification starts the opener:
// the opener holds none of them, whether close-on-exec or not (libcurl's
// own socket pairs are not).
TEST_F(BrowserTest, OpenerStartedByTheAgentHoldsOnlyTheNullDevice) {
  alarm(120);  // ends the test process should it hang
  testutil::DbusBus bus;
  testutil::StubNotifyd stub(bus.address());
  EventServer events, answers;
  ASSERT_FALSE(events.base.empty() || answers.base.empty());
  std::map<std::string, std::string> env = {
      {"HOME", dir_.Sub("home")},
      {"PATH", bin_ + ":/usr/bin:/bin"},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {kRecordEnv, records_},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  testutil::Process agent({VARDEL_AGENT_BINARY, "--server", events.base, "--token", "tok"}, env);
  const std::string name = stub.NextCall().sender;  // GetCapabilities
  auto logged = [&](const std::string& text) {
    return agent
        .WaitLine(testutil::Process::kErr, [&](const std::string& l) { return l.find(text) != l.npos; }, kWait)
        .has_value();
  };
  ASSERT_TRUE(logged("connected to notification stream"));

  std::vector<std::string> ids;
  for (const std::string n : {"1", "2"}) {
    const std::string frame = R"(data: {"delivery_id":"d-)" + n + R"(","event_id":"e-)" + n +
                              R"(","title":"t","ack_url":")" + answers.base + "/events/e-" + n +
                              R"(/ack","url":"https://x.test/e-)" + n + R"("})";
    events.process.WriteLine("send " + jsonString(frame));
    ASSERT_TRUE(events.Request("POST\t/api/v1/agent/ack"));
    ASSERT_EQ(stub.NextCall().member, "Notify");
    ids.push_back(stub.Command("last-id"));
  }
  stub.Emit(name, "ActionInvoked", "u:" + ids[0] + " s:vardel-ack");
  ASSERT_TRUE(answers.Request("POST\t/events/e-1/ack"));
  ASSERT_TRUE(logged("event acknowledged from the desktop"));

  stub.Emit(name, "ActionInvoked", "u:" + ids[1] + " s:default");
  std::vector<Record> records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv, (std::vector<std::string>{"xdg-open", "https://x.test/e-2"}));
  EXPECT_EQ(records[0].fields.at("fds"), "0:/dev/null 1:/dev/null 2:/dev/null");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kWait), 0);
  alarm(0);
}

}  // namespace
}  // namespace vardel::cmd
