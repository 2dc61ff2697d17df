#include "internal/notify/notify.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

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

// A Notify's reply is still taken this long after the call went out, past
// the call limit: a service that stalled and recovers puts the notification
// on screen then, and the agent must know where.
constexpr Duration kLateReplies = std::chrono::minutes(10);
// Why a Notify that passed the call limit waits, in the words of sd-bus's
// own timeout.
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply: Method call timed out";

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
// could be started, the one that did left during the call, or the bus gave
// up on it (the call limit itself is SendLate's, and ends in a stalled
// entry, not here).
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
      retryTimer_(loop, [this] { retry(); }),
      retryDelay_(options_.retry_first),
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
  retryTimer_.Stop();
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

// A Notify call. The texts are appended while the call is sent, before
// this returns to the caller's frame, so the references stay good.
MethodCall Notifier::notifyCall(const std::string& destination, std::uint32_t replaces_id, const std::string& title,
                                const std::string& body, std::vector<std::string> actions, std::uint8_t urgency,
                                std::int32_t expire) const {
  return MethodCall{destination, kObjectPath, kInterface, "Notify",
                    [this, replaces_id, &title, &body, actions = std::move(actions), urgency, expire](sd_bus_message* m) {
                      const std::string shown_body = bodyMarkup_ ? escapeMarkup(body) : body;
                      int r = sd_bus_message_append(m, "s", appName_.c_str());      // app_name
                      if (r >= 0) r = sd_bus_message_append(m, "u", replaces_id);   // replaces_id
                      if (r >= 0) r = sd_bus_message_append(m, "s", "");           // app_icon
                      if (r >= 0) r = sd_bus_message_append(m, "s", title.c_str());  // summary
                      if (r >= 0) r = sd_bus_message_append(m, "s", shown_body.c_str());  // body
                      if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");  // actions
                      for (const std::string& a : actions) {
                        if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, a.c_str());
                      }
                      if (r >= 0) r = sd_bus_message_close_container(m);
                      if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "urgency", "y", urgency);  // hints
                      if (r >= 0) r = sd_bus_message_append(m, "i", expire);  // expire_timeout
                      return r;
                    },
                    "u"};
}

