// The least a program can be, with threads: what scripts/bench measures to tell the memory that
// Wine gives every thread from what the program's own threads do. Starts RUNNING threads that wait
// for ever and ENDED threads that end at once (each waited for), prints "ready", then stays
// LINGER_MS milliseconds so that its memory can be read.
//
//   idle_threads RUNNING ENDED LINGER_MS
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

DWORD WINAPI waitForEver(void* never) {
  WaitForSingleObject(static_cast<HANDLE>(never), INFINITE);
  return 0;
}

DWORD WINAPI endAtOnce(void*) { return 0; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::printf("usage: idle_threads RUNNING ENDED LINGER_MS\n");
    return 2;
  }
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = _wtoi(argv[1]); i > 0; --i) {
    HANDLE thread = CreateThread(nullptr, 0, waitForEver, never, 0, nullptr);
    if (thread == nullptr) return 1;
    CloseHandle(thread);
  }
  for (int i = _wtoi(argv[2]); i > 0; --i) {
    HANDLE thread = CreateThread(nullptr, 0, endAtOnce, nullptr, 0, nullptr);
    if (thread == nullptr) return 1;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(_wtoi(argv[3])));
  return 0;
}
