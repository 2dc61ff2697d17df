// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the D-Bus session bus.
//
// A Notifier lives on the agent's loop (loop.h) and owns everything here:
// its connection to the bus (connection.h), the table of remembered
// notifications (remembered.h), the service's capabilities and owner, and
// the file that keeps the table across restarts (saved.h). It handles the
// replies to its calls and the service's signals in the order they arrive,
// so a reply and a signal about the same notification are never seen out
// of order. Nothing in it waits: Show, Dismiss, Start and Close take a
// callback, which runs once, on a later iteration of the loop than the
// call that started it. A button press becomes an Action handed to
// Handlers::action at once.
//
// When the service's owner changes, the notifications that the user still
// has to act on come back on the next service; when no service takes a
// notification at all, or none answers within the call limit, it waits for
// one in the same way (remembered.h has the rules), and a reply that comes
// after the limit still puts it on screen. What waits is tried again on a
// timer, which runs only while something waits and no call that would show
// it is under way. When the connection to the bus is lost, Handlers::lost
// is told, so that the agent can stop: it never reconnects.
//
// The Notifier must not be destroyed from inside one of its callbacks,
// except Close's done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/loop/loop.h"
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

// The agent's own notice about itself, not an alert: at most one on screen.
struct Notice {
  std::string Title;
  std::string Body;

  bool operator==(const Notice&) const = default;
};

// What Show did with a notification.
struct Shown {
  // Empty: the notification is on screen. Otherwise why no notification
  // service took it (or answered within the call limit): it waits, is shown
  // as soon as a service is there, and its delivery then goes to
  // Handlers::delivery, once.
  Error waiting;
};

struct Options {
  // How long a call may wait for its reply. A Notify without one by then
  // waits for a service (Shown::waiting), but its reply still counts when
  // it comes.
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
  // What waits for a notification service is tried again this long after
  // the last try ended, then twice as long each time, up to retry_last.
  Duration retry_first = std::chrono::seconds(5);
  Duration retry_last = std::chrono::seconds(60);
};

// What the Notifier hands on as it happens. Each runs on the loop, must
// not block, and may be left empty.
struct Handlers {
  // A press that yields an action. false: no room (the agent's answers are
  // busy and 16 wait); the Notifier then logs that the press was dropped,
  // and the notification takes presses again.
  std::function<bool(const Action&)> action;
  // A delivery whose notification waited for a service is now on screen.
  std::function<void(const Delivery&)> delivery;
  // Once: the connection to the session bus was lost (never after Close).
  std::function<void(const Error&)> lost;
};

class Notifier {
 public:
  // Connects to the session bus and attaches the connection to the loop.
  static Result<std::unique_ptr<Notifier>> New(loop::Loop& loop, std::string app_name, Options options,
                                               Handlers handlers);

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Writes what is to be kept and closes the connection at once, without
  // waiting for replies; callbacks that have not run never do.
  ~Notifier();

  // Checks that a notification service answers, then subscribes to its
  // signals and to changes of the service's owner, one call after the
  // other; done runs once, with the first failure. Call once, first.
  void Start(std::function<void(const Error&)> done);
  // Ends the service check of Start, if it still waits: Start's done gets
  // the error of a cancelled check. The subscriptions are not cancellable.
  void CancelStart();

  // Shows n, replacing the earlier notification of its event, and remembers
  // it when it can be answered. Fails when the service answers with an
  // error or the connection is gone; when there is no service to answer,
  // n waits for one (Shown::waiting).
  void Show(Notification n, std::function<void(Result<Shown>)> done);
  // Closes the latest notification of the event. True when it was closed,
  // or dropped while waiting for a service; false and no error when the
  // event has no remembered notification.
  void Dismiss(std::string event_id, std::function<void(Result<bool>)> done);
  // The answer to a press could not be given: the notification it came
  // from takes presses again. When its service closed it on the press (as
  // most do), it is shown again, with the same texts and buttons; its
  // delivery is not handed on a second time.
  void Unanswered(const Action& action);

