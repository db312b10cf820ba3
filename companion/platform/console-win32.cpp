// Console input and output on Windows: UTF-16 for a real console, UTF-8 bytes when redirected.
#include "platform/console.h"

#include <windows.h>

#include "platform/utf16-win32.h"

namespace presence::platform {

namespace {

bool isConsole(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace

void writeOut(std::string_view utf8) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  if (isConsole(out)) {
    std::wstring wide = widen(utf8);
    const wchar_t* p = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
      if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(utf8.size() > (1u << 30) ? (1u << 30) : utf8.size());
    if (!WriteFile(out, utf8.data(), chunk, &written, nullptr) || written == 0) return;
    utf8.remove_prefix(written);
  }
}

std::string readLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {};
  if (isConsole(in)) {
    // One UTF-16 unit at a time so that nothing after the line feed is consumed.
    std::wstring line;
    for (;;) {
      wchar_t c;
      DWORD got = 0;
      if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) break;
      if (c == 0x1A && line.empty()) break;  // Ctrl+Z at the start of a line ends the input
      line.push_back(c);
      if (c == L'\n') break;
    }
    return narrow(line);
  }
  std::string line;
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace presence::platform
