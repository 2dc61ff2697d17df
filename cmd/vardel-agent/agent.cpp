#include "cmd/vardel-agent/agent.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "internal/notify/saved.h"

namespace vardel::cmd {

namespace {

using std::chrono::seconds;

constexpr Duration kFirstDelay = seconds(1);
constexpr Duration kMaxDelay = seconds(30);
constexpr Duration kEarlyGap = seconds(1);  // between two attempts brought forward
constexpr std::size_t kWaitingPresses = 16;
constexpr Duration kStreamHeaders = seconds(30);  // the stream's response headers come within this

// The frame's snooze length in whole seconds as a duration, saturated at
// the limits of the duration type rather than wrapped around.
Duration SnoozeFor(std::int64_t snooze_seconds) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (snooze_seconds > kLimit) return Duration::max();
  if (snooze_seconds < -kLimit) return Duration::min();
  return seconds(snooze_seconds);
}

// The notification of a frame; the frame's texts are moved, not copied.
notify::Notification notificationOf(api::AgentFrame& f) {
  return notify::Notification{
      .EventID = f.EventID,
      .Severity = std::move(f.Severity),
      .Level = std::move(f.Level),
      .Title = f.Title,
      .Body = std::move(f.Body),
      .AckURL = f.AckURL,
      .SnoozeURL = std::move(f.SnoozeURL),
      .SnoozeFor = SnoozeFor(f.SnoozeSeconds),
      .URL = std::move(f.URL),
      .DeliveryID = f.DeliveryID,
  };
}

constexpr std::string_view kNotAnswered = "button press not answered: the agent is stopping";

// A call that failed because the session bus is gone: the agent stops
// because of that, and says so once (stop), not once per call.
template <class T>
bool lostBus(const Result<T>& r) {
  return !r.ok() && r.error().Is(ErrorKind::kConnectionClosed);
}

// The line for a stream or pause that a wake-up or a network change cut short.
const char* reconnecting(Reason why) {
  return why == Reason::kResumed ? "resumed from sleep, reconnecting" : "network changed, reconnecting";
}

// Where the notifications on screen are kept for a restart of the agent:
// in the runtime directory of the user's session, which lives exactly as
// long as the session bus and the notification service, in a file of the
// server's own (two agents of two servers may share a session).
std::string savedFile(const std::string& server) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/vardel-agent/" + notify::SavedFileName(server);
}

// Removes every trailing "/".
std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Agent::Agent(loop::Loop& loop, Settings settings)
    : loop_(loop),
      settings_(std::move(settings)),
      baseURL_(TrimSlashes(settings_.server)),
      log_(DefaultLogger()),
      status_(settings_.server),
      browser_(loop),
      delay_(kFirstDelay),
      pause_(loop, [this] { pauseEnded(); }),
      early_(loop, [this] { earlyAttempt(); }),
      offline_(loop, [this] { sayOffline(); }) {}

Agent::~Agent() = default;

Error Agent::Run() {
  // The signals first: a SIGINT or SIGTERM at any moment of the start-up
  // then ends the program in order, never by the signal itself.
  sd_event_source* s = nullptr;
  if (const int r = sd_event_add_signal(loop_.get(), &s, SIGINT, &Agent::onSignal, this); r < 0) {
    return loop::SdError("watching SIGINT and SIGTERM", r);
  }
  sigint_.reset(s);
  if (const int r = sd_event_add_signal(loop_.get(), &s, SIGTERM, &Agent::onSignal, this); r < 0) {
    return loop::SdError("watching SIGINT and SIGTERM", r);
  }
  sigterm_.reset(s);

  const std::string saved = savedFile(baseURL_);
  Result<std::unique_ptr<notify::Notifier>> notifier = notify::Notifier::New(
      loop_, settings_.app_name, {.saved_file = saved, .server = baseURL_},
      {.action = [this](const notify::Action& a) { return onAction(a); },
       .delivery = [this](const notify::Delivery& d) { onDelivery(d); },
       .lost = [this](const Error& err) { stop(err); }});
  if (!notifier.ok()) return notifier.error();
  notifier_ = std::move(*notifier);
  notifier_->Start([this](const Error& err) { started(err); });

  // SIGINT and SIGTERM stay blocked until the process exits: those that
  // come during the stop are part of it, and must not end the process.
  Result<int> ran = loop_.Run();
  if (!ran.ok()) return ran.error();
  if (startError_) return startError_;
  if (lost_) return Error::New("lost the connection to the session bus", ErrorKind::kReported);
  return {};
}

