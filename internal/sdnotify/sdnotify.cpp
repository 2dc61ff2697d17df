#include "internal/sdnotify/sdnotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace vardel::sdnotify {

namespace {

constexpr std::size_t kMaxStatus = 1024;

// The status as systemd can take it: one line of valid UTF-8, about 1 KiB
// at most. systemd splits a message into its fields at line breaks and
// drops a status that is not valid UTF-8, and part of the text comes from
// the server (its error messages), so a line break there must not start a
// field of its own. Control characters and the Unicode line and paragraph
// separators become blanks, bytes that are not UTF-8 become U+FFFD, and a
// longer text ends with "…" after the last whole character that fits.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxStatus) + 3);
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune r = DecodeRune(text, pos);
    const std::size_t before = out.size();
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune < 0xA0) || r.rune == 0x2028 || r.rune == 0x2029) {
      out.push_back(' ');
    } else if (r.rune == kRuneError) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(pos, r.width));
    }
    if (out.size() > kMaxStatus) {
      out.resize(before);
      out.append("…");
      break;
    }
    pos += r.width;
  }
  return out;
}

// `t` in local time in the given strftime format.
std::string localTime(std::time_t t, const char* format) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "?";
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace

Reporter::Reporter(std::string server, Clock clock)
    : server_(std::move(server)), clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
}

Error Reporter::Ready() const { return send("READY=1\n", "connecting to " + server_); }

Error Reporter::Connecting() const { return send("", "connecting to " + server_); }

Error Reporter::Connected() const {
  if (!enabled_) return {};
  return send("", "connected to " + server_ + " since " + localTime(clock_(), "%Y/%m/%d %H:%M:%S"));
}

Error Reporter::Waiting(Duration delay, const Error& cause) const {
  if (!enabled_) return {};
  const std::time_t next = clock_() + std::chrono::ceil<std::chrono::seconds>(delay).count();
  std::string status = "waiting " + FormatDuration(delay) + " to reconnect (next attempt at " +
                       localTime(next, "%H:%M:%S") + "): ";
  status.append(cause ? cause.Message() : std::string("the server closed the stream"));
  return send("", status);
}

Error Reporter::send(const char* state, const std::string& status) const {
  if (!enabled_) return {};
  std::string message = state;
  message.append("STATUS=").append(oneLine(status));
  // sd_notify looks NOTIFY_SOCKET up again, opens a socket of its own for
  // this one message and closes it: nothing stays open between calls.
  if (int r = sd_notify(0, message.c_str()); r < 0) {
    return Error::FromErrno("telling systemd the agent's state", -r);
  }
  return {};
}

}  // namespace vardel::sdnotify
