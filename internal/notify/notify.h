// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the D-Bus session bus.
//
// A Notifier owns a private connection to the session bus, used by one
// thread at a time under one lock (sd-bus objects are not thread-safe). Its
// bus thread reads from it: it completes the replies and puts every signal
// that reaches the connection on the signal queue. Show and Dismiss send
// their method call themselves and wait for the bus thread to hand them the
// reply. The start-up calls go out together, and their replies are read by
// the thread that waits for them, before the bus thread starts. The watcher
// thread reads the signal queue: a button press on a notification that the
// Notifier remembers becomes an Action on the action queue, and a
// notification that the service reports closed is forgotten.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/notify/shown.h"

namespace vardel::notify {

// What is shown for one event and remembered about it.
struct Notification {
  std::string EventID;
  std::string Severity;
  std::string Level;
  std::string Title;
  std::string Body;
  std::string AckURL;     // gives the acknowledge button; the notification never expires
  std::string SnoozeURL;  // gives the snooze button, together with AckURL only
  Duration SnoozeFor{0};  // words the snooze button
  std::string URL;        // the event's page, opened by a click on the notification
};

// One answer of the user: acknowledge (Snooze and Open false), snooze or open.
struct Action {
  std::string EventID;
  std::string URL;
  bool Snooze = false;
  bool Open = false;

  bool operator==(const Action&) const = default;
};

// One value of a signal's body. Type is the value's complete D-Bus type
// ("u", "s", "as", "a{sv}", ...). Basic values are kept: unsigned integers
// and booleans as uint64, signed integers as int64, "d" as double, strings,
// object paths and signatures as text. Containers, variants and file
// descriptors keep their type only.
struct BusValue {
  std::string Type;
  std::variant<std::monostate, std::uint64_t, std::int64_t, double, std::string> Value;
};

// A signal as it reached the connection. Name is the interface, a point and
// the member.
struct Signal {
  std::string Sender;
  std::string Path;
  std::string Name;
  std::vector<BusValue> Body;
};

class Notifier {
 public:
  // Connects to the session bus, checks that a notification service answers,
  // subscribes to its ActionInvoked and NotificationClosed signals and starts
  // the watcher.
  static Result<std::unique_ptr<Notifier>> New(const Context& ctx, std::string app_name);
  // New in three steps, for a caller that has other work to do meanwhile.
  // Dial opens the connection and queues the start-up calls; it starts no
  // thread and waits for nothing, so the bus handshake runs while the caller
  // goes on. Start waits for the replies, reading them on the calling
  // thread; on failure the Notifier is closed. StartWatching starts the bus
  // thread and the watcher: signals that come before it are dropped. Show
  // and Dismiss call it when it has not been called; it acts once, and not
  // at all after Close.
  static Result<std::unique_ptr<Notifier>> Dial(std::string app_name);
  Error Start(const Context& ctx);
  void StartWatching();

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Shows n, replacing the earlier notification of its event, and remembers
  // it when it can be answered.
  Error Show(const Context& ctx, const Notification& n);
  // Asks the service to close the latest remembered notification of the
  // event. True when a CloseNotification call succeeded; false and no error
  // when the event has no remembered notification.
  Result<bool> Dismiss(const Context& ctx, std::string_view event_id);

  // The receiving end of the action queue. It ends after the connection is
  // closed or lost and the actions queued before have been taken.
  BoundedQueue<Action>& Actions() { return actions_; }

  // Closes the connection and waits for the bus thread and the watcher to
  // end. Acts once; safe from any thread, also concurrently; later calls
  // return success at once, calls made while the first runs wait for it.
  Error Close();

 private:
  struct Call;
  struct Bus;  // the connection and the bus thread

  explicit Notifier(std::string app_name);

  std::uint32_t replaces(std::string_view event_id);
  void watch(BoundedQueue<Signal>& signals);
  void forget(std::uint32_t id);

  // Sends a method call and waits for its reply, the cancellation of ctx or
  // the end of the connection.
  Result<std::uint32_t> roundTrip(const Context& ctx, const std::shared_ptr<Call>& call);
  // Waits for the reply of a call that Bus::Send has started (sent false:
  // it found the connection closed).
  Result<std::uint32_t> await(const Context& ctx, const std::shared_ptr<Call>& call, bool sent);

  const std::string appName_;
  std::unique_ptr<Bus> conn_;
  BoundedQueue<Action> actions_{16};
  BoundedQueue<Signal> signals_{16};

  std::mutex mu_;  // guards shown_ only
  ShownTable shown_;  // what a button press on a shown notification needs

  // The start-up calls, from Dial to Start: the connection, GetCapabilities
  // and one AddMatch per subscription.
  std::shared_ptr<Call> start_, caps_, matches_[2];
  bool sent_ = false;

  std::mutex watchMu_;  // guards watching_ and closing_, and watcher_ until closing_
  std::atomic<bool> watching_{false};
  bool closing_ = false;
  std::once_flag closeOnce_;
  std::thread watcher_;
};

// Module internals, declared here for the module's tests.

// Action keys and labels, alternating: acknowledge, snooze, default.
std::vector<std::string> actionsFor(const Notification& n);
// 0 low, 1 normal, 2 critical: from the level "L0" to "L3" when it is one of
// those, else from the severity.
std::uint8_t urgency(std::string_view level, std::string_view severity);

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
std::optional<Action> actionFor(const Remembered& n, std::string_view key);

}  // namespace vardel::notify
