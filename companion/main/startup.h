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
#include "main/discord_lines.h"
#include "main/runtime.h"

namespace presence {

/// The two constants a build of the program is made with.
struct BuildSettings {
  std::string serviceOrigin;    // https://host[:port]
  std::string defaultClientID;  // used when the settings name no application
};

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
