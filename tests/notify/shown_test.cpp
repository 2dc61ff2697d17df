#include "internal/notify/shown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace vardel::notify {
namespace {

struct Texts {
  std::string event, ack, snooze, url;
  Links links() const { return {event, ack, snooze, url}; }
};

void ExpectEntry(const ShownTable& table, std::uint32_t id, const Texts& want) {
  const Remembered* got = table.Find(id);
  ASSERT_NE(got, nullptr) << "id " << id;
  EXPECT_EQ(got->ID(), id);
  EXPECT_EQ(got->EventID(), want.event) << "id " << id;
  EXPECT_EQ(got->AckURL(), want.ack) << "id " << id;
  EXPECT_EQ(got->SnoozeURL(), want.snooze) << "id " << id;
  EXPECT_EQ(got->URL(), want.url) << "id " << id;
}

TEST(ShownTableTest, KeepsEachEventsLatestNotification) {
  ShownTable table;
  const Texts first{"e", "http://s/ack/1", "http://s/snooze/1", ""};
  const Texts second{"e", "http://s/ack/2", "", "https://page"};
  table.Put(1, first.links());
  table.Put(2, second.links());  // the service gave a new id to the event
  EXPECT_EQ(table.Latest("e"), 2u);
  ExpectEntry(table, 1, first);
  ExpectEntry(table, 2, second);

  table.Erase(2);  // the older one stays, but is no longer the event's latest
  EXPECT_EQ(table.Latest("e"), 0u);
  ExpectEntry(table, 1, first);

  // Texts of another length replace the entry's allocation; empty texts too.
  table.Put(1, Texts{"e", "", "", ""}.links());
  ExpectEntry(table, 1, Texts{"e", "", "", ""});
  EXPECT_EQ(table.Latest("e"), 1u);
  table.Erase(1);
  table.Erase(1);  // forgetting twice is harmless
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(1), nullptr);
  EXPECT_EQ(table.Latest("e"), 0u);
}

TEST(ShownTableTest, AnIdReusedForAnotherEventLeavesTheOldEvent) {
  // A restarted notification service counts its ids from 1 again.
  ShownTable table;
  table.Put(1, Texts{"old", "http://s/ack/old", "", ""}.links());
  table.Put(1, Texts{"new", "http://s/ack/new", "", ""}.links());
  EXPECT_EQ(table.Latest("old"), 0u);
  EXPECT_EQ(table.Latest("new"), 1u);
  EXPECT_EQ(table.Size(), 1u);
}

// The snooze and page URLs are stored as what follows the bytes they share
// with the acknowledge URL; each must come back whole.
TEST(ShownTableTest, UrlsSharingTheirStartWithTheAckUrlComeBackWhole) {
  const std::string longPath = "http://s/" + std::string(70000, 'x');  // shares more than 64 KiB
  const Texts cases[] = {
      {"same", "http://s/e/1", "http://s/e/1", "http://s/e/1"},
      {"prefix", "http://s/e/1/ack", "http://s/e/1", "http://s/e/1/ack/more"},
      {"longer", "http://s", "http://s/e/1/snooze", "https://page"},
      {"no-ack", "", "http://s/e/1/snooze", "http://s/e/1"},
      {"long", longPath + "/ack", longPath + "/snooze", longPath},
  };
  ShownTable table;
  std::uint32_t id = 0;
  for (const Texts& c : cases) table.Put(++id, c.links());
  id = 0;
  for (const Texts& c : cases) ExpectEntry(table, ++id, c);
}

// Random puts and erases, checked after every step against maps that do the
// same thing plainly: covers growing, shrinking, moving the last entry into
// a hole, and the index runs that deletions shift back.
TEST(ShownTableTest, AgreesWithAPlainModelOverRandomOperations) {
  std::mt19937 rng(12345);
  ShownTable table;
  std::map<std::uint32_t, Texts> entries;
  std::map<std::string, std::uint32_t> latest;
  const auto check = [&] {
    ASSERT_EQ(table.Size(), entries.size());
    for (const auto& [id, texts] : entries) ExpectEntry(table, id, texts);
    for (int e = 0; e < 150; ++e) {
      const std::string event = "evt-" + std::to_string(e);
      auto it = latest.find(event);
      ASSERT_EQ(table.Latest(event), it == latest.end() ? 0u : it->second) << event;
    }
  };
  for (int step = 0; step < 6000; ++step) {
    // Phases of mostly showing and mostly closing, so the table grows to
    // hundreds of entries and shrinks back.
    const bool showing = (step / 1500) % 2 == 0;
    const std::uint32_t id = 1 + rng() % 400;
    if (rng() % 4 < (showing ? 3u : 1u)) {
      const std::string event = "evt-" + std::to_string(rng() % 150);
      const std::string n = std::to_string(rng() % 1000);
      Texts texts{event, "http://s/ack/" + n, rng() % 2 ? "http://s/snooze/" + n : "", rng() % 3 ? "https://p/" + n : ""};
      auto old = entries.find(id);
      if (old != entries.end()) {
        auto l = latest.find(old->second.event);
        if (l != latest.end() && l->second == id) latest.erase(l);
      }
      entries[id] = texts;
      latest[event] = id;
      table.Put(id, texts.links());
    } else {
      auto old = entries.find(id);
      if (old != entries.end()) {
        auto l = latest.find(old->second.event);
        if (l != latest.end() && l->second == id) latest.erase(l);
        entries.erase(old);
      }
      table.Erase(id);
    }
    if (step % 10 == 0) {
      ASSERT_NO_FATAL_FAILURE(check()) << "step " << step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(check());
}

}  // namespace
}  // namespace vardel::notify
