// The console as functions that the program's code calls: the real console in the program
// (platform/console.h), strings in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace presence {

/// Why a line just written asks the player to act, for a front end that draws attention to it.
enum class Attention {
  accessCodeRefused,   // the service refused the access code (401, 403)
  settingsFile,        // presence.json could not be read or saved
  temporaryFolder,     // the program runs where its settings do not stay
  applicationRefused,  // Discord does not know the application ID
};

/// A writer, a line reader and the window's title, which is left alone unless a setter is given.
/// The reader gives nothing when Ctrl+C or Ctrl+Break interrupted it, or its dialog was cancelled:
/// the program is being ended. `attention` is told right after a line that asks the player to act.
struct Console {
  std::function<void(std::string_view)> write;
  std::function<std::optional<std::string>()> readLine;
  std::function<void(std::string_view)> title = [](std::string_view) {};
  std::function<void(Attention)> attention = [](Attention) {};
};

}  // namespace presence