  // Shows the notice, or replaces the one on screen in place. It is not
  // remembered for presses, never acknowledged, has no buttons, normal
  // urgency and expire timeout 0 (stays until closed). While it is up it
  // comes back on a new service, and it is kept in the kept file, so that a
  // restarted agent replaces or closes the copy its last run left (after
  // Restore, that copy is the notice that is up). A notice that no service
  // takes waits, and is tried again, like an alert. Nothing is logged.
  void ShowNotice(Notice n);
  // Closes it (nothing when none is up).
  void CloseNotice();

  // Takes back the notifications that the agent's last run had on screen,
  // from Options::saved_file (or, when that does not exist, from the file
  // that agents kept before file names told servers apart, if it is this
  // server's: it is removed then), and logs what it did. Call once, after
  // Start succeeded. The file's directory must be the user's own and closed
  // to others; otherwise nothing is kept, read or written, and one line
  // says so.
  void Restore();

  // Stops: calls already sent get up to Connection::kDrain for their
  // replies (what those replies start still runs), then the connection is
  // closed, what is to be kept is written and done runs. Show and Dismiss
  // fail from the call on. done may destroy the Notifier.
  void Close(std::function<void()> done);

 private:
  template <class T>
  using Done = std::function<void(Result<T>)>;
  enum class Life {
    kRunning,
    kClosing,  // Close waits for the connection to close
    kClosed,   // closed, or the connection was lost
  };

  Notifier(loop::Loop& loop, std::string app_name, Options options, Handlers handlers);

  enum class Keep { kUnchecked, kYes, kNo };
  // The notice: what is wanted on screen, and where it is.
  struct NoticeState {
    std::optional<Notice> want;         // none: no notice is to be up
    std::uint64_t version = 0;          // of want: ShowNotice counts it up
    std::optional<NotificationRef> on;  // where a service shows it
    bool sending = false;               // a Notify of it is out, within the call limit
    int late = 0;                       // Notifies of it out past the call limit
  };

  MethodCall notifyCall(const std::string& destination, std::uint32_t replaces_id, const std::string& title,
                        const std::string& body, std::vector<std::string> actions, std::uint8_t urgency,
                        std::int32_t expire) const;
  MethodCall notify(const std::string& destination, const Notification& n, std::uint32_t replaces_id) const;
  void subscribe(std::size_t next, std::function<void(const Error&)> done);
  void showNew(std::shared_ptr<Notification> n, Done<Shown> done);
  void wayBackEnded(Remembered::Key key, const Error& err);
  void show(std::shared_ptr<Notification> n, std::optional<NotificationRef> replacing, Done<Shown> done);
  void showWaiting(const std::string& owner, bool stalled_too = false);
  void wayBack(Remembered::Key key, const Reply& r);
  void closeLeftover(const NotificationRef& ref);
  void closeUnwanted(const NotificationRef& ref);
  void askForService(bool stalled_too = false);
  bool noticeWaits(bool stalled_too = true) const;
  void sendNotice(const std::string& destination, std::uint32_t replaces_id);
  void noticeAnswered(const Reply& r, std::uint64_t version, bool replacing);
  void tryStarted();
  void tryEnded();
  void schedule();
  void retry();
  void onSignal(const Signal& s);
  void pressed(const Signal& s);
  void ownerChanged(const Signal& s);
  bool keeping();
  void changed();
  void save();
  void ended();
  void lost(const Error& err);

  const std::string appName_;
  const Options options_;
  const Handlers handlers_;
  Life life_ = Life::kRunning;
  std::vector<std::function<void()>> closeDone_;
  std::unique_ptr<Connection> conn_;
  // Start's service check, while it waits for its reply.
  std::optional<Connection::CallID> checking_;
  Remembered remembered_;
  bool bodyMarkup_ = false;  // the service reads the body as markup: it is escaped
  std::string owner_;        // the unique name that owns the service's name, as last heard
  std::string busID_;        // the session bus's id, for the saved file
  loop::Timer saveTimer_;    // set while a change waits to be written
  bool saveFailed_ = false;  // a failed write was reported; later ones are not
  Keep keep_ = Keep::kUnchecked;  // whether the kept file's directory may be used
  NoticeState notice_;
  // Calls out that would show what waits (Notify, or a service check before
  // a retry), within the call limit; the retry timer runs only while there
  // are none.
  int tries_ = 0;
  loop::Timer retryTimer_;
  Duration retryDelay_;  // the retry timer's next setting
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
  Later later_;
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
