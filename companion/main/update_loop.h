// The update loop: polls the status service and keeps Discord's activity in step with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
/// After each try in a row that finds an endpoint unusable, and each connection in a row that
/// Discord ends there within kSettledSeconds, that endpoint waits longer before its next try: from
/// kRetrySeconds, doubling up to kLongestPauseSeconds. The others are still tried every second.
inline constexpr std::int64_t kSettledSeconds = 30;
inline constexpr std::int64_t kLongestPauseSeconds = 60;

/// What the loop remembers between its turns.
struct LoopState {
  using Time = std::chrono::steady_clock::time_point;

  /// An activity sent on the link, its reply awaited until `replyDeadline`.
  struct InFlight {
    Activity activity;
    Time replyDeadline{};
    bool polledSince = false;  // the service was asked after it was sent
  };
  /// Discord refused the activity before the service was asked again: it goes at the next poll.
  struct HeldUntilPoll {};

  /// The connection held, where it leads, and what is shown and sent on it.
  struct Link {
    std::shared_ptr<ipc> connection;
    std::string endpoint;
    Time connectedAt{};
    std::optional<Activity> shown;  // what Discord accepted on it
    std::variant<std::monostate, InFlight, HeldUntilPoll> send;

    InFlight* inFlight() { return std::get_if<InFlight>(&send); }
    const InFlight* inFlight() const { return std::get_if<InFlight>(&send); }
  };

  /// An endpoint that misbehaved or never answered; the others have no record.
  struct Endpoint {
    int shortLived = 0;  // tries in a row that found it unusable or ended soon
    Time nextTry{};      // it is not tried before then
    std::optional<std::int64_t> peer;  // who listened there then
    bool silent = false;  // it took a connection and never answered: tried after the others
  };

  /// The time away from Discord: the next look at its endpoints, and what has been said.
  struct Away {
    Time nextTry{};
    bool quiet = false;         // a loss has been said and no Discord has answered since
    bool endpointNamed = false;  // so has an endpoint that cannot be used, or does not answer
  };

  /// A status request on its way, and its answer once it came (filled by the request's task).
  struct Request {
    std::mutex mu;
    std::optional<Result<Me>> answer;
  };

  /// Another connection that took the handshake, watched until `until` for its READY.
  struct Watched {
    Opening opening;
    Time until{};
  };

  std::optional<Link> link;  // none while Discord cannot be reached
  /// While the link has not answered: the other connections that took the handshake. The first
  /// of them all to answer READY is used.
  std::vector<Watched> watching;
  std::map<std::string, Endpoint> endpoints;
  Away away;

  std::optional<Activity> latest;  // from the service's latest answer that named a character
  bool offline = false;            // that answer said the character is offline
  Time nextPoll{};
  std::shared_ptr<Request> request;  // none between requests

  bool applicationRefused = false;  // Discord's refusal of the application ID has been printed
  std::string title{kProgramTitle};  // as last set

  /// The connection held, or none.
  const std::shared_ptr<ipc>& connection() const {
    static const std::shared_ptr<ipc> none;
    return link ? link->connection : none;
  }
  /// What Discord accepted on the connection held.
  std::optional<Activity> shown() const { return link ? link->shown : std::nullopt; }
  /// The activity in flight on the connection held.
  const InFlight* inFlight() const { return link ? link->inFlight() : nullptr; }
};

/// The loop's state at the start: the first poll due at once; without a connection (start-up has
/// said why) quiet, with the first try after kRetrySeconds.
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
