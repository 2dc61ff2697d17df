#include "internal/notify/notify.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <utility>

#include "internal/api/snooze.h"
#include "internal/base/log.h"
#include "internal/notify/saved.h"

namespace vardel::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr std::string_view kActionInvoked = "org.freedesktop.Notifications.ActionInvoked";
constexpr std::string_view kNotificationClosed = "org.freedesktop.Notifications.NotificationClosed";
constexpr std::string_view kActivationToken = "org.freedesktop.Notifications.ActivationToken";
constexpr std::string_view kNameOwnerChanged = "org.freedesktop.DBus.NameOwnerChanged";

constexpr std::string_view kConnecting = "connecting to the session bus: ";
constexpr std::string_view kDesktop = " (is this a desktop session?)";

// The subscriptions, in the order they are made. The rules are sent
// verbatim with the bus's own AddMatch: sd_bus_add_match would also filter
// locally, and sd_bus_match_signal orders the keys differently.
struct Subscription {
  const char* signal;
  const char* rule;
  bool required;  // a refusal ends the start-up; otherwise it is logged
};
constexpr Subscription kSubscriptions[] = {
    {"ActionInvoked",
     "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop."
     "Notifications',member='ActionInvoked',sender='org.freedesktop.Notifications'",
     true},
    {"NotificationClosed",
     "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop."
     "Notifications',member='NotificationClosed',sender='org.freedesktop.Notifications'",
     true},
    // Who owns the service's name: its ids die with the owner.
    {"NameOwnerChanged",
     "type='signal',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
     "member='NameOwnerChanged',sender='org.freedesktop.DBus',arg0='org.freedesktop.Notifications'",
     true},
    // Only lets a page opened from a notification come to the front.
    {"ActivationToken",
     "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop."
     "Notifications',member='ActivationToken',sender='org.freedesktop.Notifications'",
     false},
};

// The error of a call to a connection that is no longer on the bus.
bool gone(const Reply& r) {
  return r.errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         r.errorName == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// The error of a call that no service took: none owns the name and none
// could be started, the one that did left during the call, or it did not
// answer in time (sd-bus words its own timeout as NoReply too).
bool noService(const Reply& r) {
  return gone(r) || r.errorName == "org.freedesktop.DBus.Error.NoReply" ||
         r.errorName == "org.freedesktop.DBus.Error.Timeout" ||
         r.errorName == "org.freedesktop.DBus.Error.TimedOut" ||
         r.errorName.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

MethodCall getCapabilities() { return MethodCall{kService, kObjectPath, kInterface, "GetCapabilities", {}, "as"}; }

MethodCall closeNotification(const NotificationRef& ref) {
  const std::uint32_t id = ref.id;
  return MethodCall{ref.owner, kObjectPath, kInterface, "CloseNotification",
                    [id](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); }};
}

MethodCall addMatch(const char* rule) {
  return MethodCall{kBus, "/org/freedesktop/DBus", kBus, "AddMatch",
                    [rule](sd_bus_message* m) { return sd_bus_message_append(m, "s", rule); }};
}

bool markup(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
}

}  // namespace

Notifier::Notifier(loop::Loop& loop, std::string app_name, Options options, Handlers handlers)
    : appName_(std::move(app_name)),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      remembered_(options_.remember_limit),
      saveTimer_(loop, [this] { save(); }),
      later_(loop) {}

Notifier::~Notifier() {
  if (saveTimer_.Armed()) save();
}

Result<std::unique_ptr<Notifier>> Notifier::New(loop::Loop& loop, std::string app_name, Options options,
                                                Handlers handlers) {
  std::unique_ptr<Notifier> n(new Notifier(loop, std::move(app_name), std::move(options), std::move(handlers)));
  Notifier* self = n.get();
  Result<std::unique_ptr<Connection>> conn =
      Connection::Open(loop, {.signal = [self](const Signal& s) { self->onSignal(s); },
                              .lost = [self](const Error& err) { self->lost(err); }});
  if (!conn.ok()) return Wrapf(kConnecting, conn.error(), kDesktop);
  n->conn_ = std::move(*conn);
  return n;
}

