#include "cmd/vardel-agent/browser.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tests/testutil/testutil.h"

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

// The record: NUL-terminated "key=value" entries, one "argv=" per argument.
[[gnu::constructor]] void actAsOpenerWhenAsked() {
  const char* dir = std::getenv(kRecordEnv);
  if (dir == nullptr) return;
  std::string record;
  auto add = [&](const std::string& key, const std::string& value) {
    record.append(key).append("=").append(value).push_back('\0');
  };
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
    testutil::MakeDirs(bin_);
    testutil::MakeDirs(records_);
    // The stand-in opener: this test binary under the name xdg-open.
    ASSERT_EQ(symlink(linkTarget("/proc/self/exe").c_str(), opener_.c_str()), 0);
  }

  // Starts the link with PATH naming only the stand-in's directory.
  Error open(const std::string& link) {
    ScopedEnv path("PATH", bin_);
    return openInBrowser(link);
  }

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
          } else {
            r.fields[item.substr(0, eq)] = item.substr(eq + 1);
          }
        }
        records.push_back(std::move(r));
      }
      if (records.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(records.size(), n);
    // The waiter thread reaps each opener: none may stay behind as a zombie.
    for (const Record& r : records) {
      while (!isGone(r.pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(isGone(r.pid)) << "opener " << r.pid << " not reaped; still running: " << isGoneOrRunning(r.pid);
    }
    return records;
  }

  void clearRecords() {
    std::filesystem::remove_all(records_);
    testutil::MakeDirs(records_);
  }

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
      err = openInBrowser("https://example.com/x");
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
  const Error err = openInBrowser("https://example.com/");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
}

TEST_F(BrowserTest, StartFailureIsWrapped) {
  const std::string broken = dir_.Sub("broken");
  testutil::MakeDirs(broken);
  testutil::WriteFile(broken + "/xdg-open", "not a program\n");
  ASSERT_EQ(chmod((broken + "/xdg-open").c_str(), 0755), 0);
  ScopedEnv path("PATH", broken);
  const Error err = openInBrowser("https://example.com/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "starting xdg-open: exec: \"" + broken + "/xdg-open\": Exec format error");
  EXPECT_EQ(err.Cause().Code(), ENOEXEC);
}

}  // namespace
}  // namespace vardel::cmd
