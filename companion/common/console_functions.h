// The console as functions that the program's code calls: the real console in the program
// (platform/console.h), strings in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace presence {

/// Why a line just written needs the player to act: what a front end without a console tells of
/// apart.
enum class Attention { accessCodeRefused, settingsFile, temporaryFolder, applicationRefused };

/// A writer, a line reader and the window's title, which is left alone unless a setter is given.
/// The reader gives nothing when Ctrl+C or Ctrl+Break interrupted it: the program is being ended.
struct Console {
  std::function<void(std::string_view)> write;
  std::function<std::optional<std::string>()> readLine;
  std::function<void(std::string_view)> title = [](std::string_view) {};
  std::function<void(Attention)> attention = [](Attention) {};
};

}  // namespace presence
