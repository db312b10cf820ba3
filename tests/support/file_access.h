// Inspecting who may access a file, for tests of owner-only settings files.
#pragma once

#include <string>

namespace presence::testing {

/// Empty when only the current user can access the file at `path` (POSIX mode 0600; on Windows a
/// protected access list naming the current user alone, with full access; under Wine, which makes
/// the list from the mode bits, the user's full access and no entry for anybody but the local
/// system); otherwise a description of what is wrong, with the list read back.
std::string ownerOnlyProblem(const std::string& path);

/// Whether the file system under `dir` keeps the access lists given to files. Wine's does not: it
/// reports a list made from the POSIX mode bits, whatever was set.
bool accessListsKept(const std::string& dir);

/// Opens the file's access to everybody (POSIX 0666; on Windows an inheriting list with Everyone
/// allowed), to show that a save narrows it again. Returns false when that failed.
bool makeWorldAccessible(const std::string& path);

/// Keeps the file at `path` unreadable to this thread, though it can still be renamed, for as long
/// as the object lives. POSIX: the file gets mode 0000 and, when the process runs as root, this
/// thread checks file access as the unprivileged account 65534 (the file's folder is opened to
/// everybody for that); the mode is given back at the end, wherever the file was moved. Windows:
/// the file is held open with delete sharing only, as a program that locks the file would.
class UnreadableFile {
 public:
  explicit UnreadableFile(const std::string& path);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;
  /// Empty when the file is unreadable now; otherwise what went wrong.
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
  long long held_ = -1;  // POSIX: a descriptor opened before the mode was taken away; Windows: a handle
  unsigned mode_ = 0;
  bool otherAccount_ = false;
};

}  // namespace presence::testing
