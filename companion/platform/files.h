// File system operations: whole-file reads, atomic owner-only writes, paths of the executable.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace presence::platform {

/// Why a file could not be read: it does not exist, or it exists and something else went wrong.
struct ReadFailure {
  bool notFound = false;
  std::string text;  // "read <path>: <system message>"
};

/// Reads the whole file at `path` (UTF-8) in one open.
std::expected<std::string, ReadFailure> readFile(const std::string& path);

/// Replaces the file at `path` with `bytes` atomically: the bytes go to a temporary file in the same
/// directory that only the current user can access (POSIX mode 0600; on Windows a protected access
/// list for the current user only), are flushed to disk, and the temporary file is renamed over
/// `path`. On Windows a rename refused because another program has `path` open for a moment (a
/// virus scanner, the search indexer, a sync client) is tried again for up to half a second. On
/// failure `path` is left as it was and the text names the path and the system's reason.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

/// Renames the file at `from` to `to`, replacing a file already at `to`. Needs no access to the
/// file's content, only to its folder (on Windows, a file held open without delete sharing cannot
/// be moved). Fails with a text that names both paths and the system's reason.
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
