// Start-up, the reconnect loop, one stream connection, and the handler of
// the user's answers to notifications.
#include "cmd/vardel-agent/startup.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "cmd/vardel-agent/browser.h"
#include "cmd/vardel-agent/signals.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/frame.h"
#include "internal/base/log.h"
#include "internal/base/reader.h"
#include "internal/notify/notify.h"
#include "internal/sdnotify/sdnotify.h"

namespace vardel::cmd {

namespace {

using std::chrono::seconds;

constexpr Duration kFirstDelay = seconds(1);
constexpr Duration kMaxDelay = seconds(30);
constexpr std::size_t kReaderBuffer = 4096;

// The frame's snooze length in whole seconds as a duration, saturated at
// the limits of the duration type rather than wrapped around.
Duration SnoozeFor(std::int64_t snooze_seconds) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (snooze_seconds > kLimit) return Duration::max();
  if (snooze_seconds < -kLimit) return Duration::min();
  return seconds(snooze_seconds);
}

// The frame's texts change places with the notification's: the frame's
// new values go to the notification, and the notification's old buffers go
// back to the frame for the next frame to be decoded into. A steady stream
// is then read without allocating for each frame.
void SwapInto(api::AgentFrame& f, notify::Notification& n) {
  n.EventID.swap(f.EventID);
  n.Severity.swap(f.Severity);
  n.Level.swap(f.Level);
  n.Title.swap(f.Title);
  n.Body.swap(f.Body);
  n.AckURL.swap(f.AckURL);
  n.SnoozeURL.swap(f.SnoozeURL);
  n.SnoozeFor = SnoozeFor(f.SnoozeSeconds);
  n.URL.swap(f.URL);
}

// Waits for the delay; false when the stop context was cancelled first.
bool sleep(const Context& ctx, Duration delay) { return !ctx.WaitFor(delay); }

// One connection to the event stream, from opening it to its end. Success
// means the server ended the stream cleanly.
Error stream(const Context& ctx, const apiclient::Client& client, notify::Notifier& notifier,
             const sdnotify::Reporter& status) {
  const Logger log = DefaultLogger();
  Result<std::unique_ptr<apiclient::Body>> body = client.Stream(ctx);
  if (!body.ok()) return body.error();
  // The body is closed when `body` goes out of scope, on every way out.
  log.Info("connected to notification stream");
  (void)status.Connected();
  BufReader reader(**body, kReaderBuffer);
  api::AgentFrame f;
  notify::Notification n;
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
    SwapInto(f, n);
    if (Error err = notifier.Show(ctx, n)) {
      delivery.Error("rendering notification", {{"error", err}});
      continue;  // not shown, so not acknowledged
    }
    if (Error err = client.Ack(ctx, f.DeliveryID)) {
      delivery.Warn("acknowledging delivery", {{"error", err}});
      continue;
    }
    delivery.Info("notification shown and acknowledged", {{"title", n.Title}, {"ackable", !n.AckURL.empty()}});
  }
}

// The reconnect loop: returns only once the stop context is cancelled.
// What systemd shows as the agent's status follows each step (status may
// send nothing, when no systemd listens).
void run(const Context& ctx, const apiclient::Client& client, notify::Notifier& notifier,
         const std::string& server, const sdnotify::Reporter& status, const StartNotes& notes) {
  const Logger log = DefaultLogger();
  log.Info("vardel-agent starting", {{"server", server}});
  notes.Log(log);
  Duration delay = kFirstDelay;  // grows for the life of the loop, never reset
  for (;;) {
    Error err = stream(ctx, client, notifier, status);
    if (ctx.Cancelled()) break;  // a failure caused by the stop is not one to report
    if (err) {
      log.Warn("stream ended, reconnecting", {{"error", err}, {"retry_in", delay}});
    } else {
      log.Info("stream closed by server, reconnecting", {{"retry_in", delay}});
    }
    (void)status.Waiting(delay, err);
    if (!sleep(ctx, delay)) break;
    (void)status.Connecting();
    delay = std::min(delay * 2, kMaxDelay);
  }
  log.Info("vardel-agent stopped");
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
      log.Error("answering notification", {{"snooze", action->Snooze}, {"error", err}});
      continue;
    }
    log.Info(action->Snooze ? "event postponed from the desktop" : "event acknowledged from the desktop");
    if (Result<bool> closed = notifier.Dismiss(ctx, action->EventID); !closed.ok()) {
      log.Warn("dismissing notification", {{"error", closed.error()}});
    }
  }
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
  const Context& ctx = (*signals)->context();

  Result<std::unique_ptr<notify::Notifier>> created = notify::Notifier::New(ctx, app_name);
  if (!created.ok()) {
    (*signals)->Stop();
    return created.error();
  }
  notify::Notifier& notifier = **created;
  // A service manager that waits for the agent learns now that it started:
  // the notification service answered and its signals are subscribed to.
  const sdnotify::Reporter status(server);
  (void)status.Ready();
  const apiclient::Client client(TrimSlashes(server), token);

  std::thread answers([&] { acknowledge(ctx, client, notifier); });
  run(ctx, client, notifier, server, status, notes);

  (void)notifier.Close();  // ends the watcher, which closes the action queue
  // The stop context is cancelled and the action queue closed, so the
  // handler ends at once, whatever it was doing; after that nothing uses
  // the client, which goes before the process exits.
  answers.join();
  (*signals)->Stop();
  return {};
}

}  // namespace vardel::cmd
