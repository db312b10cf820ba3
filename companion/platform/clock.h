// Wall clock and sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace presence::platform {

/// Wall-clock time in nanoseconds since 1970-01-01 00:00:00 UTC.
std::int64_t nowNanos();

/// Blocks the calling thread for `duration` without waking in between (long waits are split
/// into day-long sleeps, which keeps huge durations from overflowing the system's timers).
void sleepFor(std::chrono::seconds duration);

/// How `sleepFor` divides a wait in seconds: calls `step` with day-long pieces, then the rest, as
/// nanoseconds (the unit the system sleeps in); never with a piece that could overflow it. Nothing
/// for zero or a negative duration.
void sleepInSteps(std::chrono::seconds duration,
                  const std::function<void(std::chrono::nanoseconds)>& step);
void sleepFor(std::chrono::milliseconds duration);

}  // namespace presence::platform
