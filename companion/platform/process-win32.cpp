// Process facts and starting the browser on Windows.
#include "platform/process.h"

#include <windows.h>

#include "platform/utf16-win32.h"

namespace presence::platform {

std::int64_t processId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

void openBrowser(const std::string& url) {
  // rundll32 hands the address to the shell's URL handler, which opens the default browser. The
  // address is quoted as one argument; a quote inside it cannot end the argument early.
  std::wstring quoted;
  for (wchar_t c : widen(url)) {
    if (c != L'"') quoted.push_back(c);
  }
  std::wstring command = L"rundll32.exe url.dll,FileProtocolHandler \"" + quoted + L"\"";

  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  std::wstring application;
  if (n > 0 && n < MAX_PATH) application = std::wstring(system, n) + L"\\rundll32.exe";

  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE childNull = INVALID_HANDLE_VALUE;
  if (null != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), null, GetCurrentProcess(), &childNull, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    CloseHandle(null);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childNull;
  startup.hStdOutput = childNull;
  startup.hStdError = childNull;
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(application.empty() ? nullptr : application.c_str(), command.data(),
                                nullptr, nullptr, childNull != INVALID_HANDLE_VALUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &startup, &info);
  if (childNull != INVALID_HANDLE_VALUE) CloseHandle(childNull);
  if (started) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}

}  // namespace presence::platform
