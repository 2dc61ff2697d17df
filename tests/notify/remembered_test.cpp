// The table of remembered notifications: which service connection's ids
// name what, what waits and what comes back when a service leaves, what a
// restarted agent takes back, and the limit.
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

// What `before` would keep in its file for the next run.
std::vector<Remembered::Entry> SavedOf(const Remembered& before) {
  std::vector<Remembered::Entry> saved;
  for (const Remembered::Entry* e : before.Saved()) saved.push_back(*e);
  return saved;
}

std::vector<std::string> Titles(const std::vector<std::pair<Remembered::Key, Remembered::Entry>>& waiting) {
  std::vector<std::string> titles;
  for (const auto& [key, e] : waiting) titles.push_back(e.n.Title);
  return titles;
}

TEST(Remembered, AnIdNamesANotificationOnlyForTheConnectionThatGaveIt) {
  Remembered r(100);
  r.Shown({kOld, 1}, Event("e1"));
  ASSERT_NE(r.Find({kOld, 1}), nullptr);
  EXPECT_EQ(r.Find({kOld, 1})->n.EventID, "e1");
  // A restarted service numbers from 1 again: its 1 is not ours.
  EXPECT_EQ(r.Find({kNew, 1}), nullptr);
  r.Forget({kNew, 1});
  EXPECT_NE(r.Find({kOld, 1}), nullptr);
  EXPECT_EQ(r.Replacing("e1", kNew).ref, (NotificationRef{kOld, 1}));
}

TEST(Remembered, TheLatestOfAnEventIsReplacedAndOlderOnesStayUntilClosed) {
  Remembered r(100);
  r.Shown({kOld, 1}, Event("e", "first"));
  r.Shown({kOld, 2}, Event("e", "second"));
  EXPECT_EQ(r.Replacing("e", kNew).ref, (NotificationRef{kOld, 2}));
  EXPECT_EQ(r.Find({kOld, 1})->n.Title, "first");
  r.Forget({kOld, 1});
  EXPECT_EQ(r.Replacing("e", kNew).ref, (NotificationRef{kOld, 2}));
  r.Forget({kOld, 2});
  EXPECT_EQ(r.Replacing("e", kNew).ref, std::nullopt);
  EXPECT_EQ(r.Size(), 0u);
  // Nothing to answer: not remembered at all.
  r.Shown({kOld, 3}, {.EventID = "plain", .Title = "no buttons"});
  r.Shown({kOld, 4}, {.Title = "no event", .AckURL = "https://h/a"});
  EXPECT_EQ(r.Size(), 0u);
}

TEST(Remembered, WhenTheOwnerLeavesWhatTheUserStillHasToActOnWaitsInOrder) {
  Remembered r(100);
  r.Shown({kOld, 1}, Event("b", "b1"));
  r.Shown({kOld, 2}, Event("a", "a"));
  r.Shown({kOld, 3}, Event("b", "b2"));  // 1 is an older notification of b
  r.Shown({kOld, 4}, Event("c", "c"));
  ASSERT_EQ(r.Close("c").ref, (NotificationRef{kOld, 4}));  // asked to close: never back
  r.Shown({kOld, 5}, {.EventID = "page", .URL = "https://h/p"});  // expires by itself
  r.Shown({kOld, 6}, Event("up", "with buttons"));
  r.Shown({kOld, 6}, {.EventID = "up", .Title = "update without buttons"});  // outdates it
  r.Shown({kNew, 1}, Event("d", "d"));  // another connection's: stays

  EXPECT_EQ(r.OwnerLeft(kOld), 2u);
  for (std::uint32_t id : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(r.Find({kOld, id}), nullptr) << id;
  EXPECT_EQ(r.Replacing("d", kNew).ref, (NotificationRef{kNew, 1}));

  auto waiting = r.TakeWaiting();
  EXPECT_EQ(Titles(waiting), (std::vector<std::string>{"a", "b2"}));
  EXPECT_EQ(r.Waiting(), 2u);
  EXPECT_TRUE(r.TakeWaiting().empty());  // under way: not taken twice

  const auto a = r.ShownAgain(waiting[0].first, {kNew, 7});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->owed);  // it was acknowledged when first shown
  r.ShowAgainFailed(waiting[1].first, Error::New("refused"));
  EXPECT_EQ(r.Find({kNew, 7})->n.Title, "a");
  EXPECT_EQ(r.Replacing("a", kNew).ref, (NotificationRef{kNew, 7}));
  EXPECT_EQ(r.Waiting(), 1u);
  EXPECT_EQ(Titles(r.TakeWaiting()), (std::vector<std::string>{"b2"}));
}

