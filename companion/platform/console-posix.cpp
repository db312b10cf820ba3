// Console input and output on POSIX systems: UTF-8 bytes straight to and from the descriptors.
#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

namespace presence::platform {

void writeOut(std::string_view utf8) {
  while (!utf8.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, utf8.data(), utf8.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readLine() {
  // Byte by byte, so nothing after the line feed is taken from standard input.
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace presence::platform
