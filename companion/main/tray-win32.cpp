// Entry point of vexlan-presence-tray: the same core as the console program, shown as an icon in
// the notification area, its lines in a window of recent lines.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "discord_ipc/ipc.h"
#include "main/loop_requests.h"
#include "main/startup.h"
#include "main/system_runtime.h"
#include "main/tray_model.h"
#include "main/update_loop.h"
#include "platform/files.h"
#include "platform/system-win32.h"
#include "platform/tray_instance.h"
#include "platform/utf16-win32.h"
#include "settings/settings.h"

namespace presence {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;      // the icon's clicks
constexpr UINT kNewsMessage = WM_APP + 2;      // the core's task has new lines, a status or notices
constexpr UINT kAskCodeMessage = WM_APP + 3;   // sent by the core's task: lParam is where the answer goes
constexpr UINT kStartedMessage = WM_APP + 4;   // start-up is over: wParam is hide_when_offline
constexpr UINT kNotStartedMessage = WM_APP + 5;  // start-up ended without a session
constexpr UINT kIconId = 1;
constexpr int kIconResource = 1;  // companion/main/icon.rc.in
constexpr wchar_t kWindowClass[] = L"vexlan-presence-tray";
constexpr wchar_t kLinesClass[] = L"vexlan-presence-tray-lines";
constexpr wchar_t kCodeClass[] = L"vexlan-presence-tray-code";
// Sent by a second start of the tray program to the window of the first.
constexpr wchar_t kShowRunningMessage[] = L"vexlan-presence-tray-show";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"vexlan-presence";
constexpr std::string_view kNotStartedStatus = "시작하지 못했습니다: 최근 기록을 보세요";

/// What the core's task hands to the window, under a lock; the window is told by one posted
/// message however much came.
struct News {
  std::mutex mu;
  tray::RecentLines lines;
  tray::Notices notices;
  std::vector<tray::Notice> pending;
  std::string status{tray::kStartingStatus};
  bool posted = false;
};

/// The access-code dialog while it is open.
struct CodeDialog {
  HWND edit = nullptr;
  HWND warning = nullptr;
  bool done = false;
  std::optional<std::string> typed;
};

/// Everything the windows of the tray program share; one per process, reached from each window.
struct Tray {
  HINSTANCE instance = nullptr;
  HWND window = nullptr;  // hidden: the icon's owner, found by a second start
  HWND linesWindow = nullptr;
  HWND linesEdit = nullptr;
  HICON smallIcon = nullptr;
  HICON bigIcon = nullptr;
  HFONT font = nullptr;
  UINT taskbarCreated = 0;
  UINT showRunning = 0;
  News news;
  LoopRequests requests;
  Runtime runtime;
  std::string exePath;
  bool running = false;  // the loop takes requests
  bool hideWhenOffline = false;
  bool askingForCode = false;
  bool notStarted = false;  // start-up ended without a session: the status says so from then on
  std::string status{tray::kStartingStatus};
};

std::string timeStamp() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[16];
  wsprintfA(text, "%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);
  return text;
}

template <std::size_t N>
void copyTo(wchar_t (&field)[N], std::string_view utf8) {
  const std::wstring wide = platform::widen(utf8);
  const std::size_t n = std::min(wide.size(), N - 1);
  wide.copy(field, n);
  field[n] = L'\0';
}

void keepTray(HWND window, LPARAM lParam) {
  auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
}

// --- what the core's task calls ---------------------------------------------------------------

void tellWindow(Tray& t, std::unique_lock<std::mutex>& lock) {
  const bool post = !t.news.posted;
  t.news.posted = true;
  lock.unlock();
  if (post) PostMessageW(t.window, kNewsMessage, 0, 0);
}

void addLine(Tray& t, std::string_view text) {
  std::unique_lock lock(t.news.mu);
  const std::string safe = consoleSafe(text);
  t.news.lines.add(timeStamp(), safe);
  t.news.notices.wrote(safe);
  tellWindow(t, lock);
}

Console trayConsole(Tray& t) {
  return {
      .write = [&t](std::string_view text) { addLine(t, text); },
      // The dialog belongs to the window's thread; this task waits for its answer.
      .readLine =
          [&t] {
            std::optional<std::string> typed;
            SendMessageW(t.window, kAskCodeMessage, 0, reinterpret_cast<LPARAM>(&typed));
            return typed;
          },
      .title =
          [&t](std::string_view title) {
            std::unique_lock lock(t.news.mu);
            t.news.status = tray::statusForTitle(consoleSafe(title));
            tellWindow(t, lock);
          },
      .attention =
          [&t](Attention cause) {
            std::unique_lock lock(t.news.mu);
            if (auto notice = t.news.notices.take(cause)) t.news.pending.push_back(std::move(*notice));
            tellWindow(t, lock);
          },
  };
}

// --- the icon ---------------------------------------------------------------------------------

NOTIFYICONDATAW iconData(const Tray& t) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = t.window;
  data.uID = kIconId;
  return data;
}