// A notification no service took waits as the latest of its event; its
// delivery is owed until it is shown.
TEST(Remembered, WhatNoServiceTookWaitsAndIsOwed) {
  Remembered r(100);
  r.Wait({.EventID = "e", .Title = "first", .AckURL = "https://h/a", .DeliveryID = "d-1"});
  r.Wait({.EventID = "e", .Title = "update", .AckURL = "https://h/a", .DeliveryID = "d-2"});  // takes its place
  r.Wait({.Title = "no event, no buttons", .DeliveryID = "d-3"});
  EXPECT_EQ(r.Waiting(), 2u);
  auto waiting = r.TakeWaiting();
  ASSERT_EQ(Titles(waiting), (std::vector<std::string>{"update", "no event, no buttons"}));

  const auto update = r.ShownAgain(waiting[0].first, {kNew, 1});
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->owed);
  EXPECT_EQ(update->n.DeliveryID, "d-2");
  EXPECT_NE(r.Find({kNew, 1}), nullptr);
  const auto plain = r.ShownAgain(waiting[1].first, {kNew, 2});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->owed);
  EXPECT_EQ(r.Find({kNew, 2}), nullptr);  // shown, nothing to answer: not remembered
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_EQ(r.Waiting(), 0u);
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
      {"replaced by a new delivery", [](Remembered& r) { r.Shown({kNew, 3}, Event("e", "new")); }, false},
      {"replaced on the way back", [](Remembered& r) { r.Shown({kNew, 3}, Event("e", "new")); }, true},
      {"new delivery waits too", [](Remembered& r) { r.Wait(Event("e", "new")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remembered r(100);
    r.Shown({kOld, 1}, Event("e", "old"));
    ASSERT_EQ(r.OwnerLeft(kOld), 1u);
    std::optional<Remembered::Key> key;
    if (c.taken_first) {
      auto taken = r.TakeWaiting();
      ASSERT_EQ(taken.size(), 1u);
      key = taken[0].first;
    }
    c.meanwhile(r);
    for (const auto& [k, e] : r.TakeWaiting()) EXPECT_NE(e.n.Title, "old");
    // Its reply, if one comes, finds nothing to remember: the caller closes it.
    if (key) {
      EXPECT_FALSE(r.ShownAgain(*key, {kNew, 9}));
      EXPECT_EQ(r.Find({kNew, 9}), nullptr);
    }
  }
}

// A new delivery of an event whose notification of the last run waits to
// be taken over: the new one takes the old one's place on screen, and no
// takeover brings the old text back beside it. On a service other than
// the one that showed it, it replaces nothing there.
TEST(Remembered, ANewDeliveryTakesThePlaceOfTheLastRunsNotificationBeforeItsTakeover) {
  for (const std::string& owner : {kOld, kNew}) {
    SCOPED_TRACE(owner);
    Remembered before(100);
    before.Shown({kOld, 4}, Event("e", "old"));
    const std::vector<Remembered::Entry> saved = SavedOf(before);
    Remembered r(100);
    r.Restore(saved, kOld);
    const std::optional<NotificationRef> replaced = r.Replacing("e", owner).ref;
    if (owner == kOld) {
      EXPECT_EQ(replaced, (NotificationRef{kOld, 4}));
    } else {
      EXPECT_EQ(replaced, std::nullopt);
    }
    EXPECT_TRUE(r.TakeWaiting().empty());
    // The new one failed: the old one waits for its takeover as before.
    r.NotSuperseded("e");
    EXPECT_EQ(Titles(r.TakeWaiting()), (std::vector<std::string>{"old"}));
  }
  // Shown: the new one is the event's one entry.
  Remembered before(100);
  before.Shown({kOld, 4}, Event("e", "old"));
  const std::vector<Remembered::Entry> saved = SavedOf(before);
  Remembered r(100);
  r.Restore(saved, kOld);
  ASSERT_EQ(r.Replacing("e", kOld).ref, (NotificationRef{kOld, 4}));
  r.Shown({kOld, 4}, Event("e", "new"));
  EXPECT_EQ(r.Find({kOld, 4})->n.Title, "new");
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_TRUE(r.TakeWaiting().empty());
}

// A new delivery of an event whose notification is on its way back to the
// screen waits for that way to end, and then replaces it where it landed,
// or where the last run showed it when it did not land.
TEST(Remembered, ANewDeliveryWaitsForItsEventsWayBackAndReplacesItThere) {
  for (bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "lands" : "fails");
    Remembered before(100);
    before.Shown({kOld, 4}, Event("e", "old"));
    const std::vector<Remembered::Entry> saved = SavedOf(before);
    Remembered r(100);
    r.Restore(saved, kOld);
    auto taken = r.TakeWaiting();
    ASSERT_EQ(taken.size(), 1u);
    const Remembered::Replace replace = r.Replacing("e", kOld);
    EXPECT_EQ(replace.after, taken[0].first);
    EXPECT_EQ(replace.ref, std::nullopt);
    if (lands) {
      ASSERT_TRUE(r.ShownAgain(taken[0].first, {kOld, 4}));
    } else {
      EXPECT_EQ(r.ShowAgainFailed(taken[0].first, Error::New("refused")), std::nullopt);
    }
    const Remembered::Replace again = r.Replacing("e", kOld);
    EXPECT_EQ(again.after, std::nullopt);
    EXPECT_EQ(again.ref, (NotificationRef{kOld, 4}));
    EXPECT_TRUE(r.TakeWaiting().empty());
    r.Shown({kOld, 4}, Event("e", "new"));
    EXPECT_EQ(r.Find({kOld, 4})->n.Title, "new");
    EXPECT_EQ(r.Size(), 1u);
  }
}

