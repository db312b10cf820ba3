// The update loop: polls the status service and keeps Discord's activity in step with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "main/startup.h"

namespace presence {

/// What the loop remembers between cycles.
struct LoopState {
  std::string lastDetails;       // details of the last activity sent successfully
  std::int64_t lastLevel = -1;   // level behind that activity
  std::shared_ptr<ipc> connection;  // none after a failed reconnection
};

/// The two lines Discord shows for a status: details ("Ari Lv.12", or the bare name at level 0
/// or below) and state (the Japanese map name for language exactly "ja" when there is one,
/// otherwise the Korean one).
struct ActivityLines {
  std::string details;
  std::string state;
};
ActivityLines linesFor(const Me& me, const std::string& lang);

/// The poll interval for a configured value: below 15 seconds (0 and negatives too) means 45.
std::int64_t effectiveInterval(std::int64_t intervalSec);

/// One cycle without its closing sleep: fetch, compare, send and wait for Discord's reply, print,
/// and reconnect after a failed send. Only an activity Discord accepted is printed as shown and
/// remembered as sent; one it refuses is printed as refused; one it did not answer in time, or
/// whose connection ended, is a failed send.
void runCycle(const Session& session, LoopState& state, const Runtime& runtime);

/// Cycles for ever, each followed by the full poll interval (effectiveInterval of the configured
/// one) of sleep. Never returns.
[[noreturn]] void runUpdateLoop(Session session, const Runtime& runtime);

}  // namespace presence
