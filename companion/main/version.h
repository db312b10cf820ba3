// The program's version line, printed for --version and shown by the tray program.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace presence {

/// Whether the arguments ask for the version (`--version` or `-version`) instead of a run.
bool asksForVersion(std::span<const std::string> args);

/// The line naming the program, its version and the commit it was built from, with a line end.
std::string versionText(std::string_view version, std::string_view commit);

}  // namespace presence
