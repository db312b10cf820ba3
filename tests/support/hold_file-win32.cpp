// Holds a file open without sharing it, as an antivirus scanner, a sync client or an editor may,
// until a line (or the end) arrives on standard input.
//
// Usage: hold_file <path> [delete]   "delete" shares deletion (renaming) but not reading or
// writing. Prints "holding" once the file is open; exits 2 when it cannot be opened.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::wstring(argv[2]) != L"delete")) {
    std::fputs("usage: hold_file <path> [delete]\n", stdout);
    return 2;
  }
  DWORD share = argc == 3 ? FILE_SHARE_DELETE : 0;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open the file: error %lu\n", GetLastError());
    return 2;
  }
  std::fputs("holding\n", stdout);
  std::fflush(stdout);
  char line[64];
  (void)std::fgets(line, sizeof line, stdin);
  CloseHandle(file);
  return 0;
}
