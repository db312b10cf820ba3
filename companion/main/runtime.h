// What start-up and the update loop share: the outside world as they meet it, the loop's clock,
// and the session that start-up hands to the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/console_functions.h"
#include "common/failure.h"
#include "discord_ipc/ipc.h"
#include "main/loop_requests.h"
#include "settings/settings.h"
#include "status_client/me.h"

namespace presence {

/// The clock of the update loop's schedule: the polls, the tries while Discord is away, their pauses.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  /// Waits until the time given, or less when `wake` is called (by a connection's reader task).
  std::function<void(std::chrono::steady_clock::time_point)> waitUntil;
  std::function<void()> wake;
  /// How long one second of the schedule lasts; shorter only in builds for soak runs.
  std::chrono::microseconds second = std::chrono::seconds(1);
};

/// The outside world as start-up and the loop meet it: the real system in the program, recorders
/// and fakes in tests. The settings file is reached directly (tests give it a folder of their own).
struct Runtime {
  Console console;
  std::function<void(const std::string& url)> openBrowser;
  IpcDialer discord;  // where the Discord client is looked for and how it is reached
  /// The status service as a module call, not the HTTPS getter under it: the decoder has tests of
  /// its own.
  std::function<Result<Me>(const std::string& token)> fetchMe;
  std::function<void(std::chrono::milliseconds)> startUpPause;  // once, after the handshake
  std::function<std::int64_t()> nowNanos;  // wall clock, nanoseconds since the Unix epoch
  LoopClock loopClock;
  std::int64_t processId = 0;  // sent with every activity
  /// Whether a folder is the user's temporary folder or inside it; left empty, no folder is.
  std::function<bool(const std::string& folder)> inTemporaryFolder;
  /// What a front end asks of the running loop; none for the console program.
  LoopRequests* requests = nullptr;
  /// Runs one status request (`fetchMe`) beside the loop, in the program on a task of its own;
  /// left empty, the request runs within the loop's turn.
  std::function<void(std::function<void()> request)> runRequest;
};

/// What start-up hands to the update loop.
struct Session {
  Config config;
  std::string settingsPath;  // where config is saved when a front end changes it
  SaveBlock saveBlock;       // handed to every save of the run
  std::shared_ptr<ipc> connection;  // none when no Discord could be used
  std::string endpoint;             // where it leads
  std::vector<Opening> watching;    // the others that took the handshake and may answer READY
  std::vector<UnusableEndpoint> unusable;  // the endpoints start-up found there but unusable
  std::int64_t startTime = 0;  // whole seconds since the Unix epoch
};

}  // namespace presence