// https://learn.microsoft.com/windows/win32/api/shellapi/nf-shellapi-shell_notifyiconw
bool addIcon(const Tray& t) {
  NOTIFYICONDATAW data = iconData(t);
  // NIF_SHOWTIP: with version 4 the standard tooltip shows only when asked for.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = t.smallIcon;
  copyTo(data.szTip, tray::tooltipFor(t.status));
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  return Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void showStatus(const Tray& t) {
  NOTIFYICONDATAW data = iconData(t);
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  copyTo(data.szTip, tray::tooltipFor(t.status));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void showNotice(const Tray& t, const tray::Notice& notice) {
  NOTIFYICONDATAW data = iconData(t);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_WARNING;
  copyTo(data.szInfoTitle, notice.title);
  copyTo(data.szInfo, notice.text);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

// The icon goes before the process ends: Explorer would otherwise keep a dead one until a mouse
// passes over it. Discord drops the activity when the pipe closes with the process.
[[noreturn]] void quit(const Tray& t) {
  NOTIFYICONDATAW data = iconData(t);
  Shell_NotifyIconW(NIM_DELETE, &data);
  ExitProcess(0);
}

// --- the window of recent lines -----------------------------------------------------------------

void refreshLines(Tray& t) {
  if (!t.linesWindow || !IsWindowVisible(t.linesWindow)) return;
  std::string text;
  {
    std::lock_guard lock(t.news.mu);
    text = t.news.lines.joined("\r\n");
  }
  SetWindowTextW(t.linesEdit, platform::widen(text).c_str());
  // The newest line in view.
  const int end = GetWindowTextLengthW(t.linesEdit);
  Edit_SetSel(t.linesEdit, end, end);
  Edit_ScrollCaret(t.linesEdit);
}

LRESULT CALLBACK linesProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      keepTray(window, lParam);
      break;
    case WM_SIZE:
      if (HWND edit = GetWindow(window, GW_CHILD)) MoveWindow(edit, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      return 0;
    case WM_CLOSE:
      ShowWindow(window, SW_HIDE);
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void showLines(Tray& t) {
  if (!t.linesWindow) {
    t.linesWindow = CreateWindowExW(0, kLinesClass, L"vexlan-presence - 최근 기록", WS_OVERLAPPEDWINDOW,
                                    CW_USEDEFAULT, CW_USEDEFAULT, 760, 420, nullptr, nullptr, t.instance, &t);
    if (!t.linesWindow) return;
    t.linesEdit = CreateWindowExW(0, L"EDIT", L"",
                                  WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                                      ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                                  0, 0, 0, 0, t.linesWindow, nullptr, t.instance, nullptr);
    SendMessageW(t.linesEdit, WM_SETFONT, reinterpret_cast<WPARAM>(t.font), FALSE);
    RECT client;
    GetClientRect(t.linesWindow, &client);
    MoveWindow(t.linesEdit, 0, 0, client.right, client.bottom, FALSE);
  }
  ShowWindow(t.linesWindow, SW_SHOWNORMAL);
  refreshLines(t);
  // A second start has allowed this (AllowSetForegroundWindow); from the menu the tray is already
  // the foreground process.
  SetForegroundWindow(t.linesWindow);
}

// --- the access-code dialog ---------------------------------------------------------------------

LRESULT CALLBACK codeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      keepTray(window, lParam);
      break;
    case WM_COMMAND: {
      auto* dialog = reinterpret_cast<CodeDialog*>(GetPropW(window, L"dialog"));
      if (!dialog) break;
      if (LOWORD(wParam) == IDOK) {
        const int length = GetWindowTextLengthW(dialog->edit);
        std::wstring typed(static_cast<std::size_t>(length) + 1, L'\0');
        typed.resize(static_cast<std::size_t>(GetWindowTextW(dialog->edit, typed.data(), length + 1)));
        dialog->typed = platform::narrow(typed);
        dialog->done = true;
      } else if (LOWORD(wParam) == IDCANCEL) {
        dialog->done = true;
      } else if (reinterpret_cast<HWND>(lParam) == dialog->edit && HIWORD(wParam) == EN_CHANGE) {
        const int length = GetWindowTextLengthW(dialog->edit);
        std::wstring typed(static_cast<std::size_t>(length) + 1, L'\0');
        typed.resize(static_cast<std::size_t>(GetWindowTextW(dialog->edit, typed.data(), length + 1)));
        ShowWindow(dialog->warning, containsHangul(platform::narrow(typed)) ? SW_SHOW : SW_HIDE);
      }
      return 0;
    }
    case WM_CLOSE:
      if (auto* dialog = reinterpret_cast<CodeDialog*>(GetPropW(window, L"dialog"))) dialog->done = true;
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND child(Tray& t, HWND parent, const wchar_t* kind, const wchar_t* text, DWORD style, int id, RECT r) {
  HWND made = CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right, r.bottom,
                              parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), t.instance, nullptr);
  SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(t.font), FALSE);
  return made;
}

// The typed code, or nothing when the player cancelled. Modal: the window's thread runs the
// dialog's messages until it is answered.
std::optional<std::string> askCode(Tray& t) {
  t.askingForCode = true;
  CodeDialog dialog;
  const int width = 480, height = 190;
  HWND window = CreateWindowExW(WS_EX_TOPMOST, kCodeClass, L"vexlan-presence - access code",
                                WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                                (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, nullptr,
                                nullptr, t.instance, &t);
  if (!window) {
    t.askingForCode = false;
    return std::nullopt;
  }
  SetPropW(window, L"dialog", &dialog);
  child(t, window, L"STATIC", L"vexlan server brimvaleon 의 access code (token) 를 입력하세요:", SS_LEFT, -1,
        {12, 12, 450, 20});
  dialog.edit = child(t, window, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 100,
                      {12, 38, 450, 24});
  dialog.warning = child(t, window, L"STATIC",
                         L"한글이 들어 있습니다. 한글 입력 모드였을 수 있습니다: 한/영 키로 영문으로 바꾸고 다시 입력하세요.",
                         SS_LEFT, -1, {12, 68, 450, 36});
  ShowWindow(dialog.warning, SW_HIDE);
  child(t, window, L"BUTTON", L"확인", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, {272, 112, 90, 28});
  child(t, window, L"BUTTON", L"취소", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL, {372, 112, 90, 28});
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  SetFocus(dialog.edit);

  MSG msg;
  while (!dialog.done) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // Tab, Enter (OK) and Esc (Cancel) as in a dialog box.
    if (IsDialogMessageW(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  RemovePropW(window, L"dialog");
  DestroyWindow(window);
  t.askingForCode = false;
  return dialog.typed;
}

// --- start with Windows ---------------------------------------------------------------------------

// The Run value's data, or nothing when there is none.
// https://learn.microsoft.com/windows/win32/api/winreg/nf-winreg-reggetvaluew
std::optional<std::string> runValue() {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  data.resize(wcsnlen(data.c_str(), data.size()));
  return platform::narrow(data);
}

// Whether two paths name one file by the file system's rule for names: ordinal, ignoring case.
// https://learn.microsoft.com/windows/win32/api/stringapiset/nf-stringapiset-comparestringordinal
bool samePath(std::string_view a, std::string_view b) {
  const std::wstring wa = platform::widen(a), wb = platform::widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

bool startsWithWindows(const Tray& t) {
  const auto data = runValue();
  return data && tray::runValueNames(*data, t.exePath, samePath);
}

// https://learn.microsoft.com/windows/win32/api/winreg/nf-winreg-regsetkeyvaluew
void toggleStartWithWindows(Tray& t) {
  LSTATUS done;
  if (startsWithWindows(t)) {
    done = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
  } else {
    const std::wstring data = platform::widen(tray::runValueFor(t.exePath));
    done = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, data.c_str(),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  }
  if (done != ERROR_SUCCESS)
    addLine(t, "[!] Windows 시작 시 실행 설정 실패: " + platform::systemReason(static_cast<DWORD>(done)) + "\n");
}

// --- the menu ---------------------------------------------------------------------------------

// https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-trackpopupmenuex
void showMenu(Tray& t, POINT at) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const tray::MenuState state{.status = t.status,
                              .running = t.running,
                              .hideWhenOffline = t.hideWhenOffline,
                              .startsWithWindows = startsWithWindows(t),
                              .askingForCode = t.askingForCode};
  for (const auto& item : tray::menuFor(state)) {
    if (item.separatorBefore) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    const UINT flags = MF_STRING | (item.ticked ? MF_CHECKED : 0u) | (item.greyed ? MF_GRAYED : 0u);
    AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.command), platform::widen(item.label).c_str());
  }
  // Without the foreground the menu would not close when the player clicks elsewhere; the posted
  // message lets it open again at the next click.
  SetForegroundWindow(t.window);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, t.window, nullptr);
  PostMessageW(t.window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void wakeLoop(const Tray& t) { t.runtime.loopClock.wake(); }

void runCommand(Tray& t, tray::Command command) {
  switch (command) {
    case tray::Command::status:
      break;
    case tray::Command::recentLines:
      showLines(t);
      break;
    case tray::Command::webPage:
      t.runtime.openBrowser(buildSettings().serviceOrigin + "/");
      break;
    case tray::Command::hideWhenOffline:
      if (!t.running) break;
      t.hideWhenOffline = !t.hideWhenOffline;
      t.requests.setHideWhenOffline(t.hideWhenOffline);
      wakeLoop(t);
      break;
    case tray::Command::startWithWindows:
      toggleStartWithWindows(t);
      break;
    case tray::Command::newAccessCode:
      if (!t.running || t.askingForCode) break;
      if (auto typed = askCode(t)) {
        t.requests.setToken(std::move(*typed));
        wakeLoop(t);
      }
      break;
    case tray::Command::quit:
      quit(t);
  }
}

// --- the hidden window --------------------------------------------------------------------------

void takeNews(Tray& t) {
  std::vector<tray::Notice> notices;
  {
    std::lock_guard lock(t.news.mu);
    t.news.posted = false;
    notices.swap(t.news.pending);
    if (!t.notStarted) t.status = t.news.status;
  }
  showStatus(t);
  for (const auto& notice : notices) showNotice(t, notice);
  refreshLines(t);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    keepTray(window, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* t = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!t) return DefWindowProcW(window, message, wParam, lParam);
  // Explorer started again: its notification area knows no icons.
  // https://learn.microsoft.com/windows/win32/shell/taskbar#taskbar-creation-notification
  if (t->taskbarCreated && message == t->taskbarCreated) {
    addIcon(*t);
    return 0;
  }
  if (t->showRunning && message == t->showRunning) {
    showLines(*t);
    return 0;
  }
  switch (message) {
    case kIconMessage:
      // Version 4: the event in lParam's low word, where it happened in wParam.
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          showMenu(*t, {GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
          break;
      }
      return 0;
    case WM_COMMAND:
      runCommand(*t, static_cast<tray::Command>(LOWORD(wParam)));
      return 0;
    case kNewsMessage:
      takeNews(*t);
      return 0;
    case kAskCodeMessage:
      *reinterpret_cast<std::optional<std::string>*>(lParam) = askCode(*t);
      return 0;
    case kStartedMessage:
      t->running = true;
      t->hideWhenOffline = wParam != 0;
      return 0;
    case kNotStartedMessage:
      t->notStarted = true;
      t->status = std::string(kNotStartedStatus);
      showStatus(*t);
      return 0;
    // Back from sleep: Discord is looked for at once rather than at the next try.
    // https://learn.microsoft.com/windows/win32/power/pbt-apmresumeautomatic
    case WM_POWERBROADCAST:
      if (wParam == PBT_APMRESUMEAUTOMATIC && t->running) {
        t->requests.tryDiscordNow();
        wakeLoop(*t);
      }
      return TRUE;
    // Signing out or shutting down: nothing to save, so the session may end at once.
    // https://learn.microsoft.com/windows/win32/shutdown/wm-endsession
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) quit(*t);
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool registerClass(HINSTANCE instance, const wchar_t* name, WNDPROC proc, HICON big, HICON small) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = big;
  wc.hIconSm = small;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0;
}

HICON loadIcon(HINSTANCE instance, int width, int height) {
  return static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
}

int runTray(HINSTANCE instance) {
  static Tray t;
  t.instance = instance;
  const std::string directory = exeDir();
  t.exePath = platform::executablePath();
  t.showRunning = RegisterWindowMessageW(kShowRunningMessage);
  const std::wstring markName = platform::widen(platform::trayMarkName(directory));
  if (!platform::markTrayOf(directory)) {
    // The running one's window has the mark's name as its title: the tray of this folder.
    if (HWND running = FindWindowW(kWindowClass, markName.c_str())) {
      DWORD process = 0;
      GetWindowThreadProcessId(running, &process);
      // https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-allowsetforegroundwindow
      AllowSetForegroundWindow(process);
      PostMessageW(running, t.showRunning, 0, 0);
    }
    return 0;
  }

  // Icons of the sizes this system draws them at.
  // https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-loadimagew
  t.smallIcon = loadIcon(instance, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  t.bigIcon = loadIcon(instance, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    t.font = CreateFontIndirectW(&metrics.lfMessageFont);
  if (!t.font) t.font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  registerClass(instance, kWindowClass, windowProc, t.bigIcon, t.smallIcon);
  registerClass(instance, kLinesClass, linesProc, t.bigIcon, t.smallIcon);
  registerClass(instance, kCodeClass, codeProc, t.bigIcon, t.smallIcon);
  // A top-level window that is never shown: a message-only window gets no broadcast, so neither
  // TaskbarCreated nor WM_POWERBROADCAST nor WM_QUERYENDSESSION, and FindWindowW does not see it.
  // https://learn.microsoft.com/windows/win32/winmsg/window-features#message-only-windows
  t.window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, markName.c_str(), WS_POPUP, 0, 0, 0, 0,
                             nullptr, nullptr, instance, &t);
  if (!t.window) return 1;
  // https://learn.microsoft.com/windows/win32/shell/taskbar#taskbar-creation-notification
  t.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  addIcon(t);

  t.runtime = systemRuntime(trayConsole(t), &t.requests);
  // The loop never returns, so its task is never joined; the process ends with the window's quit.
  const auto started = startTask([] {
    // The tray program always waits for Discord, as it does when started at sign-in.
    const std::vector<std::string> args{"--wait-for-discord"};
    auto session = startUp(args, exeDir(), buildSettings(), t.runtime);
    if (!session) {
      // Cancelled at the first code: nothing to do without one.
      if (session.error() == kInterrupted) PostMessageW(t.window, WM_COMMAND, static_cast<WPARAM>(tray::Command::quit), 0);
      else PostMessageW(t.window, kNotStartedMessage, 0, 0);
      return;
    }
    PostMessageW(t.window, kStartedMessage, session->config.HideWhenOffline ? 1 : 0, 0);
    runUpdateLoop(std::move(*session), t.runtime);
  });
  if (!started) {
    addLine(t, "[!] " + started.error().text + "\n");
    PostMessageW(t.window, kNotStartedMessage, 0, 0);
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  quit(t);
}

}  // namespace
}  // namespace presence

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) { return presence::runTray(instance); }
