// The console as the program's code sees it: the real one in the program, strings in tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace presence {

/// A writer, a line reader and the window's title. The title is left alone unless one is given.
struct Console {
  std::function<void(std::string_view)> write;
  std::function<std::string()> readLine;
  std::function<void(std::string_view)> title = [](std::string_view) {};
};

}  // namespace presence
