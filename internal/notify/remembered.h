// The notifications the agent remembers: those the user can still answer,
// each under the service connection that showed it and the id that
// connection gave it.
//
// Notification ids are numbers of one service process: a notification
// service that is restarted numbers from 1 again, and its ids then name
// other notifications, possibly another application's. So an entry is keyed
// by the owner (the unique bus name of the connection that answered the
// Notify call) and the id together, and only that owner's signals reach it.
//
// When the owner leaves the bus, its notifications leave the screen with it.
// The latest notification of each event then waits to be shown again on the
// next service, unless it is being closed; the Notifier shows it there and
// the entry moves to the new owner's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"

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

// A notification as one service connection knows it.
struct NotificationRef {
  std::string owner;  // the unique bus name of the service connection
  std::uint32_t id = 0;

  bool operator==(const NotificationRef&) const = default;
};

class Remembered {
 public:
  // At most `limit` entries are kept; past it the oldest is forgotten first,
  // so that a service that never reports closings cannot grow the agent
  // without bound.
  explicit Remembered(std::size_t limit) : limit_(limit) {}

  // ref showed n, which becomes the latest notification of its event. An
  // earlier notification of the event that waits to be shown again is
  // dropped; one still on screen stays until the service reports it closed.
  void Put(const NotificationRef& ref, const Notification& n);
  // The notification ref names, wherever it stands (also while it waits to
  // be shown again: a press that came before its service left still
  // counts); null when it is not remembered.
  const Notification* Find(const NotificationRef& ref) const;
  // The service reported ref closed.
  void Forget(const NotificationRef& ref);

  // A new notification of the event is about to be shown: the one it
  // replaces on screen, which is the event's latest while it is on screen.
  // One of the event's that is on its way back to the screen is dropped, so
  // that the new one takes its place; when it arrives, ShownAgain says so
  // and the caller closes it.
  std::optional<NotificationRef> Replacing(std::string_view event_id);

  // What closing the notification of an event takes.
  struct Closing {
    bool found = false;                  // the event had a remembered notification
    std::optional<NotificationRef> ref;  // the one to close on screen; none when it was
                                         // waiting to be shown again and is simply dropped
  };
  // The event's latest notification is closed: one on screen is marked so
  // that it is never shown again (it stays remembered until the service
  // reports it closed); one waiting to be shown again is dropped.
  Closing Close(std::string_view event_id);

  // The notification service now belongs to new_owner (empty: nobody).
  // Notifications of every other owner have left the screen: the latest of
  // each event waits to be shown again unless it is being closed; the rest
  // are forgotten. Returns how many wait.
  std::size_t OwnerChanged(const std::string& new_owner);

  // The notifications that wait to be shown again, oldest first, marked as
  // being shown again. Each ends with ShownAgain or ShowAgainFailed.
  std::vector<std::pair<NotificationRef, Notification>> TakeWaiting();
  // Showing `was` again failed; it waits again.
  void ShowAgainFailed(const NotificationRef& was);
  // `was` was shown again as `now`, and is remembered under it. False when
  // it was dropped meanwhile (closed, answered or replaced): the caller then
  // closes `now`.
  bool ShownAgain(const NotificationRef& was, const NotificationRef& now);

  // How many wait to be shown again and are not being shown yet.
  std::size_t Waiting() const { return waiting_; }
  std::size_t Size() const { return entries_.size(); }

 private:
  enum class State {
    kShown,         // on screen
    kClosing,       // on screen, asked to close: never shown again
    kWaiting,       // its service left; to be shown again
    kShowingAgain,  // a Notify to show it again is under way
  };
  struct Entry {
    Notification n;
    State state = State::kShown;
    std::uint64_t seq = 0;  // order of first showing: for the limit, and for showing again
  };

  struct Hash {
    std::size_t operator()(const NotificationRef& r) const {
      return std::hash<std::string>()(r.owner) ^ (std::hash<std::uint32_t>()(r.id) * 31);
    }
  };
  using Entries = std::unordered_map<NotificationRef, Entry, Hash>;

  void insert(const NotificationRef& ref, Notification n, State state, std::uint64_t seq);
  void erase(Entries::iterator it);

  std::size_t limit_;
  std::uint64_t nextSeq_ = 0;
  std::size_t waiting_ = 0;  // entries in kWaiting
  Entries entries_;
  std::unordered_map<std::string, NotificationRef> latest_;  // by event id
};

}  // namespace vardel::notify
