// Tests for how long waits are divided before they reach the system's sleep.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace presence::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kDay = 24h;

struct Enough {};  // ends a wait that would otherwise go on for ages

// The first `limit` pieces a wait of `duration` is slept in.
std::vector<nanoseconds> stepsOf(std::chrono::seconds duration, std::size_t limit) {
  std::vector<nanoseconds> steps;
  try {
    sleepInSteps(duration, [&](nanoseconds piece) {
      steps.push_back(piece);
      if (steps.size() == limit) throw Enough{};
    });
  } catch (const Enough&) {
  }
  return steps;
}

TEST(SleepInSteps, DividesIntoDaysAndTheRestWithoutOverflow) {
  struct Case {
    std::chrono::seconds duration;
    std::vector<nanoseconds> steps;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {0s, {}},
      {-5s, {}},
      {std::chrono::seconds(std::numeric_limits<std::int64_t>::min()), {}},
      {45s, {45s}},
      {24h, {kDay}},
      {24h + 1s, {kDay, 1s}},
      {72h + 5s, {kDay, kDay, kDay, 5s}},
      // 9.2e18 seconds cannot be held in nanoseconds; every piece still can.
      {std::chrono::seconds(max), {kDay, kDay, kDay, kDay, kDay}},
      {std::chrono::seconds(9'000'000'000'000'000'000), {kDay, kDay, kDay, kDay, kDay}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stepsOf(c.duration, 5), c.steps) << c.duration.count() << " s";
}

}  // namespace
}  // namespace presence::platform
