#include "internal/notify/notify.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

// What a caller waits for: the result of work on the bus thread, or the
// cancellation of its stop context.
template <class T>
class Completion {
 public:
  void Set(Result<T> r) {
    std::lock_guard lock(mu_);
    result_.emplace(std::move(r));
    cv_.notify_all();
  }
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  Result<T> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value() || cancelled_; });
    if (result_) return std::move(*result_);
    return Error::Cancelled();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> result_;
  bool cancelled_ = false;
};

}  // namespace

Notifier::Notifier(std::string app_name, Options options)
    : appName_(std::move(app_name)), options_(std::move(options)), remembered_(options_.remember_limit) {}

Notifier::~Notifier() { Close(); }

Result<std::unique_ptr<Notifier>> Notifier::New(const Context& ctx, std::string app_name, Options options) {
  std::unique_ptr<Notifier> n(new Notifier(std::move(app_name), std::move(options)));
  Result<std::unique_ptr<Connection>> conn = Connection::Open();
  if (!conn.ok()) return Wrapf(kConnecting, conn.error(), kDesktop);
  n->conn_ = std::move(*conn);
  Notifier* self = n.get();
  n->conn_->Start({
      .signal = [self](const Signal& s) { self->onSignal(s); },
      .ended = [self](const Error& err) { self->ended(err); },
  });
  if (Error err = n->start(ctx)) {
    n->Close();
    return err;
  }
  return n;
}

template <class T>
Result<T> Notifier::onBus(const Context& ctx, std::function<void(Done<T>)> work) {
  if (ctx.Cancelled()) return Error::Cancelled();
  auto c = std::make_shared<Completion<T>>();
  // The bus thread may complete it after the caller gave up.
  const bool posted = conn_->Post([work = std::move(work), c] { work([c](Result<T> r) { c->Set(std::move(r)); }); });
  if (!posted) return Error::ConnectionClosed();
  const CancelCallback onCancel = ctx.OnCancel([c] { c->Cancel(); });
  return c->Wait();
}

Reply Notifier::call(const Context& ctx, MethodCall c) {
  Result<Reply> r = onBus<Reply>(ctx, [this, c = std::move(c)](Done<Reply> done) {
    conn_->Send(c, options_.call_timeout, [done](Reply reply) { done(std::move(reply)); });
  });
  if (r.ok()) return std::move(*r);
  Reply failed;
  failed.err = r.error();
  return failed;
}

// One call at a time, each answered before the next goes out: no
// subscription without a service, no second one after a refused first.
Error Notifier::start(const Context& ctx) {
  const Reply caps = call(ctx, getCapabilities());
  if (caps.err) {
    // A connection that the bus never accepted is no desktop session.
    if (!conn_->EverReady() && !caps.err.Is(ErrorKind::kCancelled)) return Wrapf(kConnecting, caps.err, kDesktop);
    return Wrapf("no notification service on the session bus: ", caps.err);
  }
  (void)onBus<bool>(Context::Background(), [this, caps](Done<bool> done) {
    bodyMarkup_ = markup(caps.strings);
    owner_ = caps.sender;
    busID_ = conn_->BusID();
    done(true);
  });

  for (const Subscription& s : kSubscriptions) {
    const Reply added = call(Context::Background(), addMatch(s.rule));
    if (!added.err) continue;
    if (s.required) return Wrapf(std::string("subscribing to ") + s.signal + ": ", added.err);
    DefaultLogger().Warn(std::string("subscribing to ") + s.signal, {{"error", added.err}});
  }
  return {};
}

void Notifier::Close() {
  // The bus thread writes what is to be kept as it ends (ended).
  std::call_once(closeOnce_, [this] {
    if (conn_) {
      conn_->Close();
    } else {
      actions_.Close();  // no connection ever ran to close them
      deliveries_.Close();
    }
  });
}

