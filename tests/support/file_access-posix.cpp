// Inspecting who may access a file on POSIX systems.
#include "support/file_access.h"

#include <cstdio>
#include <sys/stat.h>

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

}  // namespace presence::testing
