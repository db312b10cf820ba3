// Counts another process's open handles and threads, for soak runs under Wine, which watch the
// program from outside: Wine 8 reports no handle count (GetProcessHandleCount gives 0), but it
// keeps the system's handle table, and its thread snapshots are Windows's.
//
//   process_probe            reads a process ID a line from standard input and answers each with
//                            "handles H threads T" (or "failed: ..."), flushed at once
//
// One probe serves a whole run: starting a program under Wine takes about a second.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The system's handle table (SystemHandleInformation), entry by entry.
struct HandleEntry {
  ULONG processId;
  BYTE objectType;
  BYTE flags;
  USHORT value;
  PVOID object;
  ACCESS_MASK access;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};
constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

// Open handles of process `pid` in the system's table, or -1 when the table cannot be read.
long long handleCount(DWORD pid) {
  std::vector<char> buffer(1 << 16);
  NTSTATUS status;
  while ((status = NtQuerySystemInformation(kSystemHandleInformation, buffer.data(),
                                            static_cast<ULONG>(buffer.size()), nullptr)) ==
         kInfoLengthMismatch)
    buffer.resize(buffer.size() * 2);
  if (status != 0) return -1;
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  long long n = 0;
  for (ULONG i = 0; i < table->count; ++i)
    if (table->entries[i].processId == pid) ++n;
  return n;
}

// Threads of process `pid`, or -1 when no snapshot can be taken.
long long threadCount(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  long long n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == pid) ++n;
  CloseHandle(snapshot);
  return n;
}

}  // namespace

int main() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(line, &end, 10);
    const long long handles = end != line ? handleCount(pid) : -1;
    const long long threads = end != line ? threadCount(pid) : -1;
    if (handles < 0 || threads < 0)
      std::printf("failed: no figures for %s", line);
    else
      std::printf("handles %lld threads %lld\n", handles, threads);
    std::fflush(stdout);
  }
  return 0;
}
