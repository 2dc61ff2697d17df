#include "internal/notify/remembered.h"

#include <utility>

namespace vardel::notify {

Remembered::Key Remembered::add(Entry e) {
  const Key key = next_++;
  if (e.on) {
    byRef_[*e.on] = key;
  } else {
    waiting_.insert(key);
  }
  if (!e.n.EventID.empty()) latest_[e.n.EventID] = key;
  entries_.emplace(key, std::move(e));
  if (entries_.size() > limit_) erase(entries_.begin()->first);
  return key;
}

void Remembered::erase(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  if (e.on) byRef_.erase(*e.on);
  waiting_.erase(key);
  if (auto latest = latest_.find(e.n.EventID); latest != latest_.end() && latest->second == key) {
    latest_.erase(latest);
  }
  entries_.erase(it);
}

void Remembered::drop(Key key) {
  Entry& e = entries_.at(key);
  if (!e.showing) return erase(key);
  // Its Notify is out: whatever the service does with it, the outcome is
  // closed (ShownAgain, ShowAgainFailed), or by the next run if this one
  // ends first (Saved).
  e.closing = true;
  if (auto latest = latest_.find(e.n.EventID); latest != latest_.end() && latest->second == key) {
    latest_.erase(latest);
  }
}

Remembered::Replace Remembered::Replacing(std::string_view event_id, const std::string& owner) {
  auto latest = latest_.find(std::string(event_id));
  if (latest == latest_.end()) return {};
  Entry& e = entries_.at(latest->second);
  if (e.on) return {e.on, std::nullopt};
  if (e.showing) return {std::nullopt, latest->second};
  e.superseded = true;
  if (e.was && !owner.empty() && e.was->owner == owner) return {e.was, std::nullopt};
  return {};
}

void Remembered::NotSuperseded(std::string_view event_id) {
  auto latest = latest_.find(std::string(event_id));
  if (latest != latest_.end()) entries_.at(latest->second).superseded = false;
}

void Remembered::Shown(const NotificationRef& ref, Notification n) {
  const bool answerable = Answerable(n);
  if (auto latest = latest_.find(n.EventID); !n.EventID.empty() && latest != latest_.end()) {
    Entry& e = entries_.at(latest->second);
    if (!e.on) {
      drop(latest->second);  // it waited; the new one takes its place
    } else if (!answerable) {
      e.outdated = true;
    }
  }
  if (!answerable) return;
  // Most services replace a notification under its own id.
  if (auto same = byRef_.find(ref); same != byRef_.end()) erase(same->second);
  Entry e;
  e.n = std::move(n);
  e.on = ref;
  add(std::move(e));
}

void Remembered::Wait(const Notification& n, std::optional<NotificationRef> was) {
  if (auto latest = latest_.find(n.EventID); !n.EventID.empty() && latest != latest_.end()) {
    if (!entries_.at(latest->second).on) drop(latest->second);
  }
  Entry e;
  e.n = n;
  e.owed = true;
  e.was = std::move(was);
  add(std::move(e));
}

Remembered::Entry* Remembered::Find(const NotificationRef& ref) {
  auto it = byRef_.find(ref);
  return it == byRef_.end() ? nullptr : &entries_.at(it->second);
}

void Remembered::Forget(const NotificationRef& ref) {
  if (auto it = byRef_.find(ref); it != byRef_.end()) erase(it->second);
}

Remembered::Closing Remembered::Close(std::string_view event_id) {
  auto latest = latest_.find(std::string(event_id));
  if (latest == latest_.end()) return {};
  Entry& e = entries_.at(latest->second);
  if (!e.on) {
    // Off screen as far as this run knows. One that the agent's last run
    // showed may still be there (its takeover has not succeeded yet).
    const std::optional<NotificationRef> was = e.was;
    drop(latest->second);
    return {true, was};
  }
  e.closing = true;
  return {true, e.on};
}

bool Remembered::comesBack(Key key, const Entry& e) const {
  auto latest = latest_.find(e.n.EventID);
  const bool isLatest = latest != latest_.end() && latest->second == key;
  return isLatest && !e.n.AckURL.empty() && !e.closing && !e.outdated;
}

std::size_t Remembered::OwnerLeft(const std::string& owner) {
  std::vector<Key> gone;
  for (auto& [key, e] : entries_) {
    if (!e.on || e.on->owner != owner) continue;
    if (comesBack(key, e)) {
      byRef_.erase(*e.on);
      e.on.reset();
      waiting_.insert(key);
      e.answered = false;
    } else {
      gone.push_back(key);
    }
  }
  for (Key key : gone) erase(key);
  return Waiting();
}

std::vector<std::pair<Remembered::Key, Remembered::Entry>> Remembered::TakeWaiting() {
  std::vector<std::pair<Key, Entry>> taken;
  for (Key key : waiting_) {
    Entry& e = entries_.at(key);
    if (e.showing || e.closing || e.superseded) continue;
    e.showing = true;
    taken.emplace_back(key, e);
  }
  return taken;
}

std::optional<Remembered::Entry> Remembered::ShownAgain(Key key, const NotificationRef& ref) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.showing) return std::nullopt;
  Entry& e = it->second;
  if (e.closing) {
    erase(key);
    return std::nullopt;
  }
  const Entry before = e;
  e.showing = false;
  e.owed = false;
  e.was.reset();
  if (!Answerable(e.n)) {
    erase(key);  // shown, and nothing to answer on it
    return before;
  }
  if (auto same = byRef_.find(ref); same != byRef_.end()) erase(same->second);
  e.on = ref;
  byRef_[ref] = key;
  waiting_.erase(key);
  return before;
}

std::optional<NotificationRef> Remembered::ShowAgainFailed(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  e.showing = false;
  if (!e.closing) return std::nullopt;
  const std::optional<NotificationRef> was = e.was;
  erase(key);
  return was;
}

std::vector<const Remembered::Entry*> Remembered::Saved() const {
  std::vector<const Entry*> saved;
  for (const auto& [key, e] : entries_) {
    if (e.owed) continue;
    if (e.closing && !e.on && !e.was) continue;  // nowhere the next run could close it
    saved.push_back(&e);
  }
  return saved;
}

Remembered::Restored Remembered::Restore(std::vector<Entry> saved, const std::string& owner) {
  Restored result;
  for (Entry& e : saved) {
    const std::optional<NotificationRef> ref = e.on ? e.on : e.was;
    if (e.closing) {
      if (ref && !owner.empty() && ref->owner == owner) result.to_close.push_back(*ref);
      continue;
    }
    if (!Answerable(e.n) || e.owed) continue;
    const bool owners = !owner.empty() && e.on && e.on->owner == owner;
    const bool comes_back = !e.n.AckURL.empty() && !e.outdated;
    if (!owners && !comes_back) continue;  // gone with its service
    // Not `answered`: the last run may have ended before its answer reached
    // the server, and a notification that ignores presses would leave the
    // user no way to answer. A second answer is the lesser harm.
    Entry restored;
    restored.n = std::move(e.n);
    restored.outdated = e.outdated;
    if (comes_back) {
      restored.was = ref;
    } else {
      restored.on = e.on;  // showing it again could bring back one that expired
    }
    // An event shown twice in the file: the later one is its latest.
    if (auto latest = latest_.find(restored.n.EventID); latest != latest_.end()) erase(latest->second);
    if (restored.on) byRef_.erase(*restored.on);
    add(std::move(restored));
    ++(owners ? result.taken_over : result.shown_again);
  }
  return result;
}

}  // namespace vardel::notify
