// The console as the program's code sees it: the real one in the program, strings in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace presence {

/// A writer, a line reader and the window's title. The title is left alone unless one is given.
/// The reader gives nothing when Ctrl+C or Ctrl+Break interrupted it: that is no line, and the
/// program is being ended.
struct Console {
  std::function<void(std::string_view)> write;
  std::function<std::optional<std::string>()> readLine;
  std::function<void(std::string_view)> title = [](std::string_view) {};
};

}  // namespace presence
