// The program's version line, printed for --version and shown by the tray program.
#include "main/version.h"

#include <algorithm>

namespace presence {

bool asksForVersion(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& arg) { return arg == "--version" || arg == "-version"; });
}

std::string versionText(std::string_view version, std::string_view commit) {
  return "vexlan-presence " + std::string(version) + " (commit " + std::string(commit) + ")\n";
}

}  // namespace presence
