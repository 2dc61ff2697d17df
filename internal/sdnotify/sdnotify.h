// Tells systemd, when it runs the agent as a Type=notify service, that the
// agent has started and how its connection to the server stands.
// `systemctl --user status vardel-agent` shows the latter as "Status:".
//
// Each call sends one datagram to the socket that systemd names in
// NOTIFY_SOCKET (through libsystemd's sd_notify). Without NOTIFY_SOCKET,
// when the agent was started by hand or by the desktop's autostart entry,
// nothing is sent and every call returns at once. Nothing is sent unless a
// call asks: there is no timer and no thread.
//
// The status texts, with the server's URL as the user gave it, times in
// local time:
//   connecting to https://alerts.example.com
//   connected to https://alerts.example.com since 2026/12/15 04:02:00
//   waiting 4s to reconnect (next attempt at 04:02:44): server returned 401: unknown agent
//   waiting 2s to reconnect (next attempt at 04:02:42): the server closed the stream
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace vardel::sdnotify {

// Gives the times in the status texts; tests fix it.
using Clock = std::function<std::time_t()>;

class Reporter {
 public:
  // Reads NOTIFY_SOCKET now; an empty value counts as unset. `server` is
  // named in the texts and must not hold the token. The clock defaults to
  // the wall clock.
  explicit Reporter(std::string server, Clock clock = {});

  // Whether NOTIFY_SOCKET was set, so that the calls below send anything.
  bool Enabled() const noexcept { return enabled_; }

  // The calls below fail only when the message could not be sent; the agent
  // works on without systemd hearing from it, so callers may ignore the
  // error. They may be called from any thread of the agent's process.

  // READY=1, with the status "connecting to <server>": the notification
  // service answered and the agent listens for its signals. A start that
  // fails before this call shows as a failed start.
  Error Ready() const;
  // Before each attempt to open the event stream.
  Error Connecting() const;
  // Once the server has accepted the stream; "since" is now.
  Error Connected() const;
  // Before waiting `delay` to reconnect, after the stream failed with
  // `cause` or, for the empty error, the server closed it.
  Error Waiting(Duration delay, const Error& cause) const;

 private:
  // Sends `state` (empty, or "READY=1\n") followed by STATUS=`status`.
  Error send(const char* state, const std::string& status) const;

  std::string server_;
  Clock clock_;
  bool enabled_;
};

}  // namespace vardel::sdnotify
