#include "internal/notify/remembered.h"

#include <algorithm>

namespace vardel::notify {

void Remembered::insert(const NotificationRef& ref, Notification n, State state, std::uint64_t seq) {
  if (auto old = entries_.find(ref); old != entries_.end()) erase(old);
  latest_.insert_or_assign(n.EventID, ref);
  entries_.emplace(ref, Entry{std::move(n), state, seq});
  if (entries_.size() > limit_) {
    // Only a service that never reports closings gets here, one entry at a
    // time, so looking through all of them costs nothing worth keeping an
    // index for.
    erase(std::min_element(entries_.begin(), entries_.end(),
                           [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
  }
}

void Remembered::erase(Entries::iterator it) {
  if (it->second.state == State::kWaiting) --waiting_;
  if (auto latest = latest_.find(it->second.n.EventID); latest != latest_.end() && latest->second == it->first) {
    latest_.erase(latest);
  }
  entries_.erase(it);
}

void Remembered::Put(const NotificationRef& ref, const Notification& n) {
  if (auto latest = latest_.find(n.EventID); latest != latest_.end() && latest->second != ref) {
    auto earlier = entries_.find(latest->second);
    if (earlier->second.state == State::kWaiting || earlier->second.state == State::kShowingAgain) {
      erase(earlier);
    }
  }
  // Most services replace a notification under its own id: the entry then
  // takes the new texts into the buffers it has.
  if (auto same = entries_.find(ref); same != entries_.end() && same->second.n.EventID == n.EventID) {
    Entry& e = same->second;
    if (e.state == State::kWaiting) --waiting_;
    e.n = n;
    e.state = State::kShown;
    e.seq = nextSeq_++;
    latest_.insert_or_assign(n.EventID, ref);
    return;
  }
  insert(ref, n, State::kShown, nextSeq_++);
}

const Notification* Remembered::Find(const NotificationRef& ref) const {
  auto it = entries_.find(ref);
  return it == entries_.end() ? nullptr : &it->second.n;
}

void Remembered::Forget(const NotificationRef& ref) {
  if (auto it = entries_.find(ref); it != entries_.end()) erase(it);
}

std::optional<NotificationRef> Remembered::Replacing(std::string_view event_id) {
  auto latest = latest_.find(std::string(event_id));
  if (latest == latest_.end()) return std::nullopt;
  auto it = entries_.find(latest->second);
  switch (it->second.state) {
    case State::kShown:
    case State::kClosing:
      return it->first;
    case State::kShowingAgain:
      erase(it);
      return std::nullopt;
    case State::kWaiting:
      break;
  }
  return std::nullopt;
}

Remembered::Closing Remembered::Close(std::string_view event_id) {
  auto latest = latest_.find(std::string(event_id));
  if (latest == latest_.end()) return {};
  auto it = entries_.find(latest->second);
  if (it->second.state == State::kWaiting || it->second.state == State::kShowingAgain) {
    erase(it);
    return {true, std::nullopt};
  }
  it->second.state = State::kClosing;
  return {true, it->first};
}

std::size_t Remembered::OwnerChanged(const std::string& new_owner) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    Entry& e = it->second;
    if (it->first.owner != new_owner && (e.state == State::kShown || e.state == State::kClosing)) {
      // Older notifications of an event outlive its latest when the
      // service reports the latest closed first.
      const auto latest_of_event = latest_.find(e.n.EventID);
      const bool latest = latest_of_event != latest_.end() && latest_of_event->second == it->first;
      if (e.state == State::kShown && latest) {
        e.state = State::kWaiting;
        ++waiting_;
      } else {
        erase(it);
      }
    }
    it = next;
  }
  return waiting_;
}

std::vector<std::pair<NotificationRef, Notification>> Remembered::TakeWaiting() {
  std::vector<Entries::iterator> waiting;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.state == State::kWaiting) waiting.push_back(it);
  }
  std::sort(waiting.begin(), waiting.end(), [](auto a, auto b) { return a->second.seq < b->second.seq; });
  std::vector<std::pair<NotificationRef, Notification>> taken;
  for (auto it : waiting) {
    it->second.state = State::kShowingAgain;
    --waiting_;
    taken.emplace_back(it->first, it->second.n);
  }
  return taken;
}

void Remembered::ShowAgainFailed(const NotificationRef& was) {
  auto it = entries_.find(was);
  if (it != entries_.end() && it->second.state == State::kShowingAgain) {
    it->second.state = State::kWaiting;
    ++waiting_;
  }
}

bool Remembered::ShownAgain(const NotificationRef& was, const NotificationRef& now) {
  auto it = entries_.find(was);
  if (it == entries_.end() || it->second.state != State::kShowingAgain) return false;
  Notification n = std::move(it->second.n);
  const std::uint64_t seq = it->second.seq;
  erase(it);
  insert(now, std::move(n), State::kShown, seq);
  return true;
}

}  // namespace vardel::notify
