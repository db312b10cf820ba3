// The update loop: polls the status service and keeps Discord's activity in step with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "main/startup.h"

namespace presence {

/// The window title before anything is shown, and the start of every other one.
inline constexpr std::string_view kProgramTitle = "vexlan-presence";

/// What the loop remembers between cycles.
struct LoopState {
  // The activity the current connection shows: none (empty, -1) until Discord accepts one on it.
  std::string lastDetails;
  std::string lastState;  // its map line, for the window title
  std::int64_t lastLevel = -1;
  std::shared_ptr<ipc> connection;  // none while Discord cannot be reached
  /// A line has said that Discord was lost, and no Discord has answered since: further failures to
  /// reach it are not printed.
  bool quiet = false;
  std::string title{kProgramTitle};  // the window title as last set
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

/// One cycle without its closing sleep. First the connection: one that has ended (Discord quit,
/// restarted or closed it) is given up with a line saying why, and while none is held every
/// endpoint is tried once, quietly. Then fetch, compare, send and wait for Discord's reply, print,
/// and reconnect after a failed send. Only an activity Discord accepted is printed as shown and
/// remembered as shown; one it refuses is printed as refused; one it did not answer in time, or
/// whose connection ended, is a failed send. A new connection shows nothing, so the next status
/// goes to it whatever the old one showed. Last, the window title: the activity shown, or that
/// Discord is not connected.
void runCycle(const Session& session, LoopState& state, const Runtime& runtime);

/// Cycles for ever, each followed by the full poll interval (effectiveInterval of the configured
/// one) of sleep. Never returns.
[[noreturn]] void runUpdateLoop(Session session, const Runtime& runtime);

}  // namespace presence
