// Test helper started in the same console as the program: logs the console's input mode and title.
//
//   console_probe LOG SECONDS
//
// Every 50 ms for SECONDS it reads the input mode of CONIN$ and the window title, and appends a
// line "mode=0x<hex> title=<UTF-8>" to LOG whenever either differs from the line before. It
// survives Ctrl+C and Ctrl+Break, so that it can still see the console after the program is
// ended.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/utf16-win32.h"

namespace {

BOOL WINAPI survive(DWORD) { return TRUE; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  SetConsoleCtrlHandler(survive, TRUE);
  const int seconds = _wtoi(argv[2]);
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  std::string last;
  for (int i = 0; i < seconds * 20; ++i) {
    DWORD mode = 0;
    const bool haveMode = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    wchar_t title[512] = L"";
    GetConsoleTitleW(title, 512);
    char head[32];
    std::snprintf(head, sizeof head, haveMode ? "mode=0x%lx" : "mode=none", mode);
    std::string line = std::string(head) + " title=" + presence::platform::narrow(title);
    if (line != last) {
      if (FILE* log = _wfopen(argv[1], L"ab")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
      }
      last = line;
    }
    Sleep(50);
  }
  return 0;
}
