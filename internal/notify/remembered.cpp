#include "internal/notify/remembered.h"

#include <utility>

#include "internal/base/log.h"

namespace vardel::notify {

namespace {

// An acknowledge or snooze of the entry is under way: its outcome must find
// the entry.
bool answerUnderWay(Remembered::Stage s) {
  using Stage = Remembered::Stage;
  return s == Stage::kAnswering || s == Stage::kHeld || s == Stage::kClosingAnswered;
}

}  // namespace

Remembered::Key Remembered::add(Entry e) {
  const Key key = next_++;
  if (OnScreen(e.stage)) byRef_[*e.on] = key;
  if (OffScreen(e.stage)) offScreen_.insert(key);
  if (!e.n.EventID.empty()) latest_[e.n.EventID] = key;
  entries_.emplace(key, std::move(e));
  if (entries_.size() > limit_) {
    for (const auto& [oldest, old] : entries_) {
      if (oldest != key && !answerUnderWay(old.stage)) {
        erase(oldest);
        break;
      }
    }
  }
  return key;
}

void Remembered::erase(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  if (e.on) byRef_.erase(*e.on);
  offScreen_.erase(key);
  if (isLatest(key, e)) latest_.erase(e.n.EventID);
  entries_.erase(it);
}

bool Remembered::isLatest(Key key, const Entry& e) const {
  auto latest = latest_.find(e.n.EventID);
  return latest != latest_.end() && latest->second == key;
}

void Remembered::move(Key key, Stage to, const std::optional<NotificationRef>& on, const Error& why) {
  Entry& e = entries_.at(key);
  const Stage from = e.stage;
  // Landed: a Notify of it was answered with where it is.
  const bool landed = OffScreen(from) && from != Stage::kVoided && on.has_value();
  if (landed && !e.owed && !(e.was && e.was->owner == on->owner)) {
    // Back on screen after its service left, or after the agent's restart
    // on another service. In place of the last run's copy, or owed to the
    // server, it is nothing new to the user.
    DefaultLogger().With({{"event_id", e.n.EventID}}).Info("notification shown again");
  }
  if (why && (from == Stage::kReturning || from == Stage::kStalled || from == Stage::kVoided)) {
    DefaultLogger().With({{"event_id", e.n.EventID}}).Warn("showing notification again", {{"error", why}});
  }
  if (to == kGone) return erase(key);

  if (OnScreen(from) && !OnScreen(to)) {
    byRef_.erase(*e.on);
    e.on.reset();
  } else if (!OnScreen(from) && OnScreen(to)) {
    e.on = on;
    byRef_[*on] = key;
  }
  if (!OffScreen(from) && OffScreen(to)) offScreen_.insert(key);
  if (OffScreen(from) && !OffScreen(to)) offScreen_.erase(key);
  // Closed where it lands: no newer notification of its event replaces it.
  if (to == Stage::kVoided && isLatest(key, e)) latest_.erase(e.n.EventID);
  e.stage = to;
}

void Remembered::drop(Key key) {
  const Stage stage = entries_.at(key).stage;
  move(key, stage == Stage::kReturning || stage == Stage::kStalled ? Stage::kVoided : kGone);
}

Remembered::Replace Remembered::Replacing(std::string_view event_id, const std::string& owner) {
  auto latest = latest_.find(std::string(event_id));
  if (latest == latest_.end()) return {};
  const Key key = latest->second;
  Entry& e = entries_.at(key);
  switch (e.stage) {
    case Stage::kReturning:
      return {std::nullopt, key};
    case Stage::kStalled:
      // Its late reply may yet put the old text on screen, in place of what
      // it was to replace: the new one goes elsewhere, and that copy is
      // closed wherever it lands.
      move(key, Stage::kVoided);
      return {};
    case Stage::kWaiting:
    case Stage::kSuperseded:
      move(key, Stage::kSuperseded);
      if (e.was && !owner.empty() && e.was->owner == owner) return {e.was, std::nullopt};
      return {};
    case Stage::kVoided:  // never the latest
    case Stage::kHeld:    // closed by its service
      return {};
    default:
      return {e.on, std::nullopt};
  }
}

void Remembered::NotSuperseded(std::string_view event_id) {
  auto latest = latest_.find(std::string(event_id));
  if (latest != latest_.end() && entries_.at(latest->second).stage == Stage::kSuperseded) {
    move(latest->second, Stage::kWaiting);
  }
}

void Remembered::Shown(const NotificationRef& ref, Notification n) {
  const bool answerable = Answerable(n);
  if (auto latest = latest_.find(n.EventID); !n.EventID.empty() && latest != latest_.end()) {
    Entry& e = entries_.at(latest->second);
    if (!OnScreen(e.stage)) {
      drop(latest->second);  // it waited; the new one takes its place
    } else if (!answerable) {
      e.outdated = true;
    }
  }
  if (!answerable) return;
  // Most services replace a notification under its own id.
  if (auto same = byRef_.find(ref); same != byRef_.end()) move(same->second, kGone);
  Entry e;
  e.n = std::move(n);
  e.stage = Stage::kShown;
  e.on = ref;
  add(std::move(e));
}

void Remembered::Wait(const Notification& n, std::optional<NotificationRef> was) {
  waits(n, std::move(was), Stage::kWaiting);
}

Remembered::Key Remembered::Stalled(const Notification& n, std::optional<NotificationRef> was) {
  return waits(n, std::move(was), Stage::kStalled);
}

Remembered::Key Remembered::waits(const Notification& n, std::optional<NotificationRef> was, Stage stage) {
  if (auto latest = latest_.find(n.EventID); !n.EventID.empty() && latest != latest_.end()) {
    if (!OnScreen(entries_.at(latest->second).stage)) drop(latest->second);
  }
  Entry e;
  e.n = n;
  e.stage = stage;
  e.owed = true;
  e.was = std::move(was);
  return add(std::move(e));
}

const Remembered::Entry* Remembered::Find(const NotificationRef& ref) const {
  auto it = byRef_.find(ref);
  return it == byRef_.end() ? nullptr : &entries_.at(it->second);
}

void Remembered::Forget(const NotificationRef& ref) {
  auto it = byRef_.find(ref);
  if (it == byRef_.end()) return;
  const Key key = it->second;
  Entry& e = entries_.at(key);
  // Closed by the press whose answer is under way, as most services do: a
  // failed answer brings it back.
  if (e.stage == Stage::kAnswering && comesBack(key, e)) {
    move(key, Stage::kHeld);
    e.was = ref;
    return;
  }
  move(key, kGone);
}

void Remembered::Answering(const NotificationRef& ref) {
  auto it = byRef_.find(ref);
  if (it == byRef_.end()) return;
  const Stage stage = entries_.at(it->second).stage;
  if (stage == Stage::kShown) move(it->second, Stage::kAnswering);
  if (stage == Stage::kClosing) move(it->second, Stage::kClosingAnswered);
}

bool Remembered::Unanswered(const NotificationRef& ref, std::string_view event_id) {
  if (auto it = byRef_.find(ref); it != byRef_.end()) {
    const Stage stage = entries_.at(it->second).stage;
    if (stage == Stage::kAnswering) move(it->second, Stage::kShown);
    if (stage == Stage::kClosingAnswered) move(it->second, Stage::kClosing);
    return false;
  }
  auto latest = latest_.find(std::string(event_id));
  if (latest == latest_.end()) return false;
  Entry& e = entries_.at(latest->second);
  if (e.stage != Stage::kHeld || e.was != ref) return false;
  // Shown again as a new notification: the old id is closed.
  e.was.reset();
  move(latest->second, Stage::kWaiting);
  return true;
}

Remembered::Closing Remembered::Close(std::string_view event_id) {
  auto latest = latest_.find(std::string(event_id));
  if (latest == latest_.end()) return {};
  const Key key = latest->second;
  Entry& e = entries_.at(key);
  switch (e.stage) {
    case Stage::kShown:
      move(key, Stage::kClosing);
      return {true, e.on};
    case Stage::kAnswering:
      move(key, Stage::kClosingAnswered);
      return {true, e.on};
    case Stage::kClosing:
    case Stage::kClosingAnswered:
      return {true, e.on};
    case Stage::kHeld:  // answered; its service closed it already
      move(key, kGone);
      return {true, std::nullopt};
    default: {
      // Off screen as far as this run knows. One that the agent's last run
      // showed may still be there (its takeover has not succeeded yet).
      const std::optional<NotificationRef> was = e.was;
      drop(key);
      return {true, was};
    }
  }
}

bool Remembered::comesBack(Key key, const Entry& e) const {
  const bool answerable = e.stage == Stage::kShown || e.stage == Stage::kAnswering;
  return answerable && isLatest(key, e) && !e.n.AckURL.empty() && !e.outdated;
}

std::size_t Remembered::OwnerLeft(const std::string& owner) {
  std::vector<Key> gone;
  for (auto& [key, e] : entries_) {
    if (!OnScreen(e.stage) || e.on->owner != owner) continue;
    if (comesBack(key, e)) {
      move(key, Stage::kWaiting);  // an answer under way is forgotten with the screen it was for
    } else {
      gone.push_back(key);
    }
  }
  for (Key key : gone) move(key, kGone);
  return Waiting();
}

std::vector<std::pair<Remembered::Key, Remembered::Entry>> Remembered::TakeWaiting(bool stalled_too) {
  std::vector<std::pair<Key, Entry>> taken;
  for (Key key : offScreen_) {
    Entry& e = entries_.at(key);
    if (e.stage != Stage::kWaiting && !(stalled_too && e.stage == Stage::kStalled)) continue;
    move(key, Stage::kReturning);
    taken.emplace_back(key, e);
  }
  return taken;
}

std::optional<Remembered::Entry> Remembered::ShownAgain(Key key, const NotificationRef& ref) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.stage == Stage::kVoided) {
    move(key, kGone);
    return std::nullopt;
  }
  // Superseded, held, or on screen already: another Notify of it landed first.
  if (e.stage != Stage::kWaiting && e.stage != Stage::kReturning && e.stage != Stage::kStalled) return std::nullopt;
  const Entry before = e;
  if (!Answerable(e.n)) {
    move(key, kGone, ref);  // shown, and nothing to answer on it
    return before;
  }
  if (auto same = byRef_.find(ref); same != byRef_.end()) move(same->second, kGone);
  move(key, Stage::kShown, ref);
  e.owed = false;
  e.was.reset();
  return before;
}

