// The notifications the agent remembers: those the user can still answer,
// and those that wait for a notification service to show them.
//
// Notification ids are numbers of one service process: a notification
// service that is restarted numbers from 1 again, and its ids then name
// other notifications, possibly another application's. So a notification
// on screen is known by the owner (the unique bus name of the connection
// that answered the Notify call) and the id together, and only that
// owner's signals reach it.
//
// The rules, all kept by this one class:
//  - A notification that the user can answer (it has an event id and an
//    acknowledge URL or a page) is remembered while it is on screen, until
//    its service reports it closed.
//  - Each event has at most one latest entry: the one that a new
//    notification of the event replaces (on screen through replaces_id;
//    one that is not on screen is dropped and the new one takes its place).
//  - An entry waits, off screen, when no service took it (Show found none)
//    or when its service left the bus. A waiting entry is shown as soon as
//    a service is there; the delivery of one that was never shown is
//    acknowledged then.
//  - When a service leaves, only what the user still has to act on comes
//    back: the latest entry of each event, if it has an acknowledge URL
//    (such notifications never expire by themselves), is not being closed,
//    and was not outdated by a later notification of the event without
//    buttons. Everything else of that service is forgotten.
//  - An entry on its way back (its Notify is out) that is closed, or whose
//    event gets a newer notification, meanwhile, is closed once its Notify
//    is answered; until then it stays, marked closing, so that a run that
//    ends first leaves it to the next one to close (Saved, Restore).
//
// Used by the bus thread only (notify.h), so it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  // The delivery that brought it; acknowledged once the notification is on
  // screen. Not shown.
  std::string DeliveryID;
};

// Whether the user can answer n, so that it is worth remembering on screen.
inline bool Answerable(const Notification& n) {
  return !n.EventID.empty() && (!n.AckURL.empty() || !n.URL.empty());
}

// A notification as one service connection knows it.
struct NotificationRef {
  std::string owner;  // the unique bus name of the service connection
  std::uint32_t id = 0;

  bool operator==(const NotificationRef&) const = default;
};

class Remembered {
 public:
  // Entries are numbered in the order they were made; showing again goes
  // oldest first.
  using Key = std::uint64_t;

  struct Entry {
    Notification n;
    std::optional<NotificationRef> on;  // where it is on screen; none while it waits
    bool showing = false;   // waiting, and a Notify to show it is under way
    bool closing = false;   // asked to close, or outdone on its way back: never shown again
    bool answered = false;  // acknowledged or snoozed by the user: later presses count for nothing
    bool outdated = false;  // a later notification of its event without buttons took its place
    bool owed = false;      // never shown yet: its delivery is acknowledged once it is
    bool superseded = false;  // waiting, and a newer notification of its event is on its way
    std::optional<NotificationRef> was;  // before the agent restarted it was on screen here
  };

  // At most `limit` entries are kept; past it the oldest is forgotten first,
  // so that a service that never reports closings cannot grow the agent
  // without bound.
  explicit Remembered(std::size_t limit) : limit_(limit) {}

  // A new notification of the event is about to be shown on the service
  // connection `owner`: what it replaces.
  struct Replace {
    // The notification it replaces on screen: the event's latest entry
    // where it is, or, for one that waits to be taken over from the
    // agent's last run, where that run showed it on `owner`.
    std::optional<NotificationRef> ref;
    // The event's latest entry is on its way back to the screen (its
    // Notify is out): ask again once that way has ended (ShownAgain,
    // ShowAgainFailed, or the connection's end), so that the new one
    // replaces it wherever it lands, never beside it.
    std::optional<Key> after;
  };
  // An entry that waits is superseded from now on: no takeover or showing
  // again starts for it, which would bring its old text back beside the
  // new, until Shown or Wait drops it, or NotSuperseded puts it back.
  Replace Replacing(std::string_view event_id, const std::string& owner);
  // The new notification of the event failed: what it was to replace waits
  // again as before.
  void NotSuperseded(std::string_view event_id);
  // n is on screen as ref. It becomes the latest of its event and, if the
  // user can answer it, is remembered; an update without buttons outdates
  // the entry it replaced, which stays for presses until it is closed.
  void Shown(const NotificationRef& ref, Notification n);
  // No service took n: it waits as the latest of its event, and its
  // delivery is owed. `was`: where the agent's last run showed the event,
  // when n was to replace that copy; showing n later replaces it there.
  void Wait(const Notification& n, std::optional<NotificationRef> was = std::nullopt);

