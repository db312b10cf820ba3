// Counts of this process's threads and open handles, from the tool-help snapshot and the kernel.
#include "support/process_stats.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>

namespace presence::testing {

std::size_t threadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++n;
  CloseHandle(snapshot);
  return n;
}

// Windows counts them (GetProcessHandleCount). Wine 8 reports 0, so there the handle table is
// walked instead: handle values are multiples of four, and GetHandleInformation succeeds only for
// open ones.
std::size_t openHandleCount() {
  DWORD counted = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &counted) && counted > 0) return counted;
  std::size_t n = 0;
  for (std::uintptr_t value = 4; value < (1u << 20); value += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
  }
  return n;
}

}  // namespace presence::testing