// One call at a time, each answered before the next goes out: no
// subscription without a service, no second one after a refused first.
void Notifier::Start(std::function<void(const Error&)> done) {
  checking_ = conn_->Send(getCapabilities(), options_.call_timeout, [this, done = std::move(done)](Reply caps) {
    checking_.reset();
    if (caps.err) {
      // A connection that the bus never accepted is no desktop session.
      if (!conn_->EverReady() && !caps.err.Is(ErrorKind::kCancelled)) {
        return done(Wrapf(kConnecting, caps.err, kDesktop));
      }
      return done(Wrapf("no notification service on the session bus: ", caps.err));
    }
    bodyMarkup_ = markup(caps.strings);
    owner_ = caps.sender;
    busID_ = conn_->BusID();
    subscribe(0, done);
  });
}

void Notifier::subscribe(std::size_t next, std::function<void(const Error&)> done) {
  if (next == std::size(kSubscriptions)) return done({});
  const Subscription& s = kSubscriptions[next];
  conn_->Send(addMatch(s.rule), options_.call_timeout, [this, next, done = std::move(done)](Reply added) {
    const Subscription& sub = kSubscriptions[next];
    if (added.err) {
      if (sub.required) return done(Wrapf(std::string("subscribing to ") + sub.signal + ": ", added.err));
      DefaultLogger().Warn(std::string("subscribing to ") + sub.signal, {{"error", added.err}});
    }
    subscribe(next + 1, done);
  });
}

void Notifier::CancelStart() {
  if (checking_) conn_->Cancel(*checking_);
  checking_.reset();
}

void Notifier::Close(std::function<void()> done) {
  switch (life_) {
    case Life::kClosed:
      return later_.Run(std::move(done));
    case Life::kClosing:
      closeDone_.push_back(std::move(done));
      return;
    case Life::kRunning:
      break;
  }
  life_ = Life::kClosing;
  closeDone_.push_back(std::move(done));
  conn_->Close([this] {
    ended();
    std::vector<std::function<void()>> dones;
    dones.swap(closeDone_);
    for (auto& d : dones) d();  // the first may destroy this
  });
}

void Notifier::Show(Notification given, Done<Shown> done) {
  Done<Shown> finish = [done = std::move(done)](Result<Shown> r) {
    if (!r.ok()) return done(Wrapf("showing notification: ", r.error()));
    done(std::move(r));
  };
  if (life_ != Life::kRunning) return later_.Run([finish] { finish(Error::ConnectionClosed()); });
  auto n = std::make_shared<Notification>(std::move(given));
  n->Title = withoutNul(std::move(n->Title));
  n->Body = withoutNul(std::move(n->Body));
  showNew(n, std::move(finish));
}

MethodCall Notifier::notify(const std::string& destination, const Notification& n, std::uint32_t replaces_id) const {
  // The arguments are appended while the call is sent, before this returns
  // to the caller's frame, so the references stay good.
  return MethodCall{destination, kObjectPath, kInterface, "Notify",
                    [this, &n, replaces_id](sd_bus_message* m) {
                      const std::string body = bodyMarkup_ ? escapeMarkup(n.Body) : n.Body;
                      const std::int32_t expire = n.AckURL.empty() ? -1 : 0;
                      int r = sd_bus_message_append(m, "s", appName_.c_str());      // app_name
                      if (r >= 0) r = sd_bus_message_append(m, "u", replaces_id);   // replaces_id
                      if (r >= 0) r = sd_bus_message_append(m, "s", "");           // app_icon
                      if (r >= 0) r = sd_bus_message_append(m, "s", n.Title.c_str());  // summary
                      if (r >= 0) r = sd_bus_message_append(m, "s", body.c_str());     // body
                      if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");  // actions
                      for (const std::string& a : actionsFor(n)) {
                        if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, a.c_str());
                      }
                      if (r >= 0) r = sd_bus_message_close_container(m);
                      if (r >= 0) {  // hints
                        r = sd_bus_message_append(m, "a{sv}", 1, "urgency", "y", urgency(n.Level, n.Severity));
                      }
                      if (r >= 0) r = sd_bus_message_append(m, "i", expire);  // expire_timeout
                      return r;
                    },
                    "u"};
}

