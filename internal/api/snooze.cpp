/*
 * Turns a snooze duration into its Chinese button text, in hours and minutes.
 */
#include "internal/api/snooze.h"

#include <chrono>

namespace vardel::api {

std::string SnoozeLabel(Duration d) {
  if (d <= Duration::zero()) return "等会儿";
  // The cast truncates, so 14 min 59 s counts as 14; 90 splits into 1 and 30 below.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes < 60) return "等 " + std::to_string(minutes) + " 分钟";
  const auto hours = minutes / 60;
  const auto rest = minutes % 60;
  if (d % std::chrono::hours(1) == Duration::zero()) return "等 " + std::to_string(hours) + " 小时";
  return "等 " + std::to_string(hours) + " 小时 " + std::to_string(rest) + " 分钟";
}

}  // namespace vardel::api
