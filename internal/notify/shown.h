// The notifications on screen that can be answered, by notification id and
// by event.
//
// An agent may have thousands of these open, each kept for as long as it is
// on screen, so the table is compact: one 32-byte entry and one allocation of
// exactly the entry's texts per notification, and two open-addressing
// indexes of 4-byte slots. Node-based maps cost three to four times as much
// per notification, and std::string's growth policy leaves up to half of
// each text unused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::notify {

// The texts a button press needs: the event, and the URLs behind the
// buttons. A URL is empty when its button was not offered.
struct Links {
  std::string_view EventID;
  std::string_view AckURL;
  std::string_view SnoozeURL;
  std::string_view URL;
};

// One remembered notification: its id and its Links, the texts back to back
// in one allocation. The snooze and page URLs usually begin like the
// acknowledge URL (same server, often the same event path), so of each only
// what follows the bytes it shares with AckURL is stored.
class Remembered {
 public:
  Remembered(std::uint32_t id, const Links& links) : id_(id) { Assign(links); }

  std::uint32_t ID() const { return id_; }
  std::string_view EventID() const { return part(0); }
  std::string_view AckURL() const { return part(1); }
  std::string SnoozeURL() const { return joined(2); }
  std::string URL() const { return joined(3); }

 private:
  friend class ShownTable;

  // Replaces the texts; the allocation is kept when they take as many bytes
  // as before, the usual case for a later delivery of the same event.
  void Assign(const Links& links);
  std::string_view part(int i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {text_.get() + begin, ends_[i] - begin};
  }
  std::string joined(int i) const {
    std::string url(AckURL().substr(0, shared_[i - 2]));
    url.append(part(i));
    return url;
  }

  std::unique_ptr<char[]> text_;
  std::uint32_t id_;
  std::uint32_t ends_[4] = {};    // where each stored text ends in text_
  std::uint16_t shared_[2] = {};  // leading bytes of SnoozeURL and URL taken from AckURL
};

class ShownTable {
 public:
  // Remembers links under id, replacing what id held before, and makes id
  // the latest notification of links.EventID.
  void Put(std::uint32_t id, const Links& links);
  // The notification id, or null. Valid until the next Put or Erase.
  const Remembered* Find(std::uint32_t id) const;
  // The latest notification of the event that is still remembered; 0 when
  // there is none.
  std::uint32_t Latest(std::string_view event_id) const;
  // Forgets id; nothing happens when it is not remembered.
  void Erase(std::uint32_t id);
  std::size_t Size() const { return entries_.size(); }

 private:
  // Index slots hold an entry's position in entries_ plus one; 0 is free.
  using Slots = std::vector<std::uint32_t>;

  std::size_t homeByID(std::uint32_t id) const;
  std::size_t homeByEvent(std::string_view event_id) const;
  std::size_t homeOf(const Slots& slots, std::uint32_t slot) const;
  // The slot of slots that holds the entry at position pos, found from
  // home; slots.size() when none does.
  std::size_t slotOf(const Slots& slots, std::size_t home, std::size_t pos) const;
  void insert(Slots& slots, std::size_t home, std::size_t pos);
  void removeSlot(Slots& slots, std::size_t slot);
  // The by-event slot of the event's latest entry; byEvent_.size() when
  // there is none.
  std::size_t eventSlot(std::string_view event_id) const;
  // Takes the entry at pos out of the by-event index, if it is there.
  void dropEventSlot(std::size_t pos);
  // Rebuilds both indexes with the given number of slots (a power of two).
  void resize(std::size_t slots);

  std::vector<Remembered> entries_;
  Slots byID_;
  Slots byEvent_;  // only each event's latest notification
};

}  // namespace vardel::notify
