/*
 * Checks the exact text of log lines: stamp, level, message and attributes. The fixture's tests
 * use a sink that collects lines and a clock that stands still, so whole lines can be compared.
 * The default logger offers neither, so its test points standard error at a file and replaces the
 * stamps before comparing. TZ, JOURNAL_STREAM and descriptor 2 belong to the whole process, so
 * these tests must not run at the same time in one process.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace vardel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs the tests in a fixed zone so the local time of the line is known.
class LogTest : public ::testing::Test {
 protected:
  // tzset makes the C library take up the new TZ at once.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::vector<std::string> lines;
  // The sink copies the view into a string, so the collected lines do not depend on the logger's
  // own storage.
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); },
                [] { return std::time_t{1765767138}; }};  // 2025-12-15 02:52:18 UTC
};

TEST_F(LogTest, LineFormat) {
  logger.Info("vardel-agent starting", {{"server", "http://example.test/"}});
  logger.Warn("stream ended, reconnecting",
              {{"error", Error::New("server returned 401: unknown agent")}, {"retry_in", seconds(2)}});
  // With no attributes the line ends right after the message, without a trailing space.
  logger.Error("rendering notification");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2025/12/15 02:52:18 INFO vardel-agent starting server=http://example.test/\n");
  EXPECT_EQ(lines[1],
            "2025/12/15 02:52:18 WARN stream ended, reconnecting "
            "error=\"server returned 401: unknown agent\" retry_in=2s\n");
  EXPECT_EQ(lines[2], "2025/12/15 02:52:18 ERROR rendering notification\n");
}

TEST_F(LogTest, CarriedAttributesComeFirst) {
  Logger delivery = logger.With({{"delivery_id", ""}});
  delivery.Info("notification shown and acknowledged", {{"title", "磁盘 满了"}, {"ackable", true}});
  // Made from the same base logger as delivery. Its line carries no delivery_id, which shows that
  // With returns a new logger and leaves the first one as it was.
  Logger event = logger.With({{"event_id", "e-1"}});
  event.Error("answering notification", {{"snooze", false}, {"error", Error::New("boom")}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2025/12/15 02:52:18 INFO notification shown and acknowledged delivery_id=\"\" "
            "title=\"磁盘 满了\" ackable=true\n");
  EXPECT_EQ(lines[1], "2025/12/15 02:52:18 ERROR answering notification event_id=e-1 snooze=false error=boom\n");
}

TEST_F(LogTest, ValueQuoting) {
  struct Case {
    std::string value;
    std::string written;
  };
  // The second column is the text as written, in raw strings, so a tab is expected as a backslash
  // and a t. A backslash alone does not call for quotes, hence the bare path in the last row. The
  // U+3000 literal is split before the b, because b is a hex digit and would otherwise be read as
  // part of the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {R"(q"q)", R"("q\"q")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\xff", R"("\xff")"},
      {"磁盘", "磁盘"},
      {"a\xe3\x80\x80" "b", R"("a\u3000b")"},
      {R"(C:\path)", R"(C:\path)"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so lines[0] is the line just logged.
    lines.clear();
    logger.Info("m", {{"v", c.value}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2025/12/15 02:52:18 INFO m v=" + c.written + "\n") << c.written;
  }
}

TEST_F(LogTest, UsesLocalTime) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // One second later than the fixture's clock and eight hours ahead of UTC: 02:52:19 becomes
  // 10:52:19 on the same day.
  Logger later([this](std::string_view line) { lines.emplace_back(line); },
               [] { return std::time_t{1765767139}; });
  later.Info("x");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // ASSERT_EQ leaves the test when it fails, so the zone is set back before it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2025/12/15 10:52:19 INFO x\n");
}

// Points standard error at a file while it lives, as systemd points it at a
// stream to the journal.
class StderrToFile {
 public:
  // The duplicate of the old standard error is the way back for the destructor. O_TRUNC empties
  // the file on each use, so a case reads only its own lines. dup2 does not carry O_CLOEXEC over
  // to descriptor 2.
  explicit StderrToFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), saved_(::dup(STDERR_FILENO)) {
    if (ok()) ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    // The two descriptors are handled separately, so if only one of open and dup succeeded, that
    // one is still closed.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would restore standard error and close the same descriptors a second time.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  bool ok() const { return fd_ >= 0 && saved_ >= 0; }

 private:
  int fd_;
  int saved_;
};

// The default logger writes to standard error. Each line starts with the
// journal priority of its level only when JOURNAL_STREAM names standard
// error's own device and inode; otherwise the lines are the plain ones.
TEST(DefaultSink, JournalPriorityOnlyWhenStandardErrorIsTheNamedStream) {
  const char* saved_env = std::getenv("JOURNAL_STREAM");
  // Copied at once, as the setenv calls below may invalidate the pointer from getenv. The optional
  // keeps an unset variable distinct from an empty one.
  const std::optional<std::string> saved = saved_env ? std::optional<std::string>(saved_env) : std::nullopt;
  testutil::TempDir dir;
  const std::string path = dir.Sub("stderr");
  testutil::WriteFile(path, "");  // truncated, never replaced: its inode stays
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const std::string named = dev + ":" + ino;

  const std::string plain = "STAMP INFO starting server=http://s/\n"
                            "STAMP WARN stream ended event_id=e-1 retry_in=2s\n"
                            "STAMP ERROR rendering notification error=boom\n";
  // The digits are syslog severities: 6 for information, 4 for a warning, 3 for an error.
  const std::string journal = "<6>STAMP INFO starting server=http://s/\n"
                              "<4>STAMP WARN stream ended event_id=e-1 retry_in=2s\n"
                              "<3>STAMP ERROR rendering notification error=boom\n";
  // Only the first row names the file exactly. The others are unset, empty, off by one in the
  // inode or the device, followed by an extra field, led by a space or a plus sign that a lenient
  // number parser would accept, or lacking the device.
  const struct {
    std::optional<std::string> journal_stream;
    bool prefixed;
  } cases[] = {
      {named, true},
      {std::nullopt, false},
      {"", false},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {named + ":0", false},
      {" " + named, false},
      {"+" + named, false},
      {ino, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal_stream.value_or("(unset)"));
    c.journal_stream ? ::setenv("JOURNAL_STREAM", c.journal_stream->c_str(), 1) : ::unsetenv("JOURNAL_STREAM");
    {
      StderrToFile redirected(path);
      ASSERT_TRUE(redirected.ok());
      // Built anew in each case, after the variable and standard error are in place, so that it
      // meets this case's setup. The block ends before the file is read, which puts the real
      // standard error back first.
      const Logger log;
      log.Info("starting", {{"server", "http://s/"}});
      log.With({{"event_id", "e-1"}}).Warn("stream ended", {{"retry_in", seconds(2)}});
      log.Error("rendering notification", {{"error", Error::New("boom")}});
    }
    // This logger uses the real clock, so each stamp is replaced by a fixed word.
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
    EXPECT_EQ(std::regex_replace(testutil::ReadFile(path), stamp, "STAMP"), c.prefixed ? journal : plain);
  }
  saved ? ::setenv("JOURNAL_STREAM", saved->c_str(), 1) : ::unsetenv("JOURNAL_STREAM");
}

TEST(FormatDuration, ShortestForm) {
  struct Case {
    Duration d;
    const char* text;
  };
  // From one second up, units are hours, minutes and seconds: leading zero units are dropped,
  // later ones kept, as in 5m0s and 1h0m1s. Below a second one smaller unit is used, with a
  // fraction if needed. INT64_MIN has no positive counterpart in 64 bits, so plainly negating it
  // would overflow.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {seconds(1), "1s"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {microseconds(3), "3\xc2\xb5s"},
      {nanoseconds(12), "12ns"},
      {nanoseconds(1200), "1.2\xc2\xb5s"},
      {seconds(-5), "-5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace vardel