// A notification of the last run on its way back in place of itself (its
// Notify is out) is closed, or its event updated, meanwhile. Whatever the
// end of its way, the copy on screen does not stay behind with buttons
// that do nothing: its reply says where to close it, a failure says where
// it may still be, and when the run ends first the next run closes it.
TEST(Remembered, WhatIsOutdoneOnItsWayBackIsClosedHoweverTheWayEnds) {
  const NotificationRef last_run{kOld, 4};
  const std::pair<const char*, void (*)(Remembered&)> meanwhile[] = {
      {"closed", [](Remembered& r) { EXPECT_EQ(r.Close("e").ref, (NotificationRef{kOld, 4})); }},
      {"update shown", [](Remembered& r) { r.Shown({kOld, 8}, Event("e", "new")); }},
      {"update waits", [](Remembered& r) { r.Wait(Event("e", "new")); }},
  };
  enum class End { kShown, kFailed, kRunEnded };
  for (const auto& [name, outdo] : meanwhile) {
    for (End end : {End::kShown, End::kFailed, End::kRunEnded}) {
      SCOPED_TRACE(std::string(name) + " / end " + std::to_string(static_cast<int>(end)));
      Remembered before(100);
      before.Shown(last_run, Event("e", "old"));
      const std::vector<Remembered::Entry> saved = SavedOf(before);
      Remembered r(100);
      ASSERT_EQ(r.Restore(saved, kOld).taken_over, 1u);
      auto taken = r.TakeWaiting();
      ASSERT_EQ(taken.size(), 1u);
      outdo(r);
      for (const std::string& title : Titles(r.TakeWaiting())) EXPECT_NE(title, "old");
      const Remembered::Key key = taken[0].first;
      switch (end) {
        case End::kShown:
          EXPECT_FALSE(r.ShownAgain(key, last_run));  // the caller closes it
          EXPECT_EQ(r.Find(last_run), nullptr);
          break;
        case End::kFailed:
          EXPECT_EQ(r.ShowAgainFailed(key, Error::New("refused")), last_run);
          break;
        case End::kRunEnded: {
          std::vector<Remembered::Entry> kept;
          for (const Remembered::Entry* e : r.Saved()) {
            if (e->n.Title == "old") kept.push_back(*e);
          }
          Remembered next(100);
          const Remembered::Restored restored = next.Restore(kept, kOld);
          EXPECT_EQ(restored.to_close, (std::vector<NotificationRef>{last_run}));
          EXPECT_EQ(restored.taken_over + restored.shown_again, 0u);
          EXPECT_EQ(next.Size(), 0u);
          continue;
        }
      }
      // Nothing of it is left to show or save.
      for (const std::string& title : Titles(r.TakeWaiting())) EXPECT_NE(title, "old");
      for (const Remembered::Entry* e : r.Saved()) EXPECT_NE(e->n.Title, "old");
    }
  }
}