// Shows a new notification in place of the latest of its event. One on its
// way back to the screen is let arrive first: the new one then replaces it
// where it landed.
void Notifier::showNew(std::shared_ptr<Notification> n, Done<Shown> done) {
  if (n->EventID.empty()) return show(n, std::nullopt, std::move(done));
  const Remembered::Replace replace = remembered_.Replacing(n->EventID, owner_);
  if (replace.after) {
    afterWayBack_[*replace.after].push_back([this, n, done = std::move(done)](const Error& err) {
      if (err) return done(err);
      showNew(n, done);
    });
    return;
  }
  show(n, replace.ref, std::move(done));
}

// The way back to the screen of entry `key` has ended: the new
// notifications of its event that waited for it go on, or fail with err.
void Notifier::wayBackEnded(Remembered::Key key, const Error& err) {
  auto waiting = afterWayBack_.extract(key);
  if (waiting.empty()) return;
  for (auto& next : waiting.mapped()) next(err);
}

// Sends the Notify call: to the connection that shows the notification it
// replaces, if any (an id means something only to the connection that gave
// it), otherwise to whoever owns the service's name.
void Notifier::show(std::shared_ptr<Notification> n, std::optional<NotificationRef> replacing,
                    Done<Shown> done) {
  const std::string destination = replacing ? replacing->owner : kService;
  const std::uint32_t replaces_id = replacing ? replacing->id : 0;
  conn_->Send(notify(destination, *n, replaces_id), options_.call_timeout,
              [this, n, replacing, done = std::move(done)](Reply r) {
                if (!r.err) {
                  remembered_.Shown({r.sender, r.u}, std::move(*n));  // its last use
                  changed();
                  // The service answers: whatever waits for one can be shown too.
                  showWaiting(r.sender);
                  done(Shown{});
                } else if (replacing && gone(r)) {
                  show(n, std::nullopt, done);  // that connection left, and its notification with it
                } else if (noService(r)) {
                  remembered_.Wait(*n, replacing);
                  changed();
                  done(Shown{r.err});
                } else {
                  remembered_.NotSuperseded(n->EventID);
                  done(r.err);
                }
              });
}

// Shows what waits on the service connection `owner`: notifications of a
// service that left, of the agent's last run, and those no service took.
void Notifier::showWaiting(const std::string& owner) {
  for (auto& [key, e] : remembered_.TakeWaiting()) {
    // Taking over one of the last run's on the same service: replacing it
    // in place tells the service who answers for it now.
    const std::uint32_t replaces_id = e.was && e.was->owner == owner ? e.was->id : 0;
    auto n = std::make_shared<const Notification>(std::move(e.n));
    conn_->Send(notify(owner, *n, replaces_id), options_.call_timeout, [this, key = key, n](Reply r) {
      if (r.err) {
        // When the connection ended, the entry stays on its way: the kept
        // file then leaves it to the next run.
        if (r.err.Is(ErrorKind::kConnectionClosed)) return wayBackEnded(key, r.err);
        if (const std::optional<NotificationRef> was = remembered_.ShowAgainFailed(key, r.err);
            was && was->owner == owner_) {
          closeLeftover(*was);
        }
        changed();
        return wayBackEnded(key, {});
      }
      const std::optional<Remembered::Entry> was = remembered_.ShownAgain(key, {r.sender, r.u});
      changed();
      // Closed, answered or replaced while it was on its way.
      if (!was) closeLeftover({r.sender, r.u});
      wayBackEnded(key, {});
      if (was && was->owed && handlers_.delivery) handlers_.delivery({n->DeliveryID, n->Title, !n->AckURL.empty()});
    });
  }
}

// Closes a notification that nothing is remembered for any more. The
// reply is not looked at: the service may have closed it already.
void Notifier::closeLeftover(const NotificationRef& ref) {
  conn_->Send(closeNotification(ref), options_.call_timeout, [](Reply) {});
}

// Asks whoever owns the service's name (or the bus, which may start a
// service) for its capabilities, and shows what waits there.
void Notifier::askForService() {
  conn_->Send(getCapabilities(), options_.call_timeout, [this](Reply r) {
    if (r.err) return;  // nobody there: the next owner brings them back
    bodyMarkup_ = markup(r.strings);
    showWaiting(r.sender);
  });
}

