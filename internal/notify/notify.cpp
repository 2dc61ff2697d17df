#include "internal/notify/notify.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/api/snooze.h"
#include "internal/base/log.h"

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

// D-Bus strings cannot hold a NUL byte; sd-bus would cut the text there.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Whether the user can answer n, so that it is worth remembering.
bool answerable(const Notification& n) { return !n.EventID.empty() && (!n.AckURL.empty() || !n.URL.empty()); }

// The error of a call to a connection that is no longer on the bus.
bool gone(const Reply& r) {
  return r.errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         r.errorName == "org.freedesktop.DBus.Error.NameHasNoOwner";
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

Notifier::Notifier(std::string app_name, Options options, std::unique_ptr<Connection> conn)
    : appName_(std::move(app_name)),
      options_(options),
      conn_(std::move(conn)),
      remembered_(options.remember_limit) {}

Notifier::~Notifier() { Close(); }

Result<std::unique_ptr<Notifier>> Notifier::New(const Context& ctx, std::string app_name, Options options) {
  Result<std::unique_ptr<Connection>> conn = Connection::Open();
  if (!conn.ok()) return Wrapf(kConnecting, conn.error(), kDesktop);
  std::unique_ptr<Notifier> n(new Notifier(std::move(app_name), options, std::move(*conn)));
  if (Error err = n->start(ctx)) {
    n->Close();
    return err;
  }
  return n;
}

// One call at a time, each answered before the next goes out: no
// subscription without a service, no second one after a refused first.
Error Notifier::start(const Context& ctx) {
  const Reply caps = conn_->Call(ctx, getCapabilities(), options_.call_timeout);
  if (caps.err) {
    // A connection that the bus never accepted is no desktop session.
    if (!conn_->EverReady() && !caps.err.Is(ErrorKind::kCancelled)) return Wrapf(kConnecting, caps.err, kDesktop);
    return Wrapf("no notification service on the session bus: ", caps.err);
  }
  bodyMarkup_.store(markup(caps.strings));

  for (const Subscription& s : kSubscriptions) {
    const Reply added = conn_->Call(Context::Background(), addMatch(s.rule), options_.call_timeout);
    if (!added.err) continue;
    if (s.required) return Wrapf(std::string("subscribing to ") + s.signal + ": ", added.err);
    DefaultLogger().Warn(std::string("subscribing to ") + s.signal, {{"error", added.err}});
  }

  conn_->DeliverSignals(signals_);
  watcher_ = std::thread([this] { watch(); });
  return {};
}

Error Notifier::Close() {
  std::call_once(closeOnce_, [this] {
    // Ends the bus thread and closes the signal queue; the watcher handles
    // what is left on it, closes the action queue and ends.
    conn_->Close();
    if (watcher_.joinable()) {
      watcher_.join();
    } else {
      actions_.Close();  // no watcher ever ran to close it
    }
  });
  return {};
}

std::string Notifier::bodyText(const std::string& body) const {
  return bodyMarkup_.load() ? escapeMarkup(body) : body;
}

MethodCall Notifier::notify(const std::string& destination, const Notification& n,
                            const std::vector<std::string>& actions, std::uint32_t replaces_id,
                            const std::string& body) const {
  // The arguments are appended while the call is sent, before this
  // returns to the caller's frame.
  return MethodCall{destination, kObjectPath, kInterface, "Notify",
                    [this, &n, &actions, &body, replaces_id](sd_bus_message* m) {
                      if (hasNul(appName_) || hasNul(n.Title) || hasNul(body)) return -EINVAL;
                      int r = sd_bus_message_append(m, "susss", appName_.c_str(), replaces_id, "",
                                                    n.Title.c_str(), body.c_str());
                      if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");
                      for (const std::string& a : actions) {
                        if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, a.c_str());
                      }
                      if (r >= 0) r = sd_bus_message_close_container(m);
                      if (r >= 0) {
                        const std::int32_t expire = n.AckURL.empty() ? -1 : 0;
                        r = sd_bus_message_append(m, "a{sv}i", 1, "urgency", "y", urgency(n.Level, n.Severity),
                                                  expire);
                      }
                      return r;
                    },
                    "u"};
}

Error Notifier::Show(const Context& ctx, const Notification& n) {
  const std::vector<std::string> actions = actionsFor(n);
  const std::string body = bodyText(n.Body);
  std::optional<NotificationRef> replaced;
  if (!n.EventID.empty()) {
    std::lock_guard lock(mu_);
    replaced = remembered_.Replacing(n.EventID);
  }
  const auto record = [&](const Reply& r) {
    if (!r.err) shown(r, n);
  };
  Reply r;
  if (replaced) {
    // An id means something only to the connection that gave it, so the
    // call goes there and nowhere else.
    r = conn_->Call(ctx, notify(replaced->owner, n, actions, replaced->id, body), options_.call_timeout, record);
  }
  // That connection has left the bus: the notification went with it.
  if (!replaced || gone(r)) {
    r = conn_->Call(ctx, notify(kService, n, actions, 0, body), options_.call_timeout, record);
  }
  if (r.err) return Wrapf("showing notification: ", r.err);
  return {};
}