void Agent::setStage(Stage stage) { stage_ = stage; }

// The notification service answered and its signals are subscribed to, or
// the start failed: then nothing has been logged, and the program ends with
// the error alone.
void Agent::started(const Error& err) {
  if (err) {
    startError_ = err;
    setStage(Stage::kStopping);
    notifier_->Close([this] { loop_.Exit(1); });
    return;
  }
  // A service manager that waits for the agent learns now that it started.
  (void)status_.Ready();
  // A server that takes the stream request and never answers it is given
  // up like one that cannot be reached.
  apiclient::Options options;
  options.stream_header_timeout = kStreamHeaders;
  client_ = std::make_unique<apiclient::Client>(loop_, baseURL_, settings_.token, options);
  log_.Info("vardel-agent starting", {{"server", settings_.server}});
  settings_.notes.Log(log_);
  if (savedFile(baseURL_).empty()) {
    log_.Info("XDG_RUNTIME_DIR is not set: notifications on screen are not kept for a restart");
  }
  notifier_->Restore();
  watcher_ = wakeup::Watcher::Start(loop_, [this](const wakeup::Event& e) { onWake(e); });
  offline({});
  connect();
}

// ---- the connection to the server ----

void Agent::connect() {
  setStage(Stage::kConnecting);
  local_.clear();
  const std::uint64_t id = ++streams_;
  stream_ = client_->OpenStream({
      .opened = [this] { opened(); },
      .frame = [this](api::AgentFrame& f) { frame(f); },
      .ended = [this, id](const Error& err) {
        if (id == streams_) streamEnded(err);
      },
  });
}

void Agent::opened() {
  setStage(Stage::kStreaming);
  local_ = stream_->LocalAddress();
  log_.Info("connected to notification stream");
  (void)status_.Connected();
  // Alerts can arrive again: the notice that said they could not goes.
  offline_.Stop();
  lastError_ = {};
  closeNotice();
}

// One frame: an "acked" frame closes its event's notification and is never
// acknowledged; any other is shown, then acknowledged. The stream waits
// meanwhile.
void Agent::frame(api::AgentFrame& f) {
  stream_->Pause();
  const std::uint64_t id = streams_;
  if (f.Type == "acked") {
    frame_.emplace(log_);
    notifier_->Dismiss(f.EventID, [this, id, event = f.EventID](const Result<bool>& closed) {
      if (id != streams_ || stage_ == Stage::kStopping || lostBus(closed)) return;
      if (!closed.ok()) {
        log_.Warn("dismissing notification", {{"event_id", event}, {"error", closed.error()}});
      } else if (*closed) {
        log_.Info("notification dismissed, event acknowledged elsewhere", {{"event_id", event}});
      }
      frameDone();
    });
    return;
  }
  frame_.emplace(log_.With({{"delivery_id", f.DeliveryID}}));
  frame_->delivery_id = f.DeliveryID;
  frame_->title = f.Title;
  frame_->ackable = !f.AckURL.empty();
  notifier_->Show(notificationOf(f), [this, id](const Result<notify::Shown>& shown) {
    // The stream was cut short meanwhile, or the agent stops.
    if (id != streams_ || stage_ == Stage::kStopping || lostBus(shown)) return;
    if (!shown.ok()) {
      frame_->log.Error("rendering notification", {{"error", shown.error()}});
      return frameDone();  // not shown, so not acknowledged
    }
    if (shown->waiting) {
      // Shown, and acknowledged, once a notification service is there.
      frame_->log.Warn("notification waits for a notification service", {{"error", shown->waiting}});
      return frameDone();
    }
    frame_->ack = client_->Ack(frame_->delivery_id, [this](const Error& err) {
      if (err) {
        frame_->log.Warn("acknowledging delivery", {{"error", err}});
      } else {
        frame_->log.Info("notification shown and acknowledged", {{"title", frame_->title}, {"ackable", frame_->ackable}});
      }
      frameDone();
    });
  });
}

void Agent::frameDone() {
  frame_.reset();
  stream_->Resume();
}

