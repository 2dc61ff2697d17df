// The file that keeps the notifications on screen across restarts of the
// agent: what is written comes back the same, and a damaged file is an
// error, never a crash or a half-read table.
#include "internal/notify/saved.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/testutil/testutil.h"

// Notifications are written with designated initializers naming only the
// fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardel::notify {
namespace {

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  if (d != nullptr) ::closedir(d);
  return names;
}

SavedState Sample() {
  Remembered::Entry on;
  on.n = {.EventID = "e\t1",
          .Severity = "critical",
          .Level = "L0",
          .Title = "数据库 \\ \"主库\"",
          .Body = "line 1\nline 2\r\n\ttab",
          .AckURL = "https://h/ack/1",
          .SnoozeURL = "https://h/snooze/1",
          .SnoozeFor = std::chrono::seconds(-5),
          .URL = "https://h/e/1"};
  on.on = NotificationRef{":1.42", 7};
  on.stage = Remembered::Stage::kClosingAnswered;
  Remembered::Entry waits;
  waits.n = {.EventID = "e2", .AckURL = "https://h/ack/2"};
  waits.was = NotificationRef{":1.9", 4294967295u};
  waits.outdated = true;  // waiting, the default stage
  Remembered::Entry never;
  never.n = {.EventID = "e3", .URL = "u"};
  return SavedState{"https://alerts.example.com/x", "0123456789abcdef0123456789abcdef", {on, waits, never}};
}

std::vector<const Remembered::Entry*> Pointers(const SavedState& state) {
  std::vector<const Remembered::Entry*> entries;
  for (const Remembered::Entry& e : state.entries) entries.push_back(&e);
  return entries;
}

void ExpectSame(const Remembered::Entry& a, const Remembered::Entry& b) {
  EXPECT_EQ(a.on, b.on);
  EXPECT_EQ(a.was, b.was);
  EXPECT_EQ(a.stage, b.stage);
  EXPECT_EQ(a.outdated, b.outdated);
  const Notification &x = a.n, &y = b.n;
  EXPECT_EQ(std::tie(x.EventID, x.Severity, x.Level, x.Title, x.Body, x.AckURL, x.SnoozeURL, x.URL),
            std::tie(y.EventID, y.Severity, y.Level, y.Title, y.Body, y.AckURL, y.SnoozeURL, y.URL));
  EXPECT_EQ(x.SnoozeFor, y.SnoozeFor);
}

TEST(Saved, WhatIsWrittenIsReadBackTheSame) {
  const SavedState state = Sample();
  const std::string text = EncodeSaved(state.server, state.bus, Pointers(state));
  Result<SavedState> back = DecodeSaved(text, 4096);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->server, state.server);
  EXPECT_EQ(back->bus, state.bus);
  ASSERT_EQ(back->entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) ExpectSame(back->entries[i], state.entries[i]);
  // One entry per line, whatever the texts hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

// Each stage comes back from its flags; those on the way to the screen,
// and those held for an answer whose outcome the next run cannot know,
// come back waiting, to be shown by the next run.
TEST(Saved, EveryStageIsReadBackAsTheNextRunNeedsIt) {
  using Stage = Remembered::Stage;
  const std::pair<Stage, Stage> cases[] = {
      {Stage::kShown, Stage::kShown},         {Stage::kAnswering, Stage::kAnswering},
      {Stage::kClosing, Stage::kClosing},     {Stage::kClosingAnswered, Stage::kClosingAnswered},
      {Stage::kWaiting, Stage::kWaiting},     {Stage::kSuperseded, Stage::kWaiting},
      {Stage::kReturning, Stage::kWaiting},   {Stage::kVoided, Stage::kVoided},
      {Stage::kStalled, Stage::kWaiting},     {Stage::kHeld, Stage::kWaiting},
  };
  for (const auto& [stage, back] : cases) {
    SCOPED_TRACE(static_cast<int>(stage));
    Remembered::Entry e;
    e.n = {.EventID = "e", .AckURL = "a"};
    e.stage = stage;
    (Remembered::OnScreen(stage) ? e.on : e.was) = NotificationRef{":1.5", 3};
    const Result<SavedState> read = DecodeSaved(EncodeSaved("s", "b", {&e}), 4096);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    ASSERT_EQ(read->entries.size(), 1u);
    EXPECT_EQ(read->entries[0].stage, back);
    EXPECT_EQ(read->entries[0].on, e.on);
    EXPECT_EQ(read->entries[0].was, e.was);
  }
}

