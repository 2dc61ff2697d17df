#include "internal/notify/shown.h"

#include <algorithm>
#include <functional>

namespace vardel::notify {

namespace {

// The indexes keep at least this many slots, and at most half of them used,
// so every probe ends at a free slot after a few steps.
constexpr std::size_t kMinSlots = 16;

}  // namespace

void Remembered::Assign(const Links& links) {
  const auto sharedWithAck = [&](std::string_view url) {
    const std::size_t limit = std::min({url.size(), links.AckURL.size(), std::size_t{UINT16_MAX}});
    std::size_t n = 0;
    while (n < limit && url[n] == links.AckURL[n]) ++n;
    return static_cast<std::uint16_t>(n);
  };
  shared_[0] = sharedWithAck(links.SnoozeURL);
  shared_[1] = sharedWithAck(links.URL);
  const std::string_view parts[4] = {links.EventID, links.AckURL, links.SnoozeURL.substr(shared_[0]),
                                     links.URL.substr(shared_[1])};
  // The texts come from one frame, whose size is bounded far below 4 GiB.
  std::uint32_t size = 0;
  for (std::string_view p : parts) size += static_cast<std::uint32_t>(p.size());
  if (size != ends_[3]) text_ = size == 0 ? nullptr : std::make_unique_for_overwrite<char[]>(size);
  std::uint32_t end = 0;
  for (int i = 0; i < 4; ++i) {
    std::copy(parts[i].begin(), parts[i].end(), text_.get() + end);
    end += static_cast<std::uint32_t>(parts[i].size());
    ends_[i] = end;
  }
}

std::size_t ShownTable::homeByID(std::uint32_t id) const {
  // Multiplying by an odd constant spreads consecutive ids, the usual
  // case, over distinct slots.
  return (id * 0x9E3779B1u) & (byID_.size() - 1);
}

std::size_t ShownTable::homeByEvent(std::string_view event_id) const {
  return std::hash<std::string_view>{}(event_id) & (byEvent_.size() - 1);
}

std::size_t ShownTable::homeOf(const Slots& slots, std::uint32_t slot) const {
  const Remembered& e = entries_[slot - 1];
  return &slots == &byID_ ? homeByID(e.id_) : homeByEvent(e.EventID());
}

std::size_t ShownTable::slotOf(const Slots& slots, std::size_t home, std::size_t pos) const {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = home; slots[i] != 0; i = (i + 1) & mask) {
    if (slots[i] == pos + 1) return i;
  }
  return slots.size();
}

void ShownTable::insert(Slots& slots, std::size_t home, std::size_t pos) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = home;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = static_cast<std::uint32_t>(pos + 1);
}

// Linear probing's deletion without tombstones: later slots of the same
// run move back into the gap when their home allows it, so that every
// entry stays reachable from its home without crossing a free slot.
void ShownTable::removeSlot(Slots& slots, std::size_t slot) {
  const std::size_t mask = slots.size() - 1;
  std::size_t gap = slot;
  for (;;) {
    slots[gap] = 0;
    std::size_t j = gap;
    for (;;) {
      j = (j + 1) & mask;
      if (slots[j] == 0) return;
      const std::size_t home = homeOf(slots, slots[j]);
      // The slot at j may fill the gap unless its home lies after the gap.
      if (((j - home) & mask) >= ((j - gap) & mask)) break;
    }
    slots[gap] = slots[j];
    gap = j;
  }
}

std::size_t ShownTable::eventSlot(std::string_view event_id) const {
  if (byEvent_.empty()) return byEvent_.size();
  const std::size_t mask = byEvent_.size() - 1;
  for (std::size_t i = homeByEvent(event_id); byEvent_[i] != 0; i = (i + 1) & mask) {
    if (entries_[byEvent_[i] - 1].EventID() == event_id) return i;
  }
  return byEvent_.size();
}

void ShownTable::dropEventSlot(std::size_t pos) {
  const std::size_t slot = slotOf(byEvent_, homeByEvent(entries_[pos].EventID()), pos);
  if (slot != byEvent_.size()) removeSlot(byEvent_, slot);
}

void ShownTable::resize(std::size_t slots) {
  const Slots latest = std::move(byEvent_);
  byID_.assign(slots, 0);
  byEvent_.assign(slots, 0);
  for (std::size_t pos = 0; pos < entries_.size(); ++pos) insert(byID_, homeByID(entries_[pos].id_), pos);
  for (std::uint32_t s : latest) {
    if (s != 0) insert(byEvent_, homeByEvent(entries_[s - 1].EventID()), s - 1);
  }
}

const Remembered* ShownTable::Find(std::uint32_t id) const {
  if (byID_.empty()) return nullptr;
  const std::size_t mask = byID_.size() - 1;
  for (std::size_t i = homeByID(id); byID_[i] != 0; i = (i + 1) & mask) {
    const Remembered& e = entries_[byID_[i] - 1];
    if (e.id_ == id) return &e;
  }
  return nullptr;
}

std::uint32_t ShownTable::Latest(std::string_view event_id) const {
  const std::size_t slot = eventSlot(event_id);
  return slot == byEvent_.size() ? 0 : entries_[byEvent_[slot] - 1].id_;
}

void ShownTable::Put(std::uint32_t id, const Links& links) {
  std::size_t pos = entries_.size();
  if (const Remembered* e = Find(id)) pos = static_cast<std::size_t>(e - entries_.data());
  if (pos < entries_.size()) {
    // The id may come back for another event (a restarted service counts
    // from 1 again): the old event must not keep pointing at it.
    dropEventSlot(pos);
    entries_[pos].Assign(links);
  } else {
    if ((entries_.size() + 1) * 2 > byID_.size()) resize(std::max(kMinSlots, byID_.size() * 2));
    entries_.emplace_back(id, links);
    insert(byID_, homeByID(id), pos);
  }
  const std::size_t slot = eventSlot(links.EventID);
  if (slot == byEvent_.size()) {
    insert(byEvent_, homeByEvent(links.EventID), pos);
  } else {
    byEvent_[slot] = static_cast<std::uint32_t>(pos + 1);
  }
}

void ShownTable::Erase(std::uint32_t id) {
  const Remembered* found = Find(id);
  if (found == nullptr) return;
  const std::size_t pos = static_cast<std::size_t>(found - entries_.data());
  dropEventSlot(pos);
  removeSlot(byID_, slotOf(byID_, homeByID(id), pos));
  // The last entry moves into the hole; its slots follow it.
  const std::size_t last = entries_.size() - 1;
  if (pos != last) {
    const Remembered& moved = entries_[last];
    byID_[slotOf(byID_, homeByID(moved.id_), last)] = static_cast<std::uint32_t>(pos + 1);
    const std::size_t event = slotOf(byEvent_, homeByEvent(moved.EventID()), last);
    if (event != byEvent_.size()) byEvent_[event] = static_cast<std::uint32_t>(pos + 1);
    entries_[pos] = std::move(entries_[last]);
  }
  entries_.pop_back();
  // Memory goes back once most notifications are gone.
  if (entries_.empty()) {
    entries_ = std::vector<Remembered>();
    byID_ = Slots();
    byEvent_ = Slots();
  } else if (byID_.size() > kMinSlots && entries_.size() * 8 < byID_.size()) {
    entries_.shrink_to_fit();
    resize(byID_.size() / 2);
  }
}

}  // namespace vardel::notify