// Runs on the bus thread as the reply comes in, so that the notification is
// remembered before any signal about it is handled.
void Notifier::shown(const Reply& r, const Notification& n) {
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    if (answerable(n)) remembered_.Put({r.sender, r.u}, n);
    waiting = remembered_.Waiting() > 0;
  }
  // The service answers again: whatever waits for it can be shown too.
  if (waiting) showAgain(r.sender);
}

Result<bool> Notifier::Dismiss(const Context& ctx, std::string_view event_id) {
  Remembered::Closing closing;
  {
    std::lock_guard lock(mu_);
    closing = remembered_.Close(event_id);
  }
  if (!closing.found) return false;
  if (!closing.ref) return true;  // it was off screen, waiting for a service
  const Reply r = conn_->Call(ctx, closeNotification(*closing.ref), options_.call_timeout);
  if (r.err) return Wrapf("closing notification: ", r.err);
  return true;
}

void Notifier::watch() {
  while (std::optional<Signal> s = signals_.Pop()) {
    if (s->Name == kActionInvoked) {
      const std::optional<InvokedAction> invoked = actionInvoked(*s);
      if (!invoked) continue;
      const NotificationRef ref{s->Sender, invoked->id};
      const std::optional<Token> token = std::exchange(token_, std::nullopt);
      std::optional<Action> action;
      {
        std::lock_guard lock(mu_);
        // Only the connection that showed it: another service's id, or any
        // other peer, names nothing of ours.
        if (const Notification* n = remembered_.Find(ref)) action = actionFor(*n, invoked->key);
      }
      if (!action) continue;
      if (action->Open && token && token->ref == ref) action->ActivationToken = token->token;
      // Never waits: a press that finds the queue full is dropped.
      actions_.TryPush(std::move(*action));
    } else if (s->Name == kNotificationClosed) {
      if (const std::optional<std::uint32_t> id = closedID(*s)) {
        std::lock_guard lock(mu_);
        remembered_.Forget({s->Sender, *id});
      }
    } else if (s->Name == kActivationToken) {
      if (const std::optional<InvokedAction> t = actionInvoked(*s)) {
        token_ = Token{{s->Sender, t->id}, std::string(t->key)};
      }
    } else if (s->Name == kNameOwnerChanged) {
      ownerChanged(*s);
    }
  }
  actions_.Close();
}

void Notifier::ownerChanged(const Signal& s) {
  const auto text = [&](std::size_t i) -> const std::string* {
    if (s.Body.size() <= i || s.Body[i].Type != "s") return nullptr;
    return &std::get<std::string>(s.Body[i].Value);
  };
  // Only the bus itself speaks for who owns a name.
  const std::string* name = text(0);
  const std::string* owner = text(2);
  if (s.Sender != kBus || name == nullptr || *name != kService || owner == nullptr) return;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    waiting = remembered_.OwnerChanged(*owner);
  }
  if (owner->empty()) {
    DefaultLogger().Warn("notification service left the session bus",
                         {{"waiting", static_cast<std::int64_t>(waiting)}});
  }
  // A new service gets its capabilities checked and what waits shown. When
  // none took the name, asking for one lets the bus start one, where it can.
  if (!owner->empty() || waiting > 0) {
    conn_->Post([this] {
      conn_->Send(getCapabilities(), options_.call_timeout, [this](Reply r) {
        if (r.err) return;  // nobody there: the next owner brings them back
        bodyMarkup_.store(markup(r.strings));
        showAgain(r.sender);
      });
    });
  }
}

void Notifier::showAgain(const std::string& owner) {
  std::vector<std::pair<NotificationRef, Notification>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting = remembered_.TakeWaiting();
  }
  for (const auto& [was, n] : waiting) {
    const std::vector<std::string> actions = actionsFor(n);
    const std::string body = bodyText(n.Body);
    conn_->Send(notify(owner, n, actions, 0, body), options_.call_timeout,
                [this, was = was, event = n.EventID](Reply r) {
                  bool kept = false;
                  {
                    std::lock_guard lock(mu_);
                    if (r.err) {
                      remembered_.ShowAgainFailed(was);
                    } else {
                      kept = remembered_.ShownAgain(was, {r.sender, r.u});
                    }
                  }
                  const Logger log = DefaultLogger().With({{"event_id", event}});
                  if (r.err) {
                    log.Warn("showing notification again", {{"error", r.err}});
                  } else if (kept) {
                    log.Info("notification shown again");
                  } else {
                    // Closed, answered or replaced while it was on its way.
                    conn_->Send(closeNotification({r.sender, r.u}), options_.call_timeout, [](Reply) {});
                  }
                });
  }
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
  if (key == "vardel-ack" && !n.AckURL.empty()) return Action{n.EventID, n.AckURL, false, false, {}};
  if (key == "vardel-snooze" && !n.AckURL.empty() && !n.SnoozeURL.empty()) {
    return Action{n.EventID, n.SnoozeURL, true, false, {}};
  }
  if (key == "default" && !n.URL.empty()) return Action{n.EventID, n.URL, false, true, {}};
  return std::nullopt;
}

}  // namespace vardel::notify
