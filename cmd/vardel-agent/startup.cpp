// Start-up, the reconnect loop, one stream connection, and the handler of
// the user's answers to notifications.
#include "cmd/vardel-agent/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/vardel-agent/browser.h"
#include "cmd/vardel-agent/reconnect.h"
#include "cmd/vardel-agent/signals.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/frame.h"
#include "internal/base/log.h"
#include "internal/base/reader.h"
#include "internal/notify/notify.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/wakeup/wakeup.h"

namespace vardel::cmd {

namespace {

using std::chrono::seconds;

constexpr Duration kFirstDelay = seconds(1);
constexpr Duration kMaxDelay = seconds(30);
constexpr Duration kEarlyGap = seconds(1);  // between two attempts brought forward
constexpr std::size_t kReaderBuffer = 4096;

// The frame's snooze length in whole seconds as a duration, saturated at
// the limits of the duration type rather than wrapped around.
Duration SnoozeFor(std::int64_t snooze_seconds) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (snooze_seconds > kLimit) return Duration::max();
  if (snooze_seconds < -kLimit) return Duration::min();
  return seconds(snooze_seconds);
}

// The notification of a frame.
notify::Notification notificationOf(const api::AgentFrame& f) {
  return notify::Notification{
      .EventID = f.EventID,
      .Severity = f.Severity,
      .Level = f.Level,
      .Title = f.Title,
      .Body = f.Body,
      .AckURL = f.AckURL,
      .SnoozeURL = f.SnoozeURL,
      .SnoozeFor = SnoozeFor(f.SnoozeSeconds),
      .URL = f.URL,
      .DeliveryID = f.DeliveryID,
  };
}

// Tells the server that the delivery's notification is on screen; `log`
// carries the delivery id.
void acknowledgeDelivery(const Context& ctx, const apiclient::Client& client, const Logger& log,
                         const std::string& delivery_id, const std::string& title, bool ackable) {
  if (Error err = client.Ack(ctx, delivery_id)) {
    log.Warn("acknowledging delivery", {{"error", err}});
    return;
  }
  log.Info("notification shown and acknowledged", {{"title", title}, {"ackable", ackable}});
}

// One connection to the event stream, from opening it to its end. Success
// means the server ended the stream cleanly.
Error stream(const Context& ctx, const apiclient::Client& client, notify::Notifier& notifier,
             const sdnotify::Reporter& status, EarlyReconnect& early) {
  const Logger log = DefaultLogger();
  Result<std::unique_ptr<apiclient::Body>> body = client.Stream(ctx);
  if (!body.ok()) return body.error();
  // The body is closed when `body` goes out of scope, on every way out.
  early.Connected((*body)->LocalAddress());
  log.Info("connected to notification stream");
  (void)status.Connected();
  BufReader reader(**body, kReaderBuffer);
  api::AgentFrame f;
  for (;;) {
    if (Error err = apiclient::ReadFrame(reader, f)) {
      if (err.Is(ErrorKind::kEndOfInput)) return {};
      return err;
    }
    if (f.Type == "acked") {
      Result<bool> closed = notifier.Dismiss(ctx, f.EventID);
      if (!closed.ok()) {
        log.Warn("dismissing notification", {{"event_id", f.EventID}, {"error", closed.error()}});
      } else if (*closed) {
        log.Info("notification dismissed, event acknowledged elsewhere", {{"event_id", f.EventID}});
      }
      continue;  // never acknowledged
    }
    const Logger delivery = log.With({{"delivery_id", f.DeliveryID}});
    Result<notify::Shown> shown = notifier.Show(ctx, notificationOf(f));
    if (!shown.ok()) {
      // Not shown, so not acknowledged; a Show cut short by the stop is no
      // failure to report.
      if (!ctx.Cancelled()) delivery.Error("rendering notification", {{"error", shown.error()}});
      continue;
    }
    if (shown->waiting) {
      // Shown, and acknowledged, once a notification service is there.
      delivery.Warn("notification waits for a notification service", {{"error", shown->waiting}});
      continue;
    }
    acknowledgeDelivery(ctx, client, delivery, f.DeliveryID, f.Title, !f.AckURL.empty());
  }
}

// The line for a stream or pause that a wake-up or a network change cut short.
const char* reconnecting(EarlyReconnect::Reason why) {
  return why == EarlyReconnect::Reason::kResumed ? "resumed from sleep, reconnecting"
                                                 : "network changed, reconnecting";
}

// The reconnect loop: returns only once ctx is cancelled. What systemd
// shows as the agent's status follows each step (status may send nothing,
// when no systemd listens).
void run(const Context& ctx, const apiclient::Client& client, notify::Notifier& notifier,
         const sdnotify::Reporter& status, EarlyReconnect& early) {
  using Clock = std::chrono::steady_clock;
  const Logger log = DefaultLogger();
  Duration delay = kFirstDelay;  // grows for the life of the loop, never reset
  // When the last attempt that an event brought forward began: a flapping
  // network gets at most one such attempt a second.
  std::optional<Clock::time_point> last_early;
  const auto early_attempt = [&](EarlyReconnect::Reason why) {
    log.Info(reconnecting(why));
    const Clock::time_point now = Clock::now();
    if (last_early && now < *last_early + kEarlyGap && ctx.WaitFor(*last_early + kEarlyGap - now)) return false;
    last_early = Clock::now();
    return true;
  };
  for (;;) {
    Error err = stream(early.Streaming(ctx), client, notifier, status, early);
    if (ctx.Cancelled()) break;  // a failure caused by the stop is not one to report
    if (const EarlyReconnect::Reason why = early.Take(); why != EarlyReconnect::Reason::kNone) {
      if (!early_attempt(why)) break;
      (void)status.Connecting();
      continue;  // at once: no pause, and the delay does not grow
    }
    if (err) {
      log.Warn("stream ended, reconnecting", {{"error", err}, {"retry_in", delay}});
    } else {
      log.Info("stream closed by server, reconnecting", {{"retry_in", delay}});
    }
    (void)status.Waiting(delay, err);
    (void)early.Pausing(ctx).WaitFor(delay);  // the pause, unless something cuts it short
    if (ctx.Cancelled()) break;
    if (const EarlyReconnect::Reason why = early.Take(); why != EarlyReconnect::Reason::kNone) {
      if (!early_attempt(why)) break;
    }
    (void)status.Connecting();
    delay = std::min(delay * 2, kMaxDelay);
  }
  log.Info("vardel-agent stopped");
}

// Acknowledges the deliveries whose notifications were shown after waiting
// for a service, until the queue of them ends.
void acknowledgeLate(const Context& ctx, const apiclient::Client& client, notify::Notifier& notifier) {
  while (std::optional<notify::Delivery> d = notifier.Deliveries().Pop()) {
    const Logger log = DefaultLogger().With({{"delivery_id", d->DeliveryID}});
    acknowledgeDelivery(ctx, client, log, d->DeliveryID, d->Title, d->Ackable);
  }
}

// Carries out the user's answers, one at a time, until the action queue is
// closed and empty or an answer fails because the agent is stopping.
void acknowledge(const Context& ctx, const apiclient::Client& client, notify::Notifier& notifier) {
  BoundedQueue<notify::Action>& actions = notifier.Actions();
  while (std::optional<notify::Action> action = actions.Pop()) {
    const Logger log = DefaultLogger().With({{"event_id", action->EventID}});
    if (action->Open) {
      if (Error err = openInBrowser(action->URL, action->ActivationToken)) {
        log.Warn("opening the event's link", {{"error", err}});
      } else {
        log.Info("event link opened from the desktop");
      }
      continue;
    }
    if (Error err = client.AnswerByURL(ctx, action->URL)) {
      if (ctx.Cancelled()) return;
      // The user may press again: before the line, so that a press made
      // after reading it counts.
      notifier.Unanswered(*action);
      log.Error("answering notification", {{"snooze", action->Snooze}, {"error", err}});
      continue;
    }
    log.Info(action->Snooze ? "event postponed from the desktop" : "event acknowledged from the desktop");
    if (Result<bool> closed = notifier.Dismiss(ctx, action->EventID); !closed.ok()) {
      log.Warn("dismissing notification", {{"error", closed.error()}});
    }
  }
}

// Where the notifications on screen are kept for a restart of the agent:
// in the runtime directory of the user's session, which lives exactly as
// long as the session bus and the notification service.
std::optional<std::string> savedFile() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir) + "/vardel-agent/notifications";
}