// On screen: an acknowledge or snooze under way takes no further press,
// closing or not, until its answer is given up; one being closed never
// comes back after its service left, and one answered comes back taking
// presses.
TEST(Remembered, PressesAndClosingOnScreen) {
  using Stage = Remembered::Stage;
  const struct {
    const char* steps;  // a: answering, u: unanswered, c: closed
    Stage want;
    bool takes_presses;
    bool comes_back;
  } cases[] = {
      {"", Stage::kShown, true, true},
      {"a", Stage::kAnswering, false, true},
      {"aa", Stage::kAnswering, false, true},
      {"au", Stage::kShown, true, true},
      {"c", Stage::kClosing, true, false},
      {"cc", Stage::kClosing, true, false},
      {"ca", Stage::kClosingAnswered, false, false},
      {"ac", Stage::kClosingAnswered, false, false},
      {"cau", Stage::kClosing, true, false},
  };
  const NotificationRef ref{kOld, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Remembered r(100);
    r.Shown(ref, Event("e"));
    for (const char* step = c.steps; *step != '\0'; ++step) {
      if (*step == 'a') r.Answering(ref);
      if (*step == 'u') r.Unanswered(ref, "e");
      if (*step == 'c') {
        EXPECT_EQ(r.Close("e").ref, ref);
      }
    }
    ASSERT_NE(r.Find(ref), nullptr);
    EXPECT_EQ(r.Find(ref)->stage, c.want);
    EXPECT_EQ(Remembered::TakesPresses(r.Find(ref)->stage), c.takes_presses);
    EXPECT_EQ(r.OwnerLeft(kOld), c.comes_back ? 1u : 0u);
    const auto back = r.TakeWaiting();
    ASSERT_EQ(back.size(), c.comes_back ? 1u : 0u);
    if (c.comes_back) {
      ASSERT_TRUE(r.ShownAgain(back[0].first, {kNew, 1}));
      EXPECT_EQ(r.Find({kNew, 1})->stage, Stage::kShown);
    }
  }
}

// The service may report the latest notification of an event closed
// before an older one; the older one is not the event's to show again.
TEST(Remembered, AnOlderNotificationThatOutlivesTheLatestIsNotShownAgain) {
  Remembered r(100);
  r.Shown({kOld, 1}, Event("e", "older"));
  r.Shown({kOld, 2}, Event("e", "latest"));
  r.Forget({kOld, 2});
  EXPECT_EQ(r.Replacing("e", kNew).ref, std::nullopt);
  EXPECT_EQ(r.OwnerLeft(kOld), 0u);
  EXPECT_EQ(r.Size(), 0u);
}

// What a restarted agent takes back: on the service that still owns the
// name, what comes back after a service change is shown again in place of
// itself, and the rest is remembered as it is; of another owner, only what
// comes back after a service change.
TEST(Remembered, ARestartedAgentTakesBackWhatTheServiceStillShows) {
  Remembered before(100);
  before.Shown({kOld, 1}, Event("ack", "ack on old"));
  before.Shown({kOld, 2}, {.EventID = "page", .Title = "page on old", .URL = "https://h/p"});
  before.Shown({kNew, 1}, Event("gone", "ack on a service that left"));
  before.Shown({kNew, 2}, {.EventID = "gone-page", .URL = "https://h/g"});
  before.Shown({kOld, 3}, Event("closing"));
  before.Close("closing");
  before.Shown({kNew, 3}, Event("closing elsewhere"));
  before.Close("closing elsewhere");
  before.Wait(Event("never", "never shown"));
  // A press was taken on each of the two that come back, and the run ended
  // before its answer was known.
  before.Answering({kOld, 1});
  before.Answering({kNew, 1});
  const std::vector<Remembered::Entry> saved = SavedOf(before);
  EXPECT_EQ(saved.size(), 6u);  // not the one never shown

  Remembered r(100);
  const Remembered::Restored restored = r.Restore(saved, kOld);
  EXPECT_EQ(restored.taken_over, 2u);
  EXPECT_EQ(restored.shown_again, 1u);
  // The service may not have closed it yet; the one of a service that left
  // went with it.
  EXPECT_EQ(restored.to_close, (std::vector<NotificationRef>{{kOld, 3}}));
  EXPECT_EQ(r.Replacing("closing", kNew).ref, std::nullopt);
  EXPECT_EQ(r.Find({kOld, 2})->n.Title, "page on old");  // as it is
  EXPECT_EQ(r.Find({kOld, 1}), nullptr);                  // to be shown in place of itself
  auto waiting = r.TakeWaiting();
  ASSERT_EQ(Titles(waiting), (std::vector<std::string>{"ack on old", "ack on a service that left"}));
  EXPECT_EQ(waiting[0].second.was, (NotificationRef{kOld, 1}));
  EXPECT_EQ(waiting[1].second.was, (NotificationRef{kNew, 1}));
  EXPECT_FALSE(waiting[0].second.owed);
  // Shown again, each takes presses: the answer may never have been given.
  for (const auto& [key, e] : waiting) EXPECT_EQ(e.stage, Remembered::Stage::kReturning) << e.n.Title;
  ASSERT_TRUE(r.ShownAgain(waiting[0].first, {kOld, 1}));
  EXPECT_EQ(r.Find({kOld, 1})->stage, Remembered::Stage::kShown);
  // Closed before it is on screen again: where the last run showed it.
  EXPECT_EQ(r.Close("gone").ref, (NotificationRef{kNew, 1}));
  EXPECT_EQ(r.Replacing("gone-page", kNew).ref, std::nullopt);
}

