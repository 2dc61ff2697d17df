// Durations: signed 64-bit counts of nanoseconds.
#pragma once

#include <chrono>

namespace vardel {

using Duration = std::chrono::nanoseconds;

}  // namespace vardel
