// Starts a program as a scheduled task or a launcher may: in a console of its own that has no
// window (CREATE_NO_WINDOW), so nobody can see it or type into it. Waits for it to end.
//
// Usage: start_hidden <seconds> <command line>   Prints "exit <status>" when the program ended
// within <seconds>; otherwise prints "still running after <seconds> s", ends the program it
// started and exits 1. Exits 2 when the program cannot be started.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: start_hidden <seconds> <command line>\n", stdout);
    return 2;
  }
  const DWORD seconds = static_cast<DWORD>(_wtoi(argv[1]));
  std::wstring command = argv[2];
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &started)) {
    std::printf("cannot start the program: error %lu\n", GetLastError());
    return 2;
  }
  CloseHandle(started.hThread);
  int result = 0;
  if (WaitForSingleObject(started.hProcess, seconds * 1000) == WAIT_OBJECT_0) {
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    std::printf("exit %lu\n", status);
  } else {
    std::printf("still running after %lu s\n", seconds);
    TerminateProcess(started.hProcess, 1);
    WaitForSingleObject(started.hProcess, INFINITE);
    result = 1;
  }
  CloseHandle(started.hProcess);
  return result;
}