// A notification whose Notify passed the call limit waits, stalled; its
// late reply and that of a retry may both land: the first is where it is,
// the second is not wanted (and one that landed in place on the same id is
// held there, not closed). A newer notification of its event voids it,
// replacing nothing: its late text must not overwrite the new one.
TEST(Remembered, AStalledNotificationLandsOnceWhereverItsFirstReplySays) {
  Remembered r(100);
  const Remembered::Key key = r.Stalled(Event("e", "stalled"));
  EXPECT_TRUE(r.ToShow());
  EXPECT_TRUE(r.TakeWaiting().empty());  // only a retry sends it again
  auto retried = r.TakeWaiting(/*stalled_too=*/true);
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].first, key);
  EXPECT_FALSE(r.ToShow());  // its retry is under way
  r.Overdue(key);            // and passed the limit too
  EXPECT_TRUE(r.ToShow());
  const auto landed = r.ShownAgain(key, {kNew, 1});  // the first Notify's late reply
  ASSERT_TRUE(landed);
  EXPECT_TRUE(landed->owed);
  EXPECT_FALSE(r.ShownAgain(key, {kNew, 2}));  // the retry's: an extra copy
  EXPECT_FALSE(r.Holds({kNew, 2}));
  EXPECT_FALSE(r.ShownAgain(key, {kNew, 1}));  // in place of itself
  EXPECT_TRUE(r.Holds({kNew, 1}));
  EXPECT_EQ(r.Find({kNew, 1})->stage, Remembered::Stage::kShown);
  EXPECT_FALSE(r.ToShow());

  Remembered outdone(100);
  const Remembered::Key old = outdone.Stalled(Event("e", "old"), NotificationRef{kNew, 5});
  EXPECT_EQ(outdone.Replacing("e", kNew).ref, std::nullopt);
  outdone.Shown({kNew, 6}, Event("e", "new"));
  EXPECT_FALSE(outdone.ShownAgain(old, {kNew, 5}));  // closed where it lands
  EXPECT_FALSE(outdone.Holds({kNew, 5}));
  EXPECT_EQ(outdone.Find({kNew, 6})->n.Title, "new");
  EXPECT_EQ(outdone.Size(), 1u);

  // A failed late reply: it waits again, for the next try.
  Remembered failed(100);
  const Remembered::Key k = failed.Stalled(Event("e"));
  EXPECT_EQ(failed.ShowAgainFailed(k, Error::New("gone")), std::nullopt);
  EXPECT_EQ(failed.TakeWaiting().size(), 1u);
}