void Notifier::Dismiss(std::string event_id, Done<bool> done) {
  Done<bool> finish = [done = std::move(done)](Result<bool> r) {
    if (!r.ok()) return done(Wrapf("closing notification: ", r.error()));
    done(std::move(r));
  };
  if (life_ != Life::kRunning) return later_.Run([finish] { finish(Error::ConnectionClosed()); });
  const Remembered::Closing closing = remembered_.Close(event_id);
  if (!closing.found) return later_.Run([finish] { finish(false); });
  changed();
  // Off screen, waiting for a service; or shown by the last run on a
  // service that has left, and gone with it.
  if (!closing.ref || closing.ref->owner != owner_) return later_.Run([finish] { finish(true); });
  conn_->Send(closeNotification(*closing.ref), options_.call_timeout, [finish](Reply reply) {
    if (reply.err) return finish(reply.err);
    finish(true);
  });
}

void Notifier::Unanswered(const Action& action) { remembered_.Unanswered(action.Ref); }

void Notifier::onSignal(const Signal& s) {
  if (s.Name == kActionInvoked) {
    pressed(s);
  } else if (s.Name == kNotificationClosed) {
    if (const std::optional<std::uint32_t> id = closedID(s)) {
      remembered_.Forget({s.Sender, *id});
      changed();
    }
  } else if (s.Name == kActivationToken) {
    if (const std::optional<InvokedAction> t = actionInvoked(s)) token_ = Token{{s.Sender, t->id}, std::string(t->key)};
  } else if (s.Name == kNameOwnerChanged) {
    ownerChanged(s);
  }
}

void Notifier::pressed(const Signal& s) {
  const std::optional<InvokedAction> invoked = actionInvoked(s);
  if (!invoked) return;
  const NotificationRef ref{s.Sender, invoked->id};
  const std::optional<Token> token = std::exchange(token_, std::nullopt);
  // Only the connection that showed it: another service's id, or any other
  // peer, names nothing of ours. After an acknowledge or a snooze, the
  // notification is answering: some services send a second action for the
  // same press ("default" after the button), which must not open a page
  // behind the user's answer.
  const Remembered::Entry* e = remembered_.Find(ref);
  if (e == nullptr || !Remembered::TakesPresses(e->stage) || !handlers_.action) return;
  std::optional<Action> action = actionFor(e->n, invoked->key);
  if (!action) return;
  action->Ref = ref;
  if (action->Open && token && token->ref == ref) action->ActivationToken = token->token;
  // Answering before the handler runs: it may give up on the answer at once
  // (Unanswered).
  if (!action->Open) remembered_.Answering(ref);
  if (!handlers_.action(*action)) {
    if (!action->Open) remembered_.Unanswered(ref);
    DefaultLogger().Warn("button press dropped, earlier answers still under way", {{"event_id", action->EventID}});
  }
}

void Notifier::ownerChanged(const Signal& s) {
  const auto text = [&](std::size_t i) -> const std::string* {
    if (s.Body.size() <= i || s.Body[i].Type != "s") return nullptr;
    return &std::get<std::string>(s.Body[i].Value);
  };
  // Only the bus itself speaks for who owns a name.
  const std::string* name = text(0);
  const std::string* old_owner = text(1);
  const std::string* new_owner = text(2);
  if (s.Sender != kBus || name == nullptr || *name != kService || old_owner == nullptr || new_owner == nullptr) return;
  owner_ = *new_owner;
  // The old owner's notifications left the screen with it. Replies of the
  // new owner that came before this signal were handled before it, and are
  // the new owner's: they stay.
  const std::size_t waiting = old_owner->empty() ? remembered_.Waiting() : remembered_.OwnerLeft(*old_owner);
  changed();
  if (new_owner->empty()) {
    DefaultLogger().Warn("notification service left the session bus", {{"waiting", static_cast<std::int64_t>(waiting)}});
  }
  // A new service gets its capabilities checked and what waits shown. When
  // none took the name, asking for one lets the bus start one, where it can.
  if (!new_owner->empty() || waiting > 0) askForService();
}