  // The entry on screen as ref; null when none is.
  Entry* Find(const NotificationRef& ref);
  // The service reported ref closed.
  void Forget(const NotificationRef& ref);

  // What closing the notification of an event takes.
  struct Closing {
    bool found = false;                  // the event had a latest entry
    // The one to close on screen: where it is, or, for one that waited,
    // where the agent's last run showed it (it may still be there); none
    // when it waited and is on no screen.
    std::optional<NotificationRef> ref;
  };
  // The event is done with: its latest entry, on screen or on its way
  // back, is marked closing (it stays until the service reports it closed,
  // or its way back ends); one that waits is dropped.
  Closing Close(std::string_view event_id);

  // The service connection `owner` left the bus, and its notifications the
  // screen. Returns how many entries wait now.
  std::size_t OwnerLeft(const std::string& owner);

  // The entries that wait and are not under way, oldest first, marked under
  // way. Each ends with ShownAgain or ShowAgainFailed.
  std::vector<std::pair<Key, Entry>> TakeWaiting();
  // The entry `key` is on screen as ref. Returns the entry as it was (its
  // `owed` says whether its delivery is to be acknowledged now), or none
  // when it was closed or dropped meanwhile: the caller then closes ref.
  std::optional<Entry> ShownAgain(Key key, const NotificationRef& ref);
  // The service did not show `key`; it waits again. One that is closing is
  // forgotten instead, and where the last run showed it is returned, for
  // the caller to close. (When the connection ended, call nothing: the
  // entry stays on its way for Saved.)
  std::optional<NotificationRef> ShowAgainFailed(Key key);

  // How many entries wait, under way or not.
  std::size_t Waiting() const { return waiting_.size(); }
  std::size_t Size() const { return entries_.size(); }

  // What is worth keeping across a restart of the agent: entries on screen
  // and entries that wait after having been shown (a delivery never shown
  // was never acknowledged, so the server sends it again), oldest first,
  // and those closing where they are or were on screen: the next run closes
  // them, should this one end before the service has.
  std::vector<const Entry*> Saved() const;
  // Puts back what Saved gave in the last run, as far as the service that
  // owns the name now (`owner`) still shows it. Its entries that come back
  // after a service change (see above) wait with `was` set, so that showing
  // them again replaces them in place and the service learns who answers
  // for them; its other entries (only a page, or outdated) are remembered
  // on screen as they are: showing them again could bring back one that
  // expired. Entries of any other owner wait like those of a service that
  // left. Entries that were closing are not taken back; those on the
  // owner are returned for the caller to close. Every entry comes back
  // taking presses: whether an answer of the last run reached the server
  // is not known.
  struct Restored {
    std::size_t taken_over = 0;   // of the owner, remembered on screen or to be shown in place
    std::size_t shown_again = 0;  // of other owners, waiting
    std::vector<NotificationRef> to_close;
  };
  Restored Restore(std::vector<Entry> saved, const std::string& owner);

 private:
  struct RefHash {
    std::size_t operator()(const NotificationRef& r) const {
      return std::hash<std::string>()(r.owner) ^ (std::hash<std::uint32_t>()(r.id) * 31);
    }
  };

  Key add(Entry e);
  void erase(Key key);
  // Drops an entry that waits: at once, or, on its way back, by marking it
  // closing.
  void drop(Key key);
  // Whether the entry comes back after its service left.
  bool comesBack(Key key, const Entry& e) const;

  std::size_t limit_;
  Key next_ = 0;
  std::map<Key, Entry> entries_;  // oldest first
  std::unordered_map<NotificationRef, Key, RefHash> byRef_;  // the entries on screen
  std::unordered_map<std::string, Key> latest_;              // by event id
  std::set<Key> waiting_;                                    // the entries off screen, oldest first
};

}  // namespace vardel::notify