// An alert whose acknowledge or snooze is under way, closed by its service
// on the press: held until the answer's outcome. A failed answer puts it
// back to be shown (not owed: its delivery was acknowledged); a given one
// forgets it, with nothing to close. Only the event's latest, answerable
// notification is held; the limit never forgets one.
TEST(Remembered, AnAlertClosedOnItsPressIsHeldForItsAnswer) {
  const NotificationRef ref{kOld, 1};
  {
    Remembered r(100);
    r.Shown(ref, Event("e"));
    r.Answering(ref);
    r.Forget(ref);
    EXPECT_EQ(r.Find(ref), nullptr);
    EXPECT_EQ(r.Size(), 1u);
    EXPECT_EQ(r.Waiting(), 0u);  // it waits for no service
    EXPECT_FALSE(r.ToShow());
    EXPECT_FALSE(r.Unanswered({kOld, 2}, "e"));  // another notification's press
    EXPECT_EQ(r.OwnerLeft(kOld), 0u);
    EXPECT_TRUE(r.Unanswered(ref, "e"));
    auto back = r.TakeWaiting();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(back[0].second.owed);
    EXPECT_EQ(back[0].second.was, std::nullopt);  // shown anew, not in place of the closed one
    const auto landed = r.ShownAgain(back[0].first, {kNew, 1});
    ASSERT_TRUE(landed);
    EXPECT_FALSE(landed->owed);
    EXPECT_TRUE(Remembered::TakesPresses(r.Find({kNew, 1})->stage));
  }
  {
    Remembered r(100);
    r.Shown(ref, Event("e"));
    r.Answering(ref);
    r.Forget(ref);
    const Remembered::Closing closing = r.Close("e");  // the answer was given
    EXPECT_TRUE(closing.found);
    EXPECT_EQ(closing.ref, std::nullopt);
    EXPECT_EQ(r.Size(), 0u);
    EXPECT_FALSE(r.Unanswered(ref, "e"));
  }
  // Not held: not pressed, opened only, an older notification of the
  // event, or one without an acknowledge button.
  const std::pair<const char*, void (*)(Remembered&)> not_held[] = {
      {"closed unpressed", [](Remembered&) {}},
      {"older", [](Remembered& r) { r.Shown({kOld, 2}, Event("e", "newer")); }},
      {"outdated", [](Remembered& r) { r.Shown({kOld, 1}, {.EventID = "e", .Title = "no buttons"}); }},
  };
  for (const auto& [name, before] : not_held) {
    SCOPED_TRACE(name);
    Remembered r(100);
    r.Shown(ref, Event("e"));
    if (std::string(name) != "closed unpressed") r.Answering(ref);
    before(r);
    r.Forget(ref);
    EXPECT_FALSE(r.Unanswered(ref, "e"));
    EXPECT_TRUE(r.TakeWaiting().empty());
  }

  // Past the limit, entries whose answer is under way stay.
  Remembered r(2);
  r.Shown({kOld, 1}, Event("a"));
  r.Shown({kOld, 2}, Event("b"));
  r.Answering({kOld, 1});
  r.Forget({kOld, 1});  // held
  r.Answering({kOld, 2});
  r.Shown({kOld, 3}, Event("c"));
  r.Shown({kOld, 4}, Event("d"));
  EXPECT_TRUE(r.Unanswered({kOld, 1}, "a"));
  EXPECT_NE(r.Find({kOld, 2}), nullptr);
  EXPECT_EQ(r.Find({kOld, 3}), nullptr);
  EXPECT_NE(r.Find({kOld, 4}), nullptr);
}

TEST(Remembered, PastTheLimitTheOldestIsForgottenFirst) {
  Remembered r(3);
  r.Shown({kOld, 1}, Event("a"));
  r.Shown({kOld, 2}, Event("b"));
  r.Shown({kOld, 3}, Event("c"));
  ASSERT_EQ(r.OwnerLeft(kOld), 3u);
  auto waiting = r.TakeWaiting();
  ASSERT_EQ(waiting.size(), 3u);
  // Shown again in a new order, they keep their first place.
  ASSERT_TRUE(r.ShownAgain(waiting[2].first, {kNew, 1}));
  ASSERT_TRUE(r.ShownAgain(waiting[0].first, {kNew, 2}));
  ASSERT_TRUE(r.ShownAgain(waiting[1].first, {kNew, 3}));
  r.Shown({kNew, 4}, Event("d"));
  EXPECT_EQ(r.Size(), 3u);
  EXPECT_EQ(r.Replacing("a", kNew).ref, std::nullopt);
  for (const char* e : {"b", "c", "d"}) EXPECT_TRUE(r.Replacing(e, kNew).ref) << e;

  // Thousands of notifications nobody reports closed stay at the limit.
  Remembered big(4096);
  for (std::uint32_t id = 1; id <= 10000; ++id) big.Shown({kOld, id}, Event("e" + std::to_string(id)));
  EXPECT_EQ(big.Size(), 4096u);
  EXPECT_EQ(big.Find({kOld, 5904}), nullptr);
  EXPECT_NE(big.Find({kOld, 5905}), nullptr);
}

}  // namespace
}  // namespace vardel::notify
