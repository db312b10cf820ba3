// The update loop: polls the status service and keeps Discord's activity in step with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/discord_lines.h"
#include "main/runtime.h"

namespace presence {

/// The window title before anything is shown, and the start of every other one.
inline constexpr std::string_view kProgramTitle = "vexlan-presence";

/// The two lines Discord shows for a status: details ("Ari Lv.12", the bare name at level 0 or
/// below) and state (the Japanese map name when the language is "ja" and there is one, else Korean).
struct ActivityLines {
  std::string details;
  std::string state;
};
ActivityLines linesFor(const Me& me, const std::string& lang);

/// An activity, the level behind it and the time it counts from; or, cleared, none at all (the
/// character is offline and the settings hide it). Two are the same change when both are cleared,
/// or neither is and their details, level and start are the same: the map alone makes none.
struct Activity {
  ActivityLines lines;
  std::int64_t level = -1;
  std::int64_t start = 0;  // whole seconds since the Unix epoch
  bool cleared = false;
};
bool sameChange(const Activity& a, const Activity& b);

/// The poll interval for a configured value: kDefaultIntervalSec for one below kShortestIntervalSec.
std::int64_t effectiveInterval(std::int64_t intervalSec);

/// While Discord is away its endpoints are tried this often, in seconds of the poll schedule.
inline constexpr std::int64_t kRetrySeconds = 1;
/// After each connection in a row that Discord ends within kSettledSeconds the pause before the
/// next try doubles, from kRetrySeconds up to kLongestPauseSeconds.
inline constexpr std::int64_t kSettledSeconds = 30;
inline constexpr std::int64_t kLongestPauseSeconds = 60;

/// What the loop remembers between its turns.
struct LoopState {
  using Time = std::chrono::steady_clock::time_point;

  std::shared_ptr<ipc> connection;  // none while Discord cannot be reached
  Time connectedAt{};
  std::optional<Activity> shown;     // what Discord accepted on the connection held
  std::optional<Activity> latest;    // from the service's latest answer that named a character
  bool offline = false;              // that answer said the character is offline
  std::optional<Activity> inFlight;  // sent on the connection held, its reply awaited until:
  Time replyDeadline{};
  bool polledSinceSent = false;  // the service was asked after the activity in flight was sent
  bool refused = false;  // Discord refused `wanted` since the last poll: it goes again at the next

  Time nextPoll{};
  Time nextTry{};      // while no connection is held
  int shortLived = 0;  // connections in a row that Discord ended within kSettledSeconds

  /// A loss of Discord has been printed and no Discord has answered since: later ones are not.
  bool quiet = false;
  bool applicationRefused = false;  // Discord's refusal of the application ID has been printed
  std::string title{kProgramTitle};  // as last set
};

/// The loop's state at the start: the first poll due at once; without a connection (start-up has
/// said why) quiet, with the first try after one pause.
LoopState firstState(Session& session, const Runtime& runtime);

/// What Discord is to show: the latest activity, cleared while the character is offline and the
/// settings hide it; nothing before the service named a character.
std::optional<Activity> wantedActivity(const Session& session, const LoopState& state);

/// Does what is due at runtime.loopClock.now(): a front end's requests, the connection's news, a
/// due try of the endpoints, a due poll, the send of an activity Discord does not show, and the
/// window title. Returns when it must look again at the latest; news of the connection and a
/// front end's requests wake the loop sooner.
LoopState::Time runDue(Session& session, LoopState& state, const Runtime& runtime);

/// Runs runDue for ever, waiting between turns.
[[noreturn]] void runUpdateLoop(Session session, const Runtime& runtime);

}  // namespace presence