void Notifier::Restore() {
  const std::string& path = options_.saved_file;
  if (path.empty() || life_ != Life::kRunning) return;
  const auto ignore = [&](const Error& err) { DefaultLogger().Warn("ignoring saved notifications", {{"path", path}, {"error", err}}); };
  Result<std::string> text = ReadSaved(path);
  if (!text.ok()) {
    if (!text.error().Is(ErrorKind::kNotFound)) ignore(text.error());
    return;
  }
  Result<SavedState> state = DecodeSaved(*text);
  if (!state.ok()) return ignore(state.error());
  if (state->server != options_.server) return ignore(Error::New("written for another server"));
  if (state->bus != busID_) return ignore(Error::New("written on another session bus"));
  const Remembered::Restored restored = remembered_.Restore(std::move(state->entries), owner_);
  // Closed, or outdone on their way back, before the last run knew the
  // service had closed them.
  for (const NotificationRef& ref : restored.to_close) closeLeftover(ref);
  if (restored.taken_over + restored.shown_again > 0) {
    DefaultLogger().Info("notifications of the last run restored",
                         {{"taken_over", static_cast<std::int64_t>(restored.taken_over)},
                          {"shown_again", static_cast<std::int64_t>(restored.shown_again)}});
  }
  if (restored.taken_over + restored.shown_again + restored.to_close.size() > 0) changed();
  if (remembered_.Waiting() > 0) askForService();
}

// The table changed: it is written a moment later, together with whatever
// else changes meanwhile.
void Notifier::changed() {
  if (options_.saved_file.empty() || life_ == Life::kClosed || saveTimer_.Armed()) return;
  if (saveTimer_.After(options_.save_delay)) save();  // no timer to be had: now
}

void Notifier::save() {
  saveTimer_.Stop();
  if (Error err = WriteSaved(options_.saved_file, options_.server, busID_, remembered_.Saved()); err && !saveFailed_) {
    saveFailed_ = true;
    DefaultLogger().Warn("saving notifications for a restart", {{"error", err}});
  }
}

// The connection has ended, after Close or because it was lost: what was
// to be written is written now.
void Notifier::ended() {
  life_ = Life::kClosed;
  if (saveTimer_.Armed()) save();
}

void Notifier::lost(const Error& err) {
  ended();
  if (handlers_.lost) handlers_.lost(err);
}

std::string withoutNul(std::string s) {
  for (std::size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', at)) {
    s.replace(at, 1, "\xEF\xBF\xBD");
  }
  return s;
}

std::vector<std::string> actionsFor(const Notification& n) {
  std::vector<std::string> actions;
  const bool ack = !n.AckURL.empty();
  const bool snooze = ack && !n.SnoozeURL.empty();
  const bool open = !n.URL.empty();
  if (ack) {
    actions.emplace_back("vardel-ack");
    actions.emplace_back("已处理");
  }
  if (snooze) {
    actions.emplace_back("vardel-snooze");
    actions.push_back(api::SnoozeLabel(n.SnoozeFor));
  }
  if (open) {
    actions.emplace_back("default");
    actions.emplace_back("打开");
  }
  return actions;
}

std::uint8_t urgency(std::string_view level, std::string_view severity) {
  if (level == "L0") return 2;
  if (level == "L1") return 1;
  if (level == "L2" || level == "L3") return 0;
  if (severity == "critical" || severity == "error") return 2;
  if (severity == "warning") return 1;
  if (severity == "info" || severity == "debug") return 0;
  return 1;
}

std::string escapeMarkup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t copied = 0;  // body[0, copied) is in out
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '&' && c != '<' && c != '>') continue;
    out.append(body.substr(copied, i - copied)).append(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
    copied = i + 1;
  }
  out.append(body.substr(copied));
  return out;
}

std::optional<InvokedAction> actionInvoked(const Signal& s) {
  if (s.Body.size() < 2 || s.Body[0].Type != "u" || s.Body[1].Type != "s") return std::nullopt;
  return InvokedAction{static_cast<std::uint32_t>(std::get<std::uint64_t>(s.Body[0].Value)),
                       std::get<std::string>(s.Body[1].Value)};
}

std::optional<std::uint32_t> closedID(const Signal& s) {
  if (s.Body.empty() || s.Body[0].Type != "u") return std::nullopt;
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(s.Body[0].Value));
}

std::optional<Action> actionFor(const Notification& n, std::string_view key) {
  Action a;
  a.EventID = n.EventID;
  if (key == "vardel-ack" && !n.AckURL.empty()) {
    a.URL = n.AckURL;
  } else if (key == "vardel-snooze" && !n.AckURL.empty() && !n.SnoozeURL.empty()) {
    a.URL = n.SnoozeURL;
    a.Snooze = true;
  } else if (key == "default" && !n.URL.empty()) {
    a.URL = n.URL;
    a.Open = true;
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace vardel::notify
