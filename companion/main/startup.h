// Start-up of the program: settings, switches, token, application ID, web page, Discord, banner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "discord_ipc/ipc.h"
#include "main/loop_requests.h"
#include "settings/settings.h"
#include "status_client/status_client.h"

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
};

/// The two constants a build of the program is made with.
struct BuildSettings {
  std::string serviceOrigin;    // https://host[:port]
  std::string defaultClientID;  // used when the settings name no application
};

/// What start-up hands to the update loop.
struct Session {
  Config config;
  std::string settingsPath;  // where config is saved when a front end changes it
  SaveBlock saveBlock;       // handed to every save of the run
  std::shared_ptr<ipc> connection;  // none when no Discord could be used
  std::int64_t startTime = 0;  // whole seconds since the Unix epoch
};

/// The start of the line saying that the connection to Discord was lost, before why.
inline constexpr std::string_view kDiscordLostLine = "[!] discord 연결 끊김, 재연결 시도: ";

/// The line for Discord ending the connection because it does not know the application ID (its
/// CLOSE code 4000), with the advice to check the settings; without a line break.
std::string applicationRefusedLine(const std::string& reason);

/// Discord's CLOSE code for an application ID it does not know.
inline constexpr std::int64_t kUnknownApplication = 4000;

/// What startUp returns when Ctrl+C or Ctrl+Break interrupted the access-code prompt: the program
/// is to end as those keys end it, without another line or wait.
inline constexpr int kInterrupted = -1;

/// Runs start-up for the arguments after the program's name, with the settings file in `directory`.
/// Returns the session, or after a line saying why the exit status 1 when no Discord could be
/// reached or Discord does not know the application ID, or kInterrupted. With "--wait-for-discord"
/// (or "-wait-for-discord") a Discord that cannot be reached is waited for instead: one line says
/// so and the session has no connection, which the loop then looks for.
std::expected<Session, int> startUp(std::span<const std::string> args, const std::string& directory,
                                    const BuildSettings& build, const Runtime& runtime);

/// Whether a start-up failure waits for Enter: only when the console window closes with the
/// program (it is the only process there, as after a double-click), reads from it, and it is shown.
bool waitsBeforeClosing(int consoleProcesses, bool inputIsConsole, bool consoleWindow);

/// Returns `status` after a failed start-up, having first waited for Enter with a line saying so
/// when waitsBeforeClosing says to.
int closeAfterFailure(int status, int consoleProcesses, bool inputIsConsole, bool consoleWindow,
                      const Console& console);

}  // namespace presence
