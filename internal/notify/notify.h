// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the D-Bus session bus.
//
// A Notifier owns a private connection to the session bus (connection.h).
// Show and Dismiss send their calls and wait for the replies. The watcher
// thread reads the connection's signals in the order they came: a button
// press on a notification that the Notifier remembers becomes an Action on
// the action queue, a notification that the service reports closed is
// forgotten, and when the service's name changes hands the remembered
// notifications of the old service are shown again on the new one
// (remembered.h says why ids belong to one service process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/notify/connection.h"
#include "internal/notify/remembered.h"

namespace vardel::notify {

// One answer of the user: acknowledge (Snooze and Open false), snooze or open.
struct Action {
  std::string EventID;
  std::string URL;
  bool Snooze = false;
  bool Open = false;
  // The service's activation token for an open, when it sent one right
  // before the press: the program started for it may then take the focus.
  std::string ActivationToken;

  bool operator==(const Action&) const = default;
};

struct Options {
  // How long a call may wait for its reply.
  Duration call_timeout = std::chrono::seconds(25);
  // How many notifications are remembered at most (see Remembered).
  std::size_t remember_limit = 4096;
};

class Notifier {
 public:
  // Connects to the session bus, checks that a notification service
  // answers, subscribes to its signals and to changes of the service's
  // owner, and starts the watcher. The service check ends when ctx is
  // cancelled; the subscriptions are not cancellable.
  static Result<std::unique_ptr<Notifier>> New(const Context& ctx, std::string app_name, Options options = {});

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Shows n, replacing the earlier notification of its event, and remembers
  // it when it can be answered.
  Error Show(const Context& ctx, const Notification& n);
  // Closes the latest remembered notification of the event. True when it
  // was closed, or dropped while waiting to be shown again; false and no
  // error when the event has no remembered notification.
  Result<bool> Dismiss(const Context& ctx, std::string_view event_id);

  // The receiving end of the action queue. It ends after the connection is
  // closed or lost and the actions queued before have been taken.
  BoundedQueue<Action>& Actions() { return actions_; }

  // Closes the connection and waits for the bus thread and the watcher to
  // end. Acts once; safe from any thread, also concurrently; later calls
  // return success at once, calls made while the first runs wait for it.
  Error Close();

 private:
  Notifier(std::string app_name, Options options, std::unique_ptr<Connection> conn);

  Error start(const Context& ctx);
  // The body as the service is to read it.
  std::string bodyText(const std::string& body) const;
  MethodCall notify(const std::string& destination, const Notification& n, const std::vector<std::string>& actions,
                    std::uint32_t replaces_id, const std::string& body) const;
  // Records what a Notify reply says, on the bus thread.
  void shown(const Reply& r, const Notification& n);
  void watch();
  void ownerChanged(const Signal& s);
  // Shows the notifications that wait for a service on owner, from the bus
  // thread.
  void showAgain(const std::string& owner);

  const std::string appName_;
  const Options options_;
  std::unique_ptr<Connection> conn_;
  BoundedQueue<Action> actions_{16};
  BoundedQueue<Signal> signals_{16};
  std::thread watcher_;
  std::once_flag closeOnce_;

  // The service reads the body as markup: it is escaped.
  std::atomic<bool> bodyMarkup_{false};

  std::mutex mu_;  // guards remembered_
  Remembered remembered_;

  // The last ActivationToken signal; it counts for the press that follows
  // it only. Used by the watcher alone.
  struct Token {
    NotificationRef ref;
    std::string token;
  };
  std::optional<Token> token_;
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
