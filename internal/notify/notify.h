// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the D-Bus session bus.
//
// Threads. A Notifier has one thread of its own, the bus thread of its
// Connection (connection.h). That thread owns everything here but the
// action queue: the connection, the table of remembered notifications
// (remembered.h), the service's capabilities and owner, and the file that
// keeps the table across restarts (saved.h). It handles the replies to the
// Notifier's calls and the service's signals in the order they arrive, so
// a reply and a signal about the same notification are never seen out of
// order. Show and Dismiss, called on other threads, post their work to it
// and wait for the result (or for their stop context to be cancelled); no
// lock is held while anything waits. A button press becomes an Action on
// the action queue, which the bus thread fills without ever waiting and
// the action handler empties; the deliveries of notifications shown after
// waiting for a service go on a queue of their own.
//
// When the service's owner changes, the notifications that the user still
// has to act on come back on the next service; when no service takes a
// notification at all, it waits for one in the same way (remembered.h has
// the rules). When the connection to the bus is lost, the action queue is
// closed and Options::lost is told, so that the agent can stop: it never
// reconnects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/notify/connection.h"
#include "internal/notify/remembered.h"

namespace vardel::notify {

// One answer of the user: acknowledge (Snooze and Open false), snooze or
// open.
struct Action {
  std::string EventID;
  std::string URL;  // the acknowledge, snooze or page URL
  bool Snooze = false;
  bool Open = false;
  // The service's activation token for an open, when it sent one right
  // before the press: the program started for it may then take the focus.
  std::string ActivationToken;
  // The notification answered (where and under which id).
  NotificationRef Ref;

  bool operator==(const Action&) const = default;
};

// A delivery whose notification waited for a service and is now on screen:
// its acknowledgement is due.
struct Delivery {
  std::string DeliveryID;
  std::string Title;
  bool Ackable = false;  // the notification has an acknowledge button

  bool operator==(const Delivery&) const = default;
};

// What Show did with a notification.
struct Shown {
  // Empty: the notification is on screen. Otherwise why no notification
  // service took it: it waits, is shown as soon as a service is there, and
  // its delivery then comes out of Deliveries().
  Error waiting;
};

struct Options {
  // How long a call may wait for its reply.
  Duration call_timeout = std::chrono::seconds(25);
  // How many notifications are remembered at most (see Remembered).
  std::size_t remember_limit = 4096;
  // The file that keeps the remembered notifications across restarts of
  // the agent (saved.h); empty: nothing is kept. `server` is the server the
  // notifications come from: a file written for another one is not used.
  std::string saved_file;
  std::string server;
  // Changes are written this long after the first of them, together.
  Duration save_delay = std::chrono::milliseconds(500);
  // Runs once, on the bus thread, when the connection to the bus is lost.
  std::function<void(const Error&)> lost;
};

class Notifier {
 public:
  // Connects to the session bus, checks that a notification service
  // answers, subscribes to its signals and to changes of the service's
  // owner, one call after the other. The service check ends when ctx is
  // cancelled; the subscriptions are not cancellable.
  static Result<std::unique_ptr<Notifier>> New(const Context& ctx, std::string app_name, Options options = {});

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Shows n, replacing the earlier notification of its event, and remembers
  // it when it can be answered. Fails when the service answers with an
  // error or the connection is gone; when there is no service to answer,
  // n waits for one (Shown::waiting).
  Result<Shown> Show(const Context& ctx, Notification n);
  // Closes the latest notification of the event. True when it was closed,
  // or dropped while waiting for a service; false and no error when the
  // event has no remembered notification.
  Result<bool> Dismiss(const Context& ctx, std::string_view event_id);
  // The answer to a press could not be given: the notification it came
  // from takes presses again.
  void Unanswered(const Action& action);

  // Takes back the notifications that the agent's last run had on screen,
  // from Options::saved_file, and logs what it did. Call once, after New.
  void Restore();