MethodCall Notifier::notify(const std::string& destination, const Notification& n, std::uint32_t replaces_id) const {
  return notifyCall(destination, replaces_id, n.Title, n.Body, actionsFor(n), urgency(n.Level, n.Severity),
                    n.AckURL.empty() ? -1 : 0);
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
// it), otherwise to whoever owns the service's name. Past the call limit,
// the notification waits as a stalled entry, which takes the reply should
// it come.
void Notifier::show(std::shared_ptr<Notification> n, std::optional<NotificationRef> replacing,
                    Done<Shown> done) {
  const std::string destination = replacing ? replacing->owner : kService;
  const std::uint32_t replaces_id = replacing ? replacing->id : 0;
  auto finish = std::make_shared<Done<Shown>>(std::move(done));
  auto stalled = std::make_shared<std::optional<Remembered::Key>>();
  tryStarted();
  conn_->SendLate(
      notify(destination, *n, replaces_id), options_.call_timeout, kLateReplies,
      [this, n, replacing, finish, stalled] {
        *stalled = remembered_.Stalled(*n, replacing);
        changed();
        tryEnded();
        (*finish)(Shown{Error::New(kNoReply)});
      },
      [this, n, replacing, finish, stalled](Reply r) {
        if (*stalled) return wayBack(**stalled, r);
        tryEnded();
        if (!r.err) {
          remembered_.Shown({r.sender, r.u}, std::move(*n));  // its last use
          changed();
          // The service answers: whatever waits for one can be shown too.
          showWaiting(r.sender);
          (*finish)(Shown{});
        } else if (replacing && gone(r)) {
          show(n, std::nullopt, *finish);  // that connection left, and its notification with it
        } else if (noService(r)) {
          remembered_.Wait(*n, replacing);
          changed();
          (*finish)(Shown{r.err});
        } else {
          remembered_.NotSuperseded(n->EventID);
          (*finish)(r.err);
        }
      });
}

// Shows what waits on the service connection `owner`: notifications of a
// service that left, of the agent's last run, and those no service took;
// with stalled_too, also those whose Notify went unanswered past the call
// limit (a retry: the service answered something since). The notice too,
// when it waits.
void Notifier::showWaiting(const std::string& owner, bool stalled_too) {
  for (auto& [key, e] : remembered_.TakeWaiting(stalled_too)) {
    // Taking over one of the last run's on the same service: replacing it
    // in place tells the service who answers for it now.
    const std::uint32_t replaces_id = e.was && e.was->owner == owner ? e.was->id : 0;
    auto late = std::make_shared<bool>(false);
    tryStarted();
    conn_->SendLate(
        notify(owner, e.n, replaces_id), options_.call_timeout, kLateReplies,
        [this, key = key, late] {
          *late = true;
          remembered_.Overdue(key);
          tryEnded();
          wayBackEnded(key, {});  // what waited for it goes on
        },
        [this, key = key, late](Reply r) {
          wayBack(key, r);
          if (!*late) tryEnded();
        });
  }
  if (noticeWaits(stalled_too)) sendNotice(owner, 0);
}

// A Notify of entry `key` was answered: where it landed, or why not.
void Notifier::wayBack(Remembered::Key key, const Reply& r) {
  if (r.err) {
    // When the connection ended, the entry stays on its way: the kept file
    // then leaves it to the next run.
    if (r.err.Is(ErrorKind::kConnectionClosed)) return wayBackEnded(key, r.err);
    if (const std::optional<NotificationRef> was = remembered_.ShowAgainFailed(key, r.err);
        was && was->owner == owner_) {
      closeUnwanted(*was);
    }
    changed();
    return wayBackEnded(key, {});
  }
  const NotificationRef ref{r.sender, r.u};
  const std::optional<Remembered::Entry> landed = remembered_.ShownAgain(key, ref);
  changed();
  // Closed, answered or replaced while it was on its way, or on screen
  // already through another Notify of it.
  if (!landed) closeUnwanted(ref);
  wayBackEnded(key, {});
  if (landed && landed->owed && handlers_.delivery) {
    handlers_.delivery({landed->n.DeliveryID, landed->n.Title, !landed->n.AckURL.empty()});
  }
}

// Closes a notification that nothing is remembered for any more. The
// reply is not looked at: the service may have closed it already.
void Notifier::closeLeftover(const NotificationRef& ref) {
  conn_->Send(closeNotification(ref), options_.call_timeout, [](Reply) {});
}

// The same for a copy that landed where it is not wanted; but where the
// latest notification of an event is (a copy that replaced it in place),
// closing would take that event off the screen: it stays.
void Notifier::closeUnwanted(const NotificationRef& ref) {
  if (!remembered_.Holds(ref)) closeLeftover(ref);
}

// Asks whoever owns the service's name (or the bus, which may start a
// service) for its capabilities, and shows what waits there.
void Notifier::askForService(bool stalled_too) {
  tryStarted();
  conn_->Send(getCapabilities(), options_.call_timeout, [this, stalled_too](Reply r) {
    // Nobody there: the next owner, or the retry timer, brings them back.
    if (!r.err) {
      bodyMarkup_ = markup(r.strings);
      showWaiting(r.sender, stalled_too);
    }
    tryEnded();
  });
}

// ---- the retry timer ----

void Notifier::tryStarted() {
  ++tries_;
  retryTimer_.Stop();
}

void Notifier::tryEnded() {
  --tries_;
  schedule();
}

// Sets the retry timer when something waits for a service and no try is
// under way; stops it when nothing waits, and the next wait starts short
// again. An idle Notifier has no timer set.
void Notifier::schedule() {
  const bool waits = remembered_.ToShow() || noticeWaits();
  if (!waits) retryDelay_ = options_.retry_first;
  if (life_ != Life::kRunning || !waits || tries_ > 0) return retryTimer_.Stop();
  // Fails only when sd-event is out of memory: the next change tries again.
  if (!retryTimer_.Armed()) (void)retryTimer_.After(retryDelay_);
}

// Something has waited for a while: asks for a service again, and shows
// what waits there, stalled notifications included (a service that answers
// now lost their Notify, or answers it late: the copy that lands second is
// closed).
void Notifier::retry() {
  retryDelay_ = std::min(retryDelay_ * 2, options_.retry_last);
  askForService(/*stalled_too=*/true);
}

// ---- the notice ----

// Whether the notice waits for a service: wanted, on no screen, and no
// Notify of it within the call limit. One past the limit (late) may still
// land: only a retry sends it again then, as for alerts.
bool Notifier::noticeWaits(bool stalled_too) const {
  return notice_.want && !notice_.on && !notice_.sending && (stalled_too || notice_.late == 0);
}

void Notifier::ShowNotice(Notice n) {
  if (life_ != Life::kRunning) return;
  n.Title = withoutNul(std::move(n.Title));
  n.Body = withoutNul(std::move(n.Body));
  notice_.want = std::move(n);
  ++notice_.version;
  changed();
  if (notice_.sending) return;  // sent again once the call out is answered
  if (notice_.on) return sendNotice(notice_.on->owner, notice_.on->id);
  sendNotice(kService, 0);
}

void Notifier::CloseNotice() {
  if (life_ != Life::kRunning) return;
  notice_.want.reset();
  // A copy still on its way is closed where it lands.
  if (notice_.on) closeLeftover(*notice_.on);
  notice_.on.reset();
  changed();
}

void Notifier::sendNotice(const std::string& destination, std::uint32_t replaces_id) {
  const Notice& n = *notice_.want;
  const std::uint64_t version = notice_.version;
  auto late = std::make_shared<bool>(false);
  notice_.sending = true;
  tryStarted();
  conn_->SendLate(
      notifyCall(destination, replaces_id, n.Title, n.Body, {}, 1, 0), options_.call_timeout, kLateReplies,
      [this, late] {
        *late = true;
        notice_.sending = false;  // it waits now: a retry sends it again
        ++notice_.late;
        tryEnded();
      },
      [this, late, version, replacing = replaces_id != 0](Reply r) {
        if (*late) --notice_.late;
        if (!*late) notice_.sending = false;
        noticeAnswered(r, version, replacing);
        if (!*late) tryEnded();
      });
}

// A Notify of the notice (of its `version`) was answered. The copy that
// lands last is the notice: an earlier one is closed, and the text wanted
// now replaces it when it is older.
void Notifier::noticeAnswered(const Reply& r, std::uint64_t version, bool replacing) {
  if (r.err) {
    if (r.err.Is(ErrorKind::kConnectionClosed)) return;
    if (replacing && gone(r)) {
      // The connection that showed it left, and the notice with it.
      notice_.on.reset();
      if (notice_.want && !notice_.sending) sendNotice(kService, 0);
      return changed();
    }
    return schedule();  // it waits, as it was kept: the retry timer tries again
  }
  const NotificationRef ref{r.sender, r.u};
  if (notice_.on && *notice_.on != ref) closeLeftover(*notice_.on);
  notice_.on = ref;
  if (!notice_.want) {  // closed meanwhile
    closeLeftover(ref);
    notice_.on.reset();
  } else if (version != notice_.version && !notice_.sending) {
    sendNotice(ref.owner, ref.id);
  }
  changed();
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

void Notifier::Unanswered(const Action& action) {
  if (!remembered_.Unanswered(action.Ref, action.EventID)) return;
  changed();
  if (life_ != Life::kRunning) return;
  // Its service closed it on the press: it goes up again now, wherever a
  // service is.
  if (!owner_.empty()) return showWaiting(owner_);
  askForService();
}

void Notifier::onSignal(const Signal& s) {
  if (s.Name == kActionInvoked) {
    pressed(s);
  } else if (s.Name == kNotificationClosed) {
    if (const std::optional<std::uint32_t> id = closedID(s)) {
      const NotificationRef ref{s.Sender, *id};
      remembered_.Forget(ref);
      if (notice_.on == ref) {
        notice_.on.reset();
        // Closed by the user. A service that closes a notification as it
        // replaces it (swaync) says so while the replacement is out: the
        // notice stays wanted then.
        if (!notice_.sending) notice_.want.reset();
      }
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
    if (!action->Open) remembered_.Unanswered(ref, action->EventID);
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
  // The notice left with its service too; it comes back on the next one.
  if (notice_.on && notice_.on->owner == *old_owner) notice_.on.reset();
  changed();
  if (new_owner->empty()) {
    DefaultLogger().Warn("notification service left the session bus", {{"waiting", static_cast<std::int64_t>(waiting)}});
  }
  // A new service gets its capabilities checked and what waits shown. When
  // none took the name, asking for one lets the bus start one, where it can.
  if (!new_owner->empty() || waiting > 0 || noticeWaits()) askForService();
}

void Notifier::Restore() {
  if (life_ != Life::kRunning || !keeping()) return;
  std::string path = options_.saved_file;
  Result<std::string> text = ReadSaved(path);
  // Agents that kept one file for every server: theirs is taken when it is
  // this server's, and removed then. Another server's is left to its agent,
  // without a word.
  const std::string old_path = OldSavedFile(path);
  bool old = false;
  Result<SavedState> state = Error();
  if (!text.ok() && text.error().Is(ErrorKind::kNotFound) && old_path != path) {
    if (Result<std::string> old_text = ReadSaved(old_path); old_text.ok()) {
      state = DecodeSaved(*old_text, options_.remember_limit);
      old = state.ok() && state->server == options_.server;
      if (old) {
        path = old_path;
        text = std::move(old_text);
      }
    }
  }
  const auto ignore = [&](const Error& err) { DefaultLogger().Warn("ignoring saved notifications", {{"path", path}, {"error", err}}); };
  if (!text.ok()) {
    if (!text.error().Is(ErrorKind::kNotFound)) ignore(text.error());
    return;
  }
  if (old) {
    ::unlink(path.c_str());  // its content moves to the new file with the next change
  } else {
    state = DecodeSaved(*text, options_.remember_limit);
  }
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
  // The last run's notice, still on screen: it is this run's to replace or
  // close. On a service that has left, it left with it.
  const bool notice = state->notice && !owner_.empty() && state->notice->on.owner == owner_;
  if (notice) {
    notice_.want = Notice{std::move(state->notice->title), std::move(state->notice->body)};
    notice_.version = 1;
    notice_.on = state->notice->on;
  }
  if (restored.taken_over + restored.shown_again + restored.to_close.size() > 0 || notice || old) changed();
  if (remembered_.Waiting() > 0) askForService();
}

// Whether the kept file may be used: its directory is checked at the first
// read or write, and one line says why it may not.
bool Notifier::keeping() {
  if (options_.saved_file.empty()) return false;
  if (keep_ == Keep::kUnchecked) {
    keep_ = Keep::kYes;
    if (Error err = PrepareSavedDir(options_.saved_file)) {
      keep_ = Keep::kNo;
      DefaultLogger().Warn("not keeping notifications for a restart", {{"path", options_.saved_file}, {"error", err}});
    }
  }
  return keep_ == Keep::kYes;
}

// The table or the notice changed: the retry timer follows what waits, and
// the kept file is written a moment later, together with whatever else
// changes meanwhile.
void Notifier::changed() {
  schedule();
  if (options_.saved_file.empty() || keep_ == Keep::kNo || life_ == Life::kClosed || saveTimer_.Armed()) return;
  if (saveTimer_.After(options_.save_delay)) save();  // no timer to be had: now
}

void Notifier::save() {
  saveTimer_.Stop();
  if (!keeping()) return;
  std::optional<SavedNotice> notice;
  if (notice_.want && notice_.on) notice = SavedNotice{*notice_.on, notice_.want->Title, notice_.want->Body};
  if (Error err = WriteSaved(options_.saved_file, options_.server, busID_, remembered_.Saved(),
                             notice ? &*notice : nullptr);
      err && !saveFailed_) {
    saveFailed_ = true;
    DefaultLogger().Warn("saving notifications for a restart", {{"error", err}});
  }
}

// The connection has ended, after Close or because it was lost: what was
// to be written is written now.
void Notifier::ended() {
  life_ = Life::kClosed;
  retryTimer_.Stop();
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
