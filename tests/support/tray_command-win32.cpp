// Test helper: looks at the tray program's windows on a desktop and sends them what the player
// would, by menu command.
//   tray_command DESKTOP windows        prints how many hidden tray windows there are
//   tray_command DESKTOP send N         sends WM_COMMAND N (a tray::Command) to the first one
//   tray_command DESKTOP console        prints "console" when its process has a console, else "none"
//   tray_command DESKTOP lines          prints the recent-lines window's visibility, rectangle and text
//   tray_command DESKTOP hide-lines     closes the recent-lines window (the tray program hides it)
//   tray_command DESKTOP code-dialog    prints whether the access-code dialog is shown, its field's
//                                       mask character ("masked" or "plain") and whether its
//                                       Hangul warning shows ("warning" or "quiet")
//   tray_command DESKTOP code-text TEXT puts TEXT in the dialog's field, as typing would
//   tray_command DESKTOP drop-icon      removes the tray's icon from the notification area, as an
//                                       Explorer that restarts has lost it
//   tray_command DESKTOP taskbar-created  sends what a restarted Explorer broadcasts
//   tray_command DESKTOP end-session    asks as signing out does (WM_QUERYENDSESSION), then ends it
// Exit status 0 when done, 1 when there is no such window, 2 for a wrong command line.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Found {
  const wchar_t* kind;
  std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM lParam) {
  auto* found = reinterpret_cast<Found*>(lParam);
  wchar_t name[64];
  if (GetClassNameW(window, name, 64) && std::wcscmp(name, found->kind) == 0) found->windows.push_back(window);
  return TRUE;
}

std::vector<HWND> windowsOf(const wchar_t* kind) {
  Found found{kind, {}};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
  return found.windows;
}

void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  // Windows are found and reached on the thread's desktop: the tray program's, before any window.
  if (HDESK desktop = OpenDesktopW(argv[1], 0, FALSE, GENERIC_ALL)) SetThreadDesktop(desktop);
  const std::wstring verb = argv[2];
  const auto trays = windowsOf(L"vexlan-presence-tray");
  if (verb == L"code-dialog" || verb == L"code-text") {
    const auto dialogs = windowsOf(L"vexlan-presence-tray-code");
    if (dialogs.empty() || !IsWindowVisible(dialogs.front())) {
      writeOut("none\n");
      return 0;
    }
    HWND edit = FindWindowExW(dialogs.front(), nullptr, L"EDIT", nullptr);
    if (verb == L"code-text" && argc == 4) {
      SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]), SMTO_ABORTIFHUNG, 5000, nullptr);
      return 0;
    }
    DWORD_PTR mask = 0;
    SendMessageTimeoutW(edit, EM_GETPASSWORDCHAR, 0, 0, SMTO_ABORTIFHUNG, 5000, &mask);
    bool warning = false;
    for (HWND c = FindWindowExW(dialogs.front(), nullptr, L"STATIC", nullptr); c;
         c = FindWindowExW(dialogs.front(), c, L"STATIC", nullptr)) {
      wchar_t text[8] = {};
      GetWindowTextW(c, text, 8);
      if (std::wcsncmp(text, L"한글이", 3) == 0) warning = IsWindowVisible(c) != 0;
    }
    writeOut(std::string("visible ") + (mask ? "masked" : "plain") + (warning ? " warning\n" : " quiet\n"));
    return 0;
  }
  if (verb == L"windows") {
    writeOut(std::to_string(trays.size()) + "\n");
    return 0;
  }
  if (trays.empty()) return 1;
  if (verb == L"send" && argc == 4) {
    // Sent, not posted: the command has run when this returns, unless it ended the program.
    DWORD_PTR result = 0;
    SendMessageTimeoutW(trays.front(), WM_COMMAND, std::wcstoul(argv[3], nullptr, 10), 0, SMTO_ABORTIFHUNG,
                        5000, &result);
    writeOut("sent\n");
    return 0;
  }
  if (verb == L"drop-icon") {
    // The shell knows an icon by its window and id, whichever process asks (the tray's id is 1).
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = trays.front();
    data.uID = 1;
    writeOut(Shell_NotifyIconW(NIM_DELETE, &data) ? "dropped\n" : "not dropped\n");
    return 0;
  }
  if (verb == L"taskbar-created") {
    SendMessageTimeoutW(trays.front(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    return 0;
  }
  if (verb == L"end-session") {
    DWORD_PTR agreed = 0;
    SendMessageTimeoutW(trays.front(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &agreed);
    writeOut(agreed ? "agreed\n" : "refused\n");
    SendMessageTimeoutW(trays.front(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, nullptr);
    return 0;
  }
  if (verb == L"console") {
    DWORD process = 0;
    GetWindowThreadProcessId(trays.front(), &process);
    // A process with a console lets another attach to it; one without refuses.
    FreeConsole();
    const bool attached = AttachConsole(process) != 0;
    if (attached) FreeConsole();
    writeOut(attached ? "console\n" : "none\n");
    return 0;
  }
  const auto lines = windowsOf(L"vexlan-presence-tray-lines");
  if (verb == L"hide-lines") {
    for (HWND window : lines) SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    return 0;
  }
  if (verb == L"lines") {
    if (lines.empty()) {
      writeOut("none\n");
      return 0;
    }
    RECT r{};
    GetWindowRect(lines.front(), &r);
    std::wstring text;
    // WM_GETTEXT itself: GetWindowTextW gives no control's text across processes.
    if (HWND edit = GetWindow(lines.front(), GW_CHILD)) {
      DWORD_PTR length = 0;
      SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length);
      text.resize(static_cast<std::size_t>(length) + 1);
      DWORD_PTR copied = 0;
      SendMessageTimeoutW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                          5000, &copied);
      text.resize(static_cast<std::size_t>(copied));
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s %ld %ld %ld %ld\n", IsWindowVisible(lines.front()) ? "visible" : "hidden",
                  r.left, r.top, r.right - r.left, r.bottom - r.top);
    writeOut(head + utf8(text) + "\n");
    return 0;
  }
  return 2;
}
