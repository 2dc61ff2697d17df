// The table of remembered notifications: which service connection's ids
// name what, what waits when a service leaves, and the limit.
#include "internal/notify/remembered.h"

#include <gtest/gtest.h>

// Notifications are written with designated initializers naming only the
// fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardel::notify {
namespace {

const std::string kOld = ":1.7";
const std::string kNew = ":1.9";

Notification Event(const std::string& id, const std::string& title = "t") {
  return Notification{.EventID = id, .Title = title, .AckURL = "https://h/ack/" + id};
}

std::vector<std::string> Titles(const std::vector<std::pair<NotificationRef, Notification>>& waiting) {
  std::vector<std::string> titles;
  for (const auto& [ref, n] : waiting) titles.push_back(n.Title);
  return titles;
}

TEST(Remembered, AnIdNamesANotificationOnlyForTheConnectionThatGaveIt) {
  Remembered r(100);
  r.Put({kOld, 1}, Event("e1"));
  ASSERT_NE(r.Find({kOld, 1}), nullptr);
  EXPECT_EQ(r.Find({kOld, 1})->EventID, "e1");
  // A restarted service numbers from 1 again: its 1 is not ours.
  EXPECT_EQ(r.Find({kNew, 1}), nullptr);
  r.Forget({kNew, 1});
  EXPECT_NE(r.Find({kOld, 1}), nullptr);
  EXPECT_EQ(r.Replacing("e1"), (NotificationRef{kOld, 1}));
}

TEST(Remembered, TheLatestOfAnEventIsReplacedAndOlderOnesStayUntilClosed) {
  Remembered r(100);
  r.Put({kOld, 1}, Event("e", "first"));
  r.Put({kOld, 2}, Event("e", "second"));
  EXPECT_EQ(r.Replacing("e"), (NotificationRef{kOld, 2}));
  EXPECT_EQ(r.Find({kOld, 1})->Title, "first");
  r.Forget({kOld, 1});
  EXPECT_EQ(r.Replacing("e"), (NotificationRef{kOld, 2}));
  r.Forget({kOld, 2});
  EXPECT_EQ(r.Replacing("e"), std::nullopt);
  EXPECT_EQ(r.Size(), 0u);
}

TEST(Remembered, WhenTheOwnerLeavesTheLatestOfEachEventWaitsInOrder) {
  Remembered r(100);
  r.Put({kOld, 1}, Event("b", "b1"));
  r.Put({kOld, 2}, Event("a", "a"));
  r.Put({kOld, 3}, Event("b", "b2"));  // 1 is an older notification of b
  r.Put({kOld, 4}, Event("c", "c"));
  ASSERT_EQ(r.Close("c").ref, (NotificationRef{kOld, 4}));  // asked to close: never back
  r.Put({kNew, 1}, Event("d", "d"));                        // already on the new service

  EXPECT_EQ(r.OwnerChanged(kNew), 2u);
  EXPECT_EQ(r.Find({kOld, 1}), nullptr);
  EXPECT_EQ(r.Find({kOld, 4}), nullptr);
  EXPECT_EQ(r.Replacing("a"), std::nullopt);  // off screen: nothing to replace
  EXPECT_EQ(r.Replacing("d"), (NotificationRef{kNew, 1}));
  // A press that came from the old service before it left still counts.
  EXPECT_EQ(r.Find({kOld, 3})->Title, "b2");

  auto waiting = r.TakeWaiting();
  EXPECT_EQ(Titles(waiting), (std::vector<std::string>{"a", "b2"}));
  EXPECT_EQ(r.Waiting(), 0u);
  EXPECT_TRUE(r.TakeWaiting().empty());  // under way: not taken twice

  EXPECT_TRUE(r.ShownAgain({kOld, 2}, {kNew, 7}));
  r.ShowAgainFailed({kOld, 3});
  EXPECT_EQ(r.Find({kNew, 7})->Title, "a");
  EXPECT_EQ(r.Find({kOld, 2}), nullptr);
  EXPECT_EQ(r.Replacing("a"), (NotificationRef{kNew, 7}));
  EXPECT_EQ(r.Waiting(), 1u);
  EXPECT_EQ(Titles(r.TakeWaiting()), (std::vector<std::string>{"b2"}));
}

TEST(Remembered, WhatIsClosedAnsweredOrReplacedMeanwhileIsNotShownAgain) {
  struct Case {
    const char* name;
    void (*meanwhile)(Remembered&);
    bool taken_first;  // it happens while the notification is on its way back
  };
  const Case cases[] = {
      {"closed on the server", [](Remembered& r) { EXPECT_TRUE(r.Close("e").found); }, false},
      {"closed on the way back", [](Remembered& r) { EXPECT_FALSE(r.Close("e").ref); }, true},
      {"replaced by a new delivery", [](Remembered& r) { r.Put({kNew, 3}, Event("e", "new")); }, false},
      {"replaced on the way back", [](Remembered& r) { r.Put({kNew, 3}, Event("e", "new")); }, true},
      {"closed by the old service", [](Remembered& r) { r.Forget({kOld, 1}); }, true},
      // A new delivery is about to be shown in its place.
      {"updated on the way back", [](Remembered& r) { EXPECT_EQ(r.Replacing("e"), std::nullopt); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remembered r(100);
    r.Put({kOld, 1}, Event("e", "old"));
    ASSERT_EQ(r.OwnerChanged(""), 1u);
    if (c.taken_first) {
      ASSERT_EQ(r.TakeWaiting().size(), 1u);
    }
    c.meanwhile(r);
    EXPECT_TRUE(r.TakeWaiting().empty());
    EXPECT_EQ(r.Waiting(), 0u);
    // Its reply, if one comes, finds nothing to remember: the caller closes it.
    EXPECT_FALSE(r.ShownAgain({kOld, 1}, {kNew, 9}));
    EXPECT_EQ(r.Find({kNew, 9}), nullptr);
  }
}

// The service may report the latest notification of an event closed
// before an older one; the older one is not the event's to show again.
TEST(Remembered, AnOlderNotificationThatOutlivesTheLatestIsNotShownAgain) {
  Remembered r(100);
  r.Put({kOld, 1}, Event("e", "older"));
  r.Put({kOld, 2}, Event("e", "latest"));
  r.Forget({kOld, 2});
  EXPECT_EQ(r.Replacing("e"), std::nullopt);
  EXPECT_EQ(r.OwnerChanged(kNew), 0u);
  EXPECT_EQ(r.Size(), 0u);
}

TEST(Remembered, PastTheLimitTheOldestIsForgottenFirst) {
  Remembered r(3);
  r.Put({kOld, 1}, Event("a"));
  r.Put({kOld, 2}, Event("b"));
  r.Put({kOld, 3}, Event("c"));
  ASSERT_EQ(r.OwnerChanged(kNew), 3u);
  ASSERT_EQ(r.TakeWaiting().size(), 3u);
  // Shown again in a new order, they keep their first place.
  ASSERT_TRUE(r.ShownAgain({kOld, 3}, {kNew, 1}));
  ASSERT_TRUE(r.ShownAgain({kOld, 1}, {kNew, 2}));
  ASSERT_TRUE(r.ShownAgain({kOld, 2}, {kNew, 3}));
  r.Put({kNew, 4}, Event("d"));
  EXPECT_EQ(r.Size(), 3u);
  EXPECT_EQ(r.Replacing("a"), std::nullopt);
  for (const char* e : {"b", "c", "d"}) EXPECT_TRUE(r.Replacing(e)) << e;

  // Thousands of notifications nobody reports closed stay at the limit.
  Remembered big(4096);
  for (std::uint32_t id = 1; id <= 10000; ++id) big.Put({kOld, id}, Event("e" + std::to_string(id)));
  EXPECT_EQ(big.Size(), 4096u);
  EXPECT_EQ(big.Find({kOld, 5904}), nullptr);
  EXPECT_NE(big.Find({kOld, 5905}), nullptr);
}

}  // namespace
}  // namespace vardel::notify