Result<Shown> Notifier::Show(const Context& ctx, Notification given) {
  auto n = std::make_shared<Notification>(std::move(given));
  n->Title = withoutNul(std::move(n->Title));
  n->Body = withoutNul(std::move(n->Body));
  Result<Shown> r = onBus<Shown>(ctx, [this, n](Done<Shown> done) { showNew(n, std::move(done)); });
  if (!r.ok()) return Wrapf("showing notification: ", r.error());
  return r;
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
                  done(Shown{});
                  // The service answers: whatever waits for one can be shown too.
                  showWaiting(r.sender);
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
    conn_->Send(notify(owner, *n, replaces_id), options_.call_timeout, [this, key = key, n, replaces_id](Reply r) {
      const Logger log = DefaultLogger().With({{"event_id", n->EventID}});
      if (r.err) {
        // When the connection ended, the entry stays on its way: the kept
        // file then leaves it to the next run.
        if (r.err.Is(ErrorKind::kConnectionClosed)) return wayBackEnded(key, r.err);
        log.Warn("showing notification again", {{"error", r.err}});
        if (const std::optional<NotificationRef> was = remembered_.ShowAgainFailed(key); was && was->owner == owner_) {
          closeLeftover(*was);
        }
        changed();
        return wayBackEnded(key, {});
      }
      const std::optional<Remembered::Entry> was = remembered_.ShownAgain(key, {r.sender, r.u});
      changed();
      if (!was) {
        // Closed, answered or replaced while it was on its way.
        closeLeftover({r.sender, r.u});
      } else if (was->owed) {
        deliveries_.TryPush({n->DeliveryID, n->Title, !n->AckURL.empty()});
      } else if (replaces_id == 0) {
        log.Info("notification shown again");
      }
      wayBackEnded(key, {});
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

Result<bool> Notifier::Dismiss(const Context& ctx, std::string_view event_id) {
  Result<bool> r = onBus<bool>(ctx, [this, event = std::string(event_id)](Done<bool> done) {
    const Remembered::Closing closing = remembered_.Close(event);
    if (!closing.found) return done(false);
    changed();
    // Off screen, waiting for a service; or shown by the last run on a
    // service that has left, and gone with it.
    if (!closing.ref || closing.ref->owner != owner_) return done(true);
    conn_->Send(closeNotification(*closing.ref), options_.call_timeout, [done](Reply reply) {
      if (reply.err) return done(reply.err);
      done(true);
    });
  });
  if (!r.ok()) return Wrapf("closing notification: ", r.error());
  return r;
}

void Notifier::Unanswered(const Action& action) {
  conn_->Post([this, ref = action.Ref] {
    if (Remembered::Entry* e = remembered_.Find(ref)) e->answered = false;
  });
}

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
  // notification is answered: some services send a second action for the
  // same press ("default" after the button), which must not open a page
  // behind the user's answer.
  Remembered::Entry* e = remembered_.Find(ref);
  if (e == nullptr || e->answered) return;
  std::optional<Action> action = actionFor(e->n, invoked->key);
  if (!action) return;
  action->Ref = ref;
  if (action->Open && token && token->ref == ref) action->ActivationToken = token->token;
  // Never waits: the bus thread must go on.
  if (!actions_.TryPush(*action)) {
    DefaultLogger().Warn("button press dropped, earlier answers still under way", {{"event_id", action->EventID}});
    return;
  }
  if (!action->Open) e->answered = true;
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
  conn_->Post([this] { restore(); });
}

void Notifier::restore() {
  const std::string& path = options_.saved_file;
  if (path.empty()) return;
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
  if (options_.saved_file.empty() || saveDue_) return;
  saveDue_ = true;
  conn_->At(Connection::Clock::now() + options_.save_delay, [this] { save(); });
}

void Notifier::save() {
  saveDue_ = false;
  if (Error err = WriteSaved(options_.saved_file, options_.server, busID_, remembered_.Saved()); err && !saveFailed_) {
    saveFailed_ = true;
    DefaultLogger().Warn("saving notifications for a restart", {{"error", err}});
  }
}

// The bus thread ends: after Close, or because the connection was lost.
void Notifier::ended(const Error& err) {
  if (saveDue_) save();
  actions_.Close();
  deliveries_.Close();
  if (err && options_.lost) options_.lost(err);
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