TEST(Saved, ADamagedFileIsAnError) {
  const SavedState sample = Sample();
  const std::string good = EncodeSaved(sample.server, sample.bus, Pointers(sample));
  const std::string header = "vardel-agent notifications 1\nserver\ts\nbus\tb\n";
  const std::string entry = "n\t:1.1\t1\t\te\t\t\tt\tb\ta\t\t0\tu\n";
  ASSERT_TRUE(DecodeSaved(header + entry, 4096).ok());
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "line 1: cut short"},
      {good.substr(0, good.size() - 1), "line 6: cut short"},
      {good.substr(0, 40), "line 2: cut short"},
      {"vardel-agent notifications 2\n", "line 1: not a notifications file of this version"},
      {"vardel-agent notifications 1\nbus\tb\nn\t:1.1\t1\t\te\t\t\tt\tb\ta\t\t0\tu\n", "line 3: unexpected line"},
      {header + "n\t:1.1\t1\t\te\n", "line 4: wrong number of fields"},
      {header + "n\t:1.1\tx\t\te\t\t\tt\tb\ta\t\t0\tu\n", "line 4: bad notification id"},
      {header + "n\t:1.1\t4294967296\t\te\t\t\tt\tb\ta\t\t0\tu\n", "line 4: bad notification id"},
      {header + "n\t:1.1\t1\tz\te\t\t\tt\tb\ta\t\t0\tu\n", "line 4: unknown flag"},
      {header + "n\t:1.1\t1\t\te\\x\t\t\tt\tb\ta\t\t0\tu\n", "line 4: bad escape"},
      {header + "n\t:1.1\t1\t\te\t\t\tt\tb\ta\t\t9e9\tu\n", "line 4: bad snooze length"},
      {header + "n\t\t0\t\te\t\t\tt\tb\ta\t\t0\tu\n", "line 4: entry on screen without owner"},
      {header + "server\tagain\n", "line 4: unexpected line"},
      {header + "notice\t:1.1\t1\tt\n", "line 4: wrong number of fields"},
      {header + "notice\t\t1\tt\tb\n", "line 4: bad notification id"},
      {header + "notice\t:1.1\t1\tt\\q\tb\n", "line 4: bad escape"},
      {header + "notice\t:1.1\t1\tt\tb\nnotice\t:1.1\t2\tt\tb\n", "line 5: unexpected line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<SavedState> r = DecodeSaved(c.text, 4096);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The agent's notice goes with the entries, and comes back the same.
TEST(Saved, TheNoticeIsReadBackTheSame) {
  const SavedState sample = Sample();
  const SavedNotice notice{{":1.42", 9}, "告警\t无法送达", "since 10:00\nretrying"};
  const std::string text = EncodeSaved(sample.server, sample.bus, Pointers(sample), &notice);
  Result<SavedState> back = DecodeSaved(text, 4096);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->entries.size(), 3u);
  ASSERT_TRUE(back->notice);
  EXPECT_EQ(back->notice->on, notice.on);
  EXPECT_EQ(back->notice->title, notice.title);
  EXPECT_EQ(back->notice->body, notice.body);
  EXPECT_FALSE(DecodeSaved(EncodeSaved(sample.server, sample.bus, Pointers(sample)), 4096)->notice);
}

// A file of more notifications than the table holds is refused as soon as
// the first one too many is read.
TEST(Saved, AFileBeyondTheTablesLimitIsAnError) {
  const SavedState sample = Sample();
  const std::string three = EncodeSaved(sample.server, sample.bus, Pointers(sample));
  EXPECT_TRUE(DecodeSaved(three, 3).ok());
  const Result<SavedState> over = DecodeSaved(three, 2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "line 6: more than 2 notifications");
}

// The file's name tells servers apart: FNV-1a (64 bits) of the base URL.
TEST(Saved, TheFileNameIsTheServersHash) {
  EXPECT_EQ(SavedFileName(""), "notifications-cbf29ce484222325");
  EXPECT_EQ(SavedFileName("a"), "notifications-af63dc4c8601ec8c");
  EXPECT_EQ(SavedFileName("foobar"), "notifications-85944171f73967e8");
  EXPECT_EQ(SavedFileName("https://alerts.example.com"), "notifications-008d1259eae0cd1a");
  EXPECT_EQ(OldSavedFile("/run/user/1000/vardel-agent/notifications-008d1259eae0cd1a"),
            "/run/user/1000/vardel-agent/notifications");
}

TEST(Saved, TheFileIsWrittenWholeAndOnlyForItsOwner) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("vardel-agent/notifications");
  EXPECT_TRUE(ReadSaved(path).error().Is(ErrorKind::kNotFound));
  const SavedState sample = Sample();
  ASSERT_FALSE(PrepareSavedDir(path));
  ASSERT_FALSE(WriteSaved(path, "one", "bus", Pointers(sample)));
  // A table far larger than the pieces it is written in.
  std::vector<const Remembered::Entry*> many(3000, &sample.entries[0]);
  ASSERT_FALSE(WriteSaved(path, "two", "bus", many));
  const Result<SavedState> back = DecodeSaved(ReadSaved(path).value(), 4096);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->server, "two");
  EXPECT_EQ(back->entries.size(), 3000u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("vardel-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(ListDir(dir.Sub("vardel-agent")), std::vector<std::string>{"notifications"});
  // A directory in the file's way is an error, not a crash, and leaves nothing behind.
  EXPECT_TRUE(WriteSaved(dir.Sub("vardel-agent"), "x", "bus", many));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"vardel-agent"});
}

}  // namespace
}  // namespace vardel::notify
