// The process-wide logger.
//
// A line is "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...\n" in local time.
// Attributes that a logger carries for a whole operation (With) come first,
// then the line's own. A text value is written bare unless NeedsLogQuoting
// says otherwise, then in the %q form; an error is written as its message, a
// duration in its shortest form (1s, 1m30s, 250ms), a boolean as true/false.
// Each line is built in memory and handed to the sink whole; the default sink
// writes it to standard error with one write(2), so lines of different
// threads never mix. There is no level below INFO.
//
// Under systemd, standard error is often a stream to the journal, which files
// a line without a priority at the unit's default (info). When it is (systemd
// names the stream's device and inode in JOURNAL_STREAM), the default logger
// starts each line with the syslog priority of its level, "<3>" for ERROR,
// "<4>" for WARN, "<6>" for INFO; journald takes the priority from it and
// stores the line without it, so `journalctl -p warning` finds WARN and ERROR
// lines. Anywhere else a line starts with its date.
//
// The logger is hand-written: the line format is fixed byte for byte, and no
// logging library writes it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace vardel {

// One key=value pair of a log line. It refers to its key and text value
// without copying them: an Attr lives only as long as the logging call it is
// written in.
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Attr(std::string_view key, const char* value) : key_(key), value_(std::string_view(value)) {}
  Attr(std::string_view key, const std::string& value) : key_(key), value_(std::string_view(value)) {}
  Attr(std::string_view key, const Error& value) : key_(key), value_(value) {}
  Attr(std::string_view key, Duration value) : key_(key), value_(value) {}
  Attr(std::string_view key, std::int64_t value) : key_(key), value_(value) {}
  // Only a real bool; a pointer or integer must not turn into one.
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  Attr(std::string_view key, B value) : key_(key), value_(value) {}

  // Appends " key=value".
  void AppendTo(std::string& out) const;

 private:
  std::string_view key_;
  std::variant<std::string_view, Error, Duration, bool, std::int64_t> value_;
};

enum class Level { kInfo, kWarn, kError };

// Receives one complete line, LF included. It must not log itself: the line
// it gets is the calling thread's formatting buffer.
using LogSink = std::function<void(std::string_view line)>;
// Gives the time of a line; tests fix it.
using LogClock = std::function<std::time_t()>;

class Logger {
 public:
  // Writes to standard error with the wall clock, each line behind its
  // journal priority when standard error is the journal's stream. That is
  // decided here, once.
  Logger();
  // Hands plain lines to the sink.
  explicit Logger(LogSink sink, LogClock clock = {});

  // A logger that puts `attrs` in front of the attributes of each line.
  Logger With(std::initializer_list<Attr> attrs) const;

  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const;

  // The whole line, as the sink would receive it.
  std::string Format(std::time_t when, Level level, std::string_view message,
                     std::initializer_list<Attr> attrs) const;

 private:
  struct Shared {
    LogSink sink;
    LogClock clock;
    bool journal_priority = false;  // each line starts with "<N>"
  };
  Logger(LogSink sink, LogClock clock, bool journal_priority);
  void formatTo(std::string& line, std::time_t when, Level level, std::string_view message,
                std::initializer_list<Attr> attrs) const;

  std::shared_ptr<const Shared> shared_;
  std::string carried_;  // the formatted " key=value" text of the With attributes
};

// The process-wide logger (a cheap copy).
Logger DefaultLogger();
// Replaces the process-wide logger; for tests, before any thread logs.
void SetDefaultLogger(Logger logger);

// The shortest form of a duration: "0s", "1s", "1m30s", "2h0m0s", "1.5s",
// "250ms", "3µs", "-5s".
std::string FormatDuration(Duration d);

}  // namespace vardel
