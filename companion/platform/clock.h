// Wall clock and sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace presence::platform {

/// Wall-clock time in nanoseconds since 1970-01-01 00:00:00 UTC.
std::int64_t nowNanos();

/// Blocks the calling thread for `duration` without waking in between (long waits are split
/// into day-long sleeps, which keeps huge durations from overflowing the system's timers).
void sleepFor(std::chrono::seconds duration);
void sleepFor(std::chrono::milliseconds duration);

}  // namespace presence::platform