std::optional<NotificationRef> Remembered::ShowAgainFailed(Key key, const Error& why) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.stage == Stage::kReturning || e.stage == Stage::kStalled) {
    move(key, Stage::kWaiting, std::nullopt, why);
    return std::nullopt;
  }
  if (e.stage != Stage::kVoided) return std::nullopt;
  const std::optional<NotificationRef> was = e.was;
  move(key, kGone, std::nullopt, why);
  return was;
}

void Remembered::Overdue(Key key) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.stage == Stage::kReturning) move(key, Stage::kStalled);
}

bool Remembered::Holds(const NotificationRef& ref) const {
  auto it = byRef_.find(ref);
  return it != byRef_.end() && isLatest(it->second, entries_.at(it->second));
}

bool Remembered::ToShow() const {
  for (Key key : offScreen_) {
    const Stage stage = entries_.at(key).stage;
    if (stage == Stage::kWaiting || stage == Stage::kStalled) return true;
  }
  return false;
}

std::vector<const Remembered::Entry*> Remembered::Saved() const {
  std::vector<const Entry*> saved;
  for (const auto& [key, e] : entries_) {
    if (e.owed) continue;
    if (e.stage == Stage::kVoided && !e.was) continue;  // nowhere the next run could close it
    saved.push_back(&e);
  }
  return saved;
}

