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
//    is answered; until then it stays, voided, so that a run that ends
//    first leaves it to the next one to close (Saved, Restore).
//  - A Notify that gets no reply within the call limit leaves its entry
//    stalled: it waits for a service like one that no service took, and
//    the reply, should it come late, still puts it on screen there. A
//    retry may send it again meanwhile; whichever reply comes first puts it
//    on screen, and a copy that lands after it is closed.
//  - Most services close a notification when one of its buttons is
//    pressed. One whose acknowledge or snooze is under way is then held
//    off screen until the answer's outcome: a failed answer shows it again
//    (Unanswered), a given one forgets it (Close).
// Each entry is in one stage (Stage, with the table of its changes), and
// moves from one to the next in one place, which keeps the indexes in step
// and logs the changes a user would want to know of. Used on the agent's
// loop only, like the Notifier (notify.h).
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

#include "internal/base/duration.h"
#include "internal/base/error.h"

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

  // Where an entry is in its life. Off screen: waiting, superseded,
  // returning, stalled, voided, held; on screen (Entry::on says where):
  // shown, answering, closing, closing after an answer. What is not a stage
  // is an attribute of the entry: owed, outdated, was.
  //
  // The changes. An operation marked (event) acts on the latest entry of
  // the event; gone means forgotten. After the arrow: what the Notifier
  // does about it.
  //
  //  stage       what happens           new stage     the Notifier
  //  waiting     Replacing (event)      superseded    the new one replaces `was` in place, when
  //                                                   the service that owns the name shows it
  //              Shown, Wait (event)    gone          (the new one takes its place)
  //              Close (event)          gone          closes `was` there, as for Replacing
  //              TakeWaiting            returning     sends Notify (in place of `was` there)
  //              ShownAgain             shown         as from returning (a late reply of an
  //                                                   earlier Notify of it)
  //  superseded  NotSuperseded          waiting       (the new one failed)
  //              Replacing (event)      superseded    as from waiting
  //              Shown, Wait, Close     gone          as from waiting
  //              TakeWaiting            superseded    nothing: the old text must not come back
  //              ShownAgain             superseded    closes it where it landed
  //  returning   ShownAgain             shown         hands the delivery on if owed; logs
  //                                                   "notification shown again" unless owed or
  //                                                   shown in place of `was`
  //                                     gone          the same, when there is nothing to answer on it
  //              ShowAgainFailed        waiting       logs "showing notification again"
  //              Overdue                stalled       what waited for its way back goes on
  //              Replacing (event)      returning     the new one waits for the way back to end
  //              Shown, Wait, Close     voided        Close closes `was`, as from waiting
  //              the connection ends    returning     nothing: the kept file leaves it to the next run
  //  stalled     ShownAgain             shown, gone   as from returning
  //              ShowAgainFailed        waiting       as from returning
  //              TakeWaiting (a retry)  returning     sends Notify again; a later reply of the
  //                                                   first one is taken like this one's
  //              Replacing (event)      voided        the new one replaces nothing: the late
  //                                                   reply could still put the old text there
  //              Shown, Wait, Close     voided        as from returning
  //              the connection ends    stalled       as from returning
  //  voided      ShownAgain             gone          closes it where it landed
  //              ShowAgainFailed        gone          logs as from returning; closes `was`, as
  //                                                   from waiting
  //  shown       ack or snooze pressed  answering     hands the action on (an open: stays shown)
  //              Close (event)          closing       sends CloseNotification, when its service
  //                                                   still owns the name
  //              Shown (event)          shown         an update without buttons outdates it
  //              Shown (its own ref)    gone          (replaced under its id)
  //              OwnerLeft              waiting       when it comes back (latest, acknowledge URL,
  //                                                   not outdated); shows it on the next service
  //                                     gone          otherwise
  //              Forget                 gone          (the service closed it)
  //  answering   pressed                answering     nothing: the answer is under way
  //              Unanswered             shown         (it takes presses again)
  //              Close (event)          closing after an answer, as from shown
  //              Forget                 held          when it comes back, as for OwnerLeft
  //                                     gone          otherwise
  //              the rest                             as from shown
  //  held        Unanswered             waiting       shows it again at once: not owed, so no
  //                                                   delivery is handed on; logs "notification
  //                                                   shown again" once it is
  //              Close (event)          gone          nothing: its service closed it already
  //              Replacing (event)      held          the new one replaces nothing
  //              Shown, Wait (event)    gone          (the new one takes its place)
  //  closing     ack or snooze pressed  closing after an answer, as from shown
  //              Close (event)          closing       sends CloseNotification again
  //              OwnerLeft              gone
  //              the rest                             as from shown
  //  closing after an answer
  //              pressed                (the same)    nothing
  //              Unanswered             closing
  //              the rest                             as from closing
  //
  // Past the limit the oldest entry is gone, whatever its stage, without a
  // word, except the entries whose answer is under way (answering, held,
  // closing after an answer): the agent has few answers out at a time, and
  // a failed one must find its entry. Restore puts entries in waiting or
  // shown.
  enum class Stage : std::uint8_t {
    kWaiting,     // off screen, to be shown when a service is there
    kSuperseded,  // waiting, and a newer notification of its event is on its way
    kReturning,   // its Notify (shown again) is out
    kStalled,     // its Notify passed the call limit unanswered: it waits, and a late reply still counts
    kVoided,      // closed or outdone while returning or stalled: closed where it lands
    kHeld,        // its service closed it while its answer was under way: off screen until the outcome
    kShown,
    kAnswering,        // an acknowledge or snooze is under way: presses count for nothing
    kClosing,          // asked to close; stays until the service reports it closed
    kClosingAnswered,  // closing, and an answer was under way: presses count for nothing
  };
  static bool OnScreen(Stage s) { return s >= Stage::kShown; }
  // Whether the entry waits for a service to show it, or for the end of
  // its way there: off screen, and not held.
  static bool OffScreen(Stage s) { return s < Stage::kHeld; }
  // Whether a press on the notification yields an action.
  static bool TakesPresses(Stage s) { return s == Stage::kShown || s == Stage::kClosing; }

  struct Entry {
    Notification n;
    Stage stage = Stage::kWaiting;
    std::optional<NotificationRef> on;   // where it is on screen, in the stages on screen
    // Where it was on screen before: the agent's last run showed it there
    // (a restart), the notification it is to replace is there (waiting,
    // stalled), or its service closed it there (held).
    std::optional<NotificationRef> was;
    bool owed = false;      // never shown yet: its delivery is acknowledged once it is
    bool outdated = false;  // a later notification of its event without buttons took its place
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
  // n's Notify passed the call limit without a reply: it waits as Wait's,
  // stalled, and the call's reply, should it still come, is taken with
  // ShownAgain or ShowAgainFailed of the key returned.
  Key Stalled(const Notification& n, std::optional<NotificationRef> was = std::nullopt);

  // The entry on screen as ref; null when none is.
  const Entry* Find(const NotificationRef& ref) const;
  // The service reported ref closed. One whose answer is under way is held
  // off screen, when it would come back after its service left.
  void Forget(const NotificationRef& ref);
  // An acknowledge or snooze pressed on ref was handed on: later presses
  // count for nothing, until Unanswered.
  void Answering(const NotificationRef& ref);
  // The answer to a press on ref, of the event, could not be given: the
  // notification takes presses again. True when its service had closed it
  // (held): it waits now, to be shown again.
  bool Unanswered(const NotificationRef& ref, std::string_view event_id);

  // What closing the notification of an event takes.
  struct Closing {
    bool found = false;                  // the event had a latest entry
    // The one to close on screen: where it is, or, for one that waited,
    // where the agent's last run showed it (it may still be there); none
    // when it waited and is on no screen.
    std::optional<NotificationRef> ref;
  };
  // The event is done with: its latest entry on screen is closing (it
  // stays until the service reports it closed), one on its way back is
  // voided, and one that waits is dropped.
  Closing Close(std::string_view event_id);

  // The service connection `owner` left the bus, and its notifications the
  // screen. Returns how many entries are off screen now.
  std::size_t OwnerLeft(const std::string& owner);

  // The entries that wait (stage waiting; with stalled_too, stalled as
  // well), oldest first, now returning. Each ends with ShownAgain,
  // ShowAgainFailed or Overdue.
  std::vector<std::pair<Key, Entry>> TakeWaiting(bool stalled_too = false);
  // A Notify of entry `key` is on screen as ref. Returns the entry as it
  // was (its `owed` says whether its delivery is to be acknowledged now),
  // or none when that copy is not wanted: the entry was voided or dropped
  // meanwhile, or is on screen already (through another Notify of it). The
  // caller then closes ref, unless Holds(ref).
  std::optional<Entry> ShownAgain(Key key, const NotificationRef& ref);
  // The service did not show `key` (why: its error); it waits again. One
  // that was voided is forgotten instead, and where the last run showed it
  // is returned, for the caller to close. (When the connection ended, call
  // nothing: the entry stays returning for Saved.)
  std::optional<NotificationRef> ShowAgainFailed(Key key, const Error& why);
  // The Notify of `key` passed the call limit without a reply: a returning
  // entry is stalled now; its reply is still taken.
  void Overdue(Key key);
  // Whether ref is where the latest notification of an event is: a copy
  // that is not wanted but landed there (in place) is left alone, since
  // closing it would close that event's notification.
  bool Holds(const NotificationRef& ref) const;

  // Whether an entry waits for a service to show it (waiting or stalled):
  // a retry has something to do.
  bool ToShow() const;

  // How many entries are off screen, other than held: waiting, superseded,
  // returning, stalled or voided.
  std::size_t Waiting() const { return offScreen_.size(); }
  std::size_t Size() const { return entries_.size(); }

  // What is worth keeping across a restart of the agent: entries on screen
  // and entries off screen after having been shown (a delivery never shown
  // was never acknowledged, so the server sends it again), held ones
  // included (whether their answer reached the server is not known: the
  // next run shows them again), oldest first, and those closing or voided
  // where they are or were on screen: the next run closes them, should
  // this one end before the service has.
  std::vector<const Entry*> Saved() const;
  // Puts back what Saved gave in the last run, as far as the service that
  // owns the name now (`owner`) still shows it. Its entries that come back
  // after a service change (see above) wait with `was` set, so that showing
  // them again replaces them in place and the service learns who answers
  // for them; its other entries (only a page, or outdated) are remembered
  // on screen as they are: showing them again could bring back one that
  // expired. Entries of any other owner wait like those of a service that
  // left. Entries that were closing or voided are not taken back; those on
  // the owner are returned for the caller to close. Every entry comes back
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

  // Not a stage: moving an entry there forgets it.
  static constexpr auto kGone = static_cast<Stage>(0xff);

  Key add(Entry e);
  // Moves entry `key` to stage `to`, keeping the indexes in step, and logs
  // the changes a user would want to know of. `on`: where it landed, when
  // it comes on screen (or is gone on landing); `why`: the error that
  // ended its way back without it.
  void move(Key key, Stage to, const std::optional<NotificationRef>& on = std::nullopt, const Error& why = {});
  void erase(Key key);
  // An entry off screen gives way to a newer one of its event: forgotten,
  // or voided when it is returning.
  void drop(Key key);
  // Whether the entry comes back after its service left.
  bool comesBack(Key key, const Entry& e) const;
  bool isLatest(Key key, const Entry& e) const;
  Key waits(const Notification& n, std::optional<NotificationRef> was, Stage stage);

  std::size_t limit_;
  Key next_ = 0;
  std::map<Key, Entry> entries_;  // oldest first
  std::unordered_map<NotificationRef, Key, RefHash> byRef_;  // the entries on screen
  std::unordered_map<std::string, Key> latest_;              // by event id; never a voided entry
  std::set<Key> offScreen_;  // the entries in the stages OffScreen, oldest first
};

}  // namespace vardel::notify