// The stream ended by itself: the server closed it, or it failed.
void Agent::streamEnded(const Error& err) {
  if (stage_ == Stage::kStreaming) offline(err);
  endStream();
  lastError_ = err;
  if (TokenRefused(err)) {
    showNotice(RefusedNotice(ServerHost(baseURL_), err, settings_.token_from));
  } else if (notice_ && !offline_.Armed()) {
    // The notice tells the latest failure; with the warning switched off,
    // only a refused token is told.
    if (settings_.offline_warning > Duration::zero()) {
      sayOffline();
    } else {
      closeNotice();
    }
  }
  if (err) {
    log_.Warn("stream ended, reconnecting", {{"error", err}, {"retry_in", delay_}});
  } else {
    log_.Info("stream closed by server, reconnecting", {{"retry_in", delay_}});
  }
  (void)status_.Waiting(delay_, err);
  setStage(Stage::kWaiting);
  if (Error armed = pause_.After(delay_)) pauseEnded();  // no timer: no pause
}

// Drops the stream and the frame under way: its notification's reply, when
// it comes, finds another stream, and its acknowledgement is cancelled.
void Agent::endStream() {
  frame_.reset();
  stream_.reset();
  ++streams_;
}

void Agent::pauseEnded() {
  delay_ = std::min(delay_ * 2, kMaxDelay);
  (void)status_.Connecting();
  connect();
}

// A wake-up or a network change: the stream or pause under way may have
// to end now (reconnect.h has the rules), and the next attempt then comes
// at once, or one second after the last attempt brought forward.
void Agent::onWake(const wakeup::Event& e) {
  if (early_.Armed()) return;  // an attempt is already brought forward
  Phase phase;
  switch (stage_) {
    case Stage::kConnecting: phase = Phase::kConnecting; break;
    case Stage::kStreaming: phase = Phase::kStreaming; break;
    case Stage::kWaiting: phase = Phase::kPausing; break;
    default: return;
  }
  const Reason why = CutShort(phase, e, local_);
  if (why == Reason::kNone) return;
  log_.Info(reconnecting(why));
  if (phase == Phase::kPausing) {
    pause_.Stop();
    delay_ = std::min(delay_ * 2, kMaxDelay);  // a pause that ended, if early
  } else {
    if (phase == Phase::kStreaming) offline({});
    endStream();
  }
  const loop::Clock::time_point now = loop::Clock::now();
  if (lastEarly_ && now < *lastEarly_ + kEarlyGap) {
    setStage(Stage::kWaiting);
    if (Error err = early_.At(*lastEarly_ + kEarlyGap); !err) return;
  }
  earlyAttempt();
}

void Agent::earlyAttempt() {
  lastEarly_ = loop::Clock::now();
  (void)status_.Connecting();
  connect();
}

// ---- the notice on the desktop ----

// The stream is not open from now on: after Settings::offline_warning
// without one, the person at the desktop is told.
void Agent::offline(const Error& why) {
  offlineSince_ = std::time(nullptr);
  lastError_ = why;
  if (settings_.offline_warning > Duration::zero()) (void)offline_.After(settings_.offline_warning);
}

// No stream for Settings::offline_warning: alerts cannot arrive. A notice
// of a refused token stays while the server keeps refusing it.
void Agent::sayOffline() {
  if (stage_ == Stage::kStreaming || stage_ == Stage::kStopping || TokenRefused(lastError_)) return;
  showNotice(OfflineNotice(ServerHost(baseURL_), offlineSince_, std::time(nullptr), lastError_));
}

// One notice at a time, replaced in place, and only when what it says changes.
void Agent::showNotice(const NoticeText& text) {
  if (notice_ == text) return;
  notice_ = text;
  notifier_->ShowNotice({.Title = text.title, .Body = text.body});
}

// Also when this run showed none: the notice its last run left, if the
// Notifier took one over, goes too (with none up, nothing is sent).
void Agent::closeNotice() {
  notifier_->CloseNotice();
  notice_.reset();
}

// ---- the stop ----

int Agent::onSignal(sd_event_source*, const signalfd_siginfo*, void* self) {
  static_cast<Agent*>(self)->stop({});
  return 0;
}

