// Test helper: finds the tray program's hidden windows by class and sends one a menu command.
//   tray_command windows         prints how many windows of the tray program there are
//   tray_command send <command>  sends WM_COMMAND <command> (a tray::Command) to the first one
// Exit status 0 when done, 1 when there is no such window, 2 for a wrong command line.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

constexpr wchar_t kWindowClass[] = L"vexlan-presence-tray";

BOOL CALLBACK collect(HWND window, LPARAM found) {
  wchar_t name[64];
  if (GetClassNameW(window, name, 64) && std::wcscmp(name, kWindowClass) == 0)
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::vector<HWND> windows;
  EnumWindows(collect, reinterpret_cast<LPARAM>(&windows));
  if (std::wcscmp(argv[1], L"windows") == 0) {
    std::printf("%zu\n", windows.size());
    return 0;
  }
  if (std::wcscmp(argv[1], L"send") == 0 && argc == 3) {
    if (windows.empty()) return 1;
    // Sent, not posted: the command has been run when this returns, unless it ended the program.
    SendMessageTimeoutW(windows.front(), WM_COMMAND, std::wcstoul(argv[2], nullptr, 10), 0,
                        SMTO_ABORTIFHUNG, 5000, nullptr);
    std::printf("sent\n");
    return 0;
  }
  return 2;
}
