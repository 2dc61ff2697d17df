/*
 * Checks the Chinese label built for a snooze duration, from zero and negative values up to more
 * than a day.
 */
#include "internal/api/snooze.h"

#include <gtest/gtest.h>

namespace vardel::api {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(SnoozeLabel, Table) {
  struct Case {
    Duration d;
    const char* text;
  };
  // Seconds are cut off, never rounded. An exact hour drops the minutes, but 1 h 30 s shows 0
  // minutes, so the whole remainder decides. Hours don't roll over into days.
  const Case cases[] = {
      {seconds(0), "等会儿"},
      {seconds(-5), "等会儿"},
      {nanoseconds(1), "等 0 分钟"},
      {seconds(45), "等 0 分钟"},
      {minutes(15), "等 15 分钟"},
      {minutes(59) + seconds(59), "等 59 分钟"},
      {hours(1), "等 1 小时"},
      {hours(3), "等 3 小时"},
      {hours(1) + minutes(30), "等 1 小时 30 分钟"},
      {hours(1) + seconds(30), "等 1 小时 0 分钟"},
      {hours(26) + minutes(5), "等 26 小时 5 分钟"},
      {seconds(5400), "等 1 小时 30 分钟"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnoozeLabel(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace vardel::api
