#include "internal/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "internal/base/text.h"

namespace vardel {

namespace {

void AppendValue(std::string& out, std::string_view text) {
  if (NeedsLogQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

// Writes the line with one write(2). A pipe or terminal takes a line of this
// size whole; should the kernel still take only part of it, the rest follows
// so that nothing is lost.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What marks a line of each level: the level word, and the syslog priority
// ("<N>", N as in syslog(3)) that journald reads from the front of a line.
// This is the one place that knows the levels; the compiler names a level
// that is missing here.
struct LevelMarks {
  std::string_view word;
  std::string_view priority;
};

LevelMarks MarksOf(Level level) {
  switch (level) {
    case Level::kInfo: return {"INFO ", "<6>"};    // LOG_INFO
    case Level::kWarn: return {"WARN ", "<4>"};    // LOG_WARNING
    case Level::kError: return {"ERROR ", "<3>"};  // LOG_ERR
  }
  return {};
}

// A decimal number that is the whole text.
bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Whether standard error is the journal's stream. systemd sets JOURNAL_STREAM
// to that stream's device and inode, "DEV:INO" in decimal; the variable alone
// proves nothing, since it is inherited by whatever a service starts with its
// standard error pointed elsewhere.
bool StderrIsJournal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view named(env);
  const std::size_t colon = named.find(':');
  std::uint64_t dev = 0, ino = 0;
  if (colon == std::string_view::npos || !ParseDecimal(named.substr(0, colon), dev) ||
      !ParseDecimal(named.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino;
}

// Writes the digits of v so that they end at out[end]; returns the new start.
std::size_t PutInt(char* buf, std::size_t end, std::uint64_t v) {
  if (v == 0) {
    buf[--end] = '0';
    return end;
  }
  while (v > 0) {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

// Writes the fraction v / 10^prec as ".ddd" without trailing zeros (nothing
// when it is zero), ending at buf[end]; v becomes the integer part.
std::size_t PutFrac(char* buf, std::size_t end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) buf[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--end] = '.';
  return end;
}

// Never destroyed, so that what logs while static objects are destroyed at
// exit still finds it.
std::shared_ptr<Logger>& default_logger = *new std::shared_ptr<Logger>;

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  std::size_t w = sizeof buf;
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutFrac(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = PutFrac(buf, w, u, 9);
    w = PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void Attr::AppendTo(std::string& out) const {
  out.push_back(' ');
  out.append(key_);
  out.push_back('=');
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          AppendValue(out, v);
        } else if constexpr (std::is_same_v<V, vardel::Error>) {
          AppendValue(out, v.Message());
        } else if constexpr (std::is_same_v<V, Duration>) {
          out.append(FormatDuration(v));
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else {
          out.append(std::to_string(v));
        }
      },
      value_);
}

Logger::Logger() : Logger(WriteStderr, {}, StderrIsJournal()) {}

Logger::Logger(LogSink sink, LogClock clock) : Logger(std::move(sink), std::move(clock), false) {}

Logger::Logger(LogSink sink, LogClock clock, bool journal_priority) {
  auto shared = std::make_shared<Shared>();
  shared->sink = std::move(sink);
  shared->clock = clock ? std::move(clock) : LogClock([] { return std::time(nullptr); });
  shared->journal_priority = journal_priority;
  shared_ = std::move(shared);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger derived = *this;
  for (const Attr& a : attrs) a.AppendTo(derived.carried_);
  return derived;
}

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time. The text of the last second is kept
// per thread: lines come in bursts, and converting to local time is the
// costly part of a line.
void AppendStamp(std::string& out, std::time_t when) {
  struct Cache {
    std::time_t when = -1;
    char text[19];  // "YYYY/MM/DD HH:MM:SS"
  };
  thread_local Cache cache;
  if (cache.when != when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    const auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10 % 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    const int year = tm.tm_year + 1900;
    two(cache.text, year / 100);
    two(cache.text + 2, year % 100);
    cache.text[4] = '/';
    two(cache.text + 5, tm.tm_mon + 1);
    cache.text[7] = '/';
    two(cache.text + 8, tm.tm_mday);
    cache.text[10] = ' ';
    two(cache.text + 11, tm.tm_hour);
    cache.text[13] = ':';
    two(cache.text + 14, tm.tm_min);
    cache.text[16] = ':';
    two(cache.text + 17, tm.tm_sec);
    cache.when = when;
  }
  out.append(cache.text, sizeof cache.text).push_back(' ');
}

}  // namespace

std::string Logger::Format(std::time_t when, Level level, std::string_view message,
                           std::initializer_list<Attr> attrs) const {
  std::string line;
  formatTo(line, when, level, message, attrs);
  return line;
}

void Logger::formatTo(std::string& line, std::time_t when, Level level, std::string_view message,
                      std::initializer_list<Attr> attrs) const {
  line.reserve(128 + message.size() + carried_.size());
  const LevelMarks marks = MarksOf(level);
  if (shared_->journal_priority) line.append(marks.priority);
  AppendStamp(line, when);
  line.append(marks.word);
  line.append(message);
  line.append(carried_);
  for (const Attr& a : attrs) a.AppendTo(line);
  line.push_back('\n');
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  // Each thread formats into one buffer it keeps: a line per frame would
  // otherwise be an allocation of a different size each time, and freed
  // chunks of many sizes linger in the allocator's per-thread caches. An
  // unusually long line does not keep its buffer.
  constexpr std::size_t kKeep = 4096;
  thread_local std::string line;
  line.clear();
  formatTo(line, shared_->clock(), level, message, attrs);
  shared_->sink(line);
  if (line.capacity() > kKeep) std::string().swap(line);
}

void Logger::Info(std::string_view message, std::initializer_list<Attr> attrs) const {
  Log(Level::kInfo, message, attrs);
}
void Logger::Warn(std::string_view message, std::initializer_list<Attr> attrs) const {
  Log(Level::kWarn, message, attrs);
}
void Logger::Error(std::string_view message, std::initializer_list<Attr> attrs) const {
  Log(Level::kError, message, attrs);
}

Logger DefaultLogger() {
  if (!default_logger) default_logger = std::make_shared<Logger>();
  return *default_logger;
}

void SetDefaultLogger(Logger logger) {
  default_logger = std::make_shared<Logger>(std::move(logger));
}

}  // namespace vardel
