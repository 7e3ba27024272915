#pragma once

#include <chrono>

namespace mv {

using Clock = std::chrono::steady_clock;
// An absolute point in time; TimePoint{} (the zero time) means "no deadline".
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr TimePoint kNoDeadline{};

// The deadline `d` from now, for callers that think in time limits.
inline TimePoint DeadlineIn(Duration d) { return Clock::now() + d; }

}  // namespace mv