  // The receiving end of the action queue. It ends after the connection is
  // closed or lost and the actions queued before have been taken.
  BoundedQueue<Action>& Actions() { return actions_; }
  // The deliveries of notifications that were shown after waiting for a
  // service, in the order they were shown; it ends like the action queue.
  BoundedQueue<Delivery>& Deliveries() { return deliveries_; }

  // Writes what is to be kept, closes the connection and waits for the bus
  // thread to end. Acts once; safe from any thread but the bus thread.
  void Close();

 private:
  template <class T>
  using Done = std::function<void(Result<T>)>;

  Notifier(std::string app_name, Options options);

  // Runs work on the bus thread and waits for it to call its Done, for ctx
  // to be cancelled or for the connection to end.
  template <class T>
  Result<T> onBus(const Context& ctx, std::function<void(Done<T>)> work);
  // A call from a caller's thread.
  Reply call(const Context& ctx, MethodCall c);
  Error start(const Context& ctx);

  // The rest runs on the bus thread.
  MethodCall notify(const std::string& destination, const Notification& n, std::uint32_t replaces_id) const;
  void showNew(std::shared_ptr<Notification> n, Done<Shown> done);
  void wayBackEnded(Remembered::Key key, const Error& err);
  void show(std::shared_ptr<Notification> n, std::optional<NotificationRef> replacing, Done<Shown> done);
  void showWaiting(const std::string& owner);
  void closeLeftover(const NotificationRef& ref);
  void askForService();
  void onSignal(const Signal& s);
  void pressed(const Signal& s);
  void ownerChanged(const Signal& s);
  void restore();
  void changed();
  void save();
  void ended(const Error& err);

  const std::string appName_;
  const Options options_;
  std::unique_ptr<Connection> conn_;
  BoundedQueue<Action> actions_{16};
  // No more than the remembered notifications: each is handed on once.
  BoundedQueue<Delivery> deliveries_{std::numeric_limits<std::size_t>::max()};
  std::once_flag closeOnce_;

  // The bus thread's own.
  Remembered remembered_;
  bool bodyMarkup_ = false;  // the service reads the body as markup: it is escaped
  std::string owner_;        // the unique name that owns the service's name, as last heard
  std::string busID_;        // the session bus's id, for the saved file
  bool saveDue_ = false;     // the table changed since it was last written
  bool saveFailed_ = false;  // a failed write was reported; later ones are not
  // The last ActivationToken signal; it counts for the press that follows
  // it only.
  struct Token {
    NotificationRef ref;
    std::string token;
  };
  std::optional<Token> token_;
  // New notifications of an event that wait for its entry's way back to
  // the screen to end (showNew), by that entry.
  std::unordered_map<Remembered::Key, std::vector<std::function<void(const Error&)>>> afterWayBack_;
};

// Module internals, declared here for the module's tests.

// Action keys and labels, alternating: acknowledge, snooze, default.
std::vector<std::string> actionsFor(const Notification& n);
// 0 low, 1 normal, 2 critical: from the level "L0" to "L3" when it is one of
// those, else from the severity.
std::uint8_t urgency(std::string_view level, std::string_view severity);
// The body as a service that reads markup shows it literally: &, < and >
// as entities.
std::string escapeMarkup(std::string_view body);
// s with every NUL byte, which a D-Bus string cannot hold, replaced by
// U+FFFD.
std::string withoutNul(std::string s);

struct InvokedAction {
  std::uint32_t id;
  std::string_view key;  // points into the signal
};
// The id and action key of an ActionInvoked signal; nullopt for a body that
// does not start with a u and an s.
std::optional<InvokedAction> actionInvoked(const Signal& s);
// The id of a NotificationClosed signal; nullopt for a body that does not
// start with a u.
std::optional<std::uint32_t> closedID(const Signal& s);
// The Action that the key yields on n, when n offered that button.
std::optional<Action> actionFor(const Notification& n, std::string_view key);

}  // namespace vardel::notify
