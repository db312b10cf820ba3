// Counts of this process's threads and open handles, for tests that look for leaks.
#pragma once

#include <cstddef>

namespace presence::testing {

/// Threads of this process right now (0 when the system cannot tell).
std::size_t threadCount();

/// Open file descriptors (POSIX) or kernel handles (Windows) of this process right now.
std::size_t openHandleCount();

}  // namespace presence::testing
