// The wording of the snooze button.
#pragma once

#include <string>

#include "internal/base/duration.h"

namespace vardel::api {

// "等会儿" for zero or less; else the whole minutes below one hour
// ("等 15 分钟"), whole hours ("等 3 小时"), or both ("等 1 小时 30 分钟").
// Parts smaller than a minute never show.
std::string SnoozeLabel(Duration d);

}  // namespace vardel::api
