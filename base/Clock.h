// The wall clock that time-stamped code reads: the system's, or one a test sets. Code that
// stamps lines or counts days holds a WallClock and reads it through wallTime(), so a test can
// step time without sleeping.
#pragma once

#include <ctime>
#include <functional>

// Seconds since the epoch; empty means the system clock.
using WallClock = std::function<time_t()>;

inline time_t wallTime(const WallClock& clock) {
    return clock ? clock() : std::time(nullptr);
}
