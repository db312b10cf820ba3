// Waiting in tests for something that another thread or process is about to make true.
#pragma once

#include <chrono>
#include <thread>

namespace presence::testing {

/// How long the test helpers wait for something that should happen at once.
inline constexpr std::chrono::milliseconds kPatience{10000};

/// Polls `condition` until it holds; false when `limit` passes first.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace presence::testing
