// Inspecting who may access a file, for tests of owner-only settings files.
#pragma once

#include <string>

namespace presence::testing {

/// Empty when only the current user can access the file at `path` (POSIX mode 0600; on Windows a
/// protected access list naming the current user alone); otherwise a description of what is wrong.
std::string ownerOnlyProblem(const std::string& path);

/// Whether the file system under `dir` keeps the access lists given to files. Wine's does not: it
/// reports a list made from the POSIX mode bits, whatever was set.
bool accessListsKept(const std::string& dir);

/// Opens the file's access to everybody (POSIX 0666; on Windows an inheriting list with Everyone
/// allowed), to show that a save narrows it again. Returns false when that failed.
bool makeWorldAccessible(const std::string& path);

}  // namespace presence::testing