// SIGINT or SIGTERM (lost empty), or the session bus was lost. What is under
// way with the server is cancelled; the notification service gets a moment
// for the replies of calls already sent, so that what it put on screen is
// known to the kept file; then the loop ends.
void Agent::stop(const Error& lost) {
  if (stage_ == Stage::kStopping) return;  // later signals have no effect
  if (stage_ == Stage::kStarting) {
    notifier_->CancelStart();  // Start's callback ends the run with its error
    return;
  }
  if (lost) {
    lost_ = lost;
    log_.Error("lost the connection to the session bus", {{"error", lost}});
  }
  setStage(Stage::kStopping);
  endStream();
  pause_.Stop();
  early_.Stop();
  watcher_.reset();
  offline_.Stop();
  closeNotice();  // it says the agent keeps trying, which is no longer so
  // The user's answers that are cut short, or were never begun, are said:
  // the alert stays on the server, to be answered after the restart.
  if (answer_) {
    log_.Warn("answering notification cut short: the agent is stopping",
              {{"event_id", answering_->EventID}, {"snooze", answering_->Snooze}});
    answer_.reset();
  }
  for (const notify::Action& waiting : presses_) log_.Warn(kNotAnswered, {{"event_id", waiting.EventID}});
  presses_.clear();
  lateAck_.reset();
  log_.Info("vardel-agent stopped");
  notifier_->Close([this] { loop_.Exit(0); });
}

// ---- the user's answers ----

// A press: carried out now, or after those before it; at most 16 wait.
bool Agent::onAction(const notify::Action& action) {
  if (stage_ == Stage::kStopping) {
    log_.Warn(kNotAnswered, {{"event_id", action.EventID}});
    return true;
  }
  if (!answering_) {
    answering_ = action;
    nextAnswer();
    return true;
  }
  if (presses_.size() >= kWaitingPresses) return false;
  presses_.push_back(action);
  return true;
}

// Carries out the press in answering_.
void Agent::nextAnswer() {
  const notify::Action& a = *answering_;
  const Logger log = log_.With({{"event_id", a.EventID}});
  if (a.Open) {
    if (Error err = browser_.Open(a.URL, a.ActivationToken)) {
      log.Warn("opening the event's link", {{"error", err}});
    } else {
      log.Info("event link opened from the desktop");
    }
    return answerDone();
  }
  answer_ = client_->AnswerByURL(a.URL, [this, log](const Error& err) {
    answer_.reset();
    const notify::Action& answered = *answering_;
    if (err) {
      // The user may press again: before the line, so that a press made
      // after reading it counts.
      notifier_->Unanswered(answered);
      log.Error("answering notification", {{"snooze", answered.Snooze}, {"error", err}});
      return answerDone();
    }
    log.Info(answered.Snooze ? "event postponed from the desktop" : "event acknowledged from the desktop");
    notifier_->Dismiss(answered.EventID, [this, log](const Result<bool>& closed) {
      if (stage_ == Stage::kStopping || lostBus(closed)) return;
      if (!closed.ok()) log.Warn("dismissing notification", {{"error", closed.error()}});
      answerDone();
    });
  });
}

// The press in answering_ is done with; the next one, if any, is carried out.
void Agent::answerDone() {
  answering_.reset();
  if (presses_.empty()) return;
  answering_ = std::move(presses_.front());
  presses_.pop_front();
  nextAnswer();
}

// ---- acknowledgements of alerts that waited for a service ----

void Agent::onDelivery(const notify::Delivery& delivery) {
  if (stage_ == Stage::kStopping) return;
  lateAcks_.push_back(delivery);
  if (!lateAck_) nextLateAck();
}

void Agent::nextLateAck() {
  if (lateAcks_.empty()) return;
  const notify::Delivery d = std::move(lateAcks_.front());
  lateAcks_.pop_front();
  lateAck_ = client_->Ack(d.DeliveryID, [this, d](const Error& err) {
    const Logger log = log_.With({{"delivery_id", d.DeliveryID}});
    if (err) {
      log.Warn("acknowledging delivery", {{"error", err}});
    } else {
      log.Info("notification shown and acknowledged", {{"title", d.Title}, {"ackable", d.Ackable}});
    }
    lateAck_.reset();
    nextLateAck();
  });
}

}  // namespace vardel::cmd
