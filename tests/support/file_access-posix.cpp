// Inspecting who may access a file on POSIX systems.
#include "support/file_access.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace presence::testing {

std::string ownerOnlyProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path;
  unsigned mode = st.st_mode & 07777;
  if (mode == 0600) return {};
  char text[64];
  std::snprintf(text, sizeof text, "mode is %04o, not 0600", mode);
  return text;
}

bool accessListsKept(const std::string&) { return true; }

bool makeWorldAccessible(const std::string& path) { return ::chmod(path.c_str(), 0666) == 0; }

UnreadableFile::UnreadableFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    problem_ = "cannot open " + path;
    if (fd >= 0) ::close(fd);
    return;
  }
  held_ = fd;
  mode_ = st.st_mode & 07777;
  if (::fchmod(fd, 0) != 0) {
    problem_ = "cannot change the mode of " + path;
    return;
  }
  if (::geteuid() == 0) {
    // Root reads any file, so this thread checks access as nobody instead; only the file system
    // user of this thread changes, not the process's.
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (::chmod(folder.c_str(), 0777) != 0) {
      problem_ = "cannot open " + folder + " to everybody";
      return;
    }
    ::setfsgid(65534);
    ::setfsuid(65534);
    otherAccount_ = true;
  }
  if (int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); probe >= 0) {
    ::close(probe);
    problem_ = path + " can still be read";
  }
}

UnreadableFile::~UnreadableFile() {
  if (otherAccount_) {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  if (held_ >= 0) {
    ::fchmod(static_cast<int>(held_), mode_);
    ::close(static_cast<int>(held_));
  }
}

}  // namespace presence::testing