Remembered::Restored Remembered::Restore(std::vector<Entry> saved, const std::string& owner) {
  Restored result;
  for (Entry& e : saved) {
    const std::optional<NotificationRef> ref = e.on ? e.on : e.was;
    if (e.stage == Stage::kClosing || e.stage == Stage::kClosingAnswered || e.stage == Stage::kVoided) {
      if (ref && !owner.empty() && ref->owner == owner) result.to_close.push_back(*ref);
      continue;
    }
    if (!Answerable(e.n) || e.owed) continue;
    const bool owners = !owner.empty() && e.on && e.on->owner == owner;
    const bool comes_back = !e.n.AckURL.empty() && !e.outdated;
    if (!owners && !comes_back) continue;  // gone with its service
    // Not answering: the last run may have ended before its answer reached
    // the server, and a notification that ignores presses would leave the
    // user no way to answer. A second answer is the lesser harm.
    Entry restored;
    restored.n = std::move(e.n);
    restored.outdated = e.outdated;
    if (comes_back) {
      restored.was = ref;
    } else {
      restored.stage = Stage::kShown;
      restored.on = e.on;  // showing it again could bring back one that expired
    }
    // An event shown twice in the file: the later one is its latest.
    if (auto latest = latest_.find(restored.n.EventID); latest != latest_.end()) move(latest->second, kGone);
    if (restored.on) {
      if (auto same = byRef_.find(*restored.on); same != byRef_.end()) move(same->second, kGone);
    }
    add(std::move(restored));
    ++(owners ? result.taken_over : result.shown_again);
  }
  return result;
}

}  // namespace vardel::notify
