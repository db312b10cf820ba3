// Counts of this process's threads and open descriptors, read from /proc.
#include "support/process_stats.h"

#include <filesystem>
#include <system_error>

namespace presence::testing {

namespace {

std::size_t entries(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

std::size_t threadCount() { return entries("/proc/self/task"); }

// The directory iterator's own descriptor is counted too; it is the same in every call.
std::size_t openHandleCount() { return entries("/proc/self/fd"); }

}  // namespace presence::testing