// Removes every trailing "/".
std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Error startUp(const Context& base, const std::string& server, const std::string& token,
              const std::string& app_name, const StartNotes& notes) {
  // The stop context comes first: a SIGINT or SIGTERM at any moment of the
  // start-up then ends the program in order, never by the signal itself.
  Result<std::unique_ptr<SignalStop>> signals = SignalStop::Start(base);
  if (!signals.ok()) return signals.error();
  const Context& stop = (*signals)->context();
  // Everything after the start-up also ends when the session bus is lost:
  // an agent that can show nothing must not look healthy. It exits with
  // status 1, and its service manager starts it again.
  auto [ctx, end] = Context::WithCancel(stop);
  std::atomic<bool> lost = false;

  const std::string base_url = TrimSlashes(server);
  const std::optional<std::string> saved = savedFile();
  Result<std::unique_ptr<notify::Notifier>> created = notify::Notifier::New(
      stop, app_name,
      {.saved_file = saved.value_or(""),
       .server = base_url,
       .lost = [&lost, end = end](const Error& err) {
         DefaultLogger().Error("lost the connection to the session bus", {{"error", err}});
         lost = true;
         end.Cancel();
       }});
  if (!created.ok()) {
    (*signals)->Stop();
    return created.error();
  }
  notify::Notifier& notifier = **created;
  // A service manager that waits for the agent learns now that it started:
  // the notification service answered and its signals are subscribed to.
  const sdnotify::Reporter status(server);
  (void)status.Ready();
  const apiclient::Client client(base_url, token);

  std::thread answers([&, ctx = ctx] { acknowledge(ctx, client, notifier); });
  std::thread late([&, ctx = ctx] { acknowledgeLate(ctx, client, notifier); });
  const Logger log = DefaultLogger();
  log.Info("vardel-agent starting", {{"server", server}});
  notes.Log(log);
  if (!saved) log.Info("XDG_RUNTIME_DIR is not set: notifications on screen are not kept for a restart");
  notifier.Restore();
  EarlyReconnect early;
  const std::unique_ptr<wakeup::Watcher> watcher =
      wakeup::Watcher::Start([&early](const wakeup::Event& e) { early.On(e); });
  run(ctx, client, notifier, status, early);

  notifier.Close();  // closes the action queue and the queue of deliveries
  // The run context is cancelled and both queues closed, so both threads
  // end at once, whatever they were doing; after that nothing uses the
  // client, which goes before the process exits.
  answers.join();
  late.join();
  (*signals)->Stop();
  if (lost) return Error::New("lost the connection to the session bus", ErrorKind::kReported);
  return {};
}

}  // namespace vardel::cmd
