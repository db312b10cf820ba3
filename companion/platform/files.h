// File system operations: whole-file reads, atomic owner-only writes, paths of the executable.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace presence::platform {

/// Reads the whole file at `path` (UTF-8) in one open. Fails with "read <path>: <system message>",
/// with the code absent when there is no such file.
Result<std::string> readFile(const std::string& path);

/// Replaces the file at `path` with `bytes` atomically, through a flushed temporary file beside it
/// that only the current user can access. On failure `path` is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

/// Renames `from` to `to`, replacing a file at `to`; needs access to the folder, not to the content.
Status moveFile(const std::string& from, const std::string& to);

/// The full path of the running executable in UTF-8, or empty when it cannot be obtained.
std::string executablePath();

/// The current working directory in UTF-8, or empty when it cannot be obtained.
std::string currentDirectory();

/// The directory part of `path` by this system's rules ("" when it has none).
std::string directoryOf(std::string_view path);

/// `dir` and `name` joined with this system's separator; just `name` when `dir` is empty.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace presence::platform
