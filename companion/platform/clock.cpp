// Wall clock and sleeping, from the standard library on every system.
#include "platform/clock.h"

#include <algorithm>
#include <thread>

namespace presence::platform {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleepInSteps(std::chrono::seconds duration,
                  const std::function<void(std::chrono::nanoseconds)>& step) {
  constexpr std::chrono::seconds kDay{24 * 60 * 60};
  while (duration > std::chrono::seconds::zero()) {
    auto piece = std::min(duration, kDay);
    step(piece);
    duration -= piece;
  }
}

void sleepFor(std::chrono::seconds duration) {
  sleepInSteps(duration, [](std::chrono::nanoseconds piece) { std::this_thread::sleep_for(piece); });
}

void sleepFor(std::chrono::milliseconds duration) {
  if (duration > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace presence::platform
