// The tray program's mark on Windows: a named mutex in the session's Local\ namespace.
#include "platform/tray_instance.h"

#include <windows.h>

#include "platform/utf16-win32.h"

namespace presence::platform {

namespace {

// Upper case as the file system compares names, so that one folder written in two cases gets one
// name. https://learn.microsoft.com/windows/win32/api/winnls/nf-winnls-lcmapstringex
std::string foldCase(std::string_view path) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return {};
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                 static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::string(path);
  std::wstring upper(static_cast<std::size_t>(size), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                upper.data(), size, nullptr, nullptr, 0);
  return narrow(upper);
}

}  // namespace

std::string trayMarkName(const std::string& folder) { return instanceName(folder, foldCase); }

bool trayRunsIn(const std::string& folder) {
  // SYNCHRONIZE is all a look needs; the holder's object may grant no more to another account.
  // https://learn.microsoft.com/windows/win32/api/synchapi/nf-synchapi-openmutexw
  HANDLE mark = OpenMutexW(SYNCHRONIZE, FALSE, widen(trayMarkName(folder)).c_str());
  const DWORD error = GetLastError();
  if (mark) CloseHandle(mark);
  return anotherHolds({.call = InstanceCall::open, .handle = mark != nullptr, .lastError = error});
}

bool markTrayOf(const std::string& folder) {
  SetLastError(ERROR_SUCCESS);
  // The handle stays open until the process ends: the mark goes with it, however it ends.
  // https://learn.microsoft.com/windows/win32/api/synchapi/nf-synchapi-createmutexw
  HANDLE mark = CreateMutexW(nullptr, FALSE, widen(trayMarkName(folder)).c_str());
  const DWORD error = GetLastError();
  const bool another =
      anotherHolds({.call = InstanceCall::create, .handle = mark != nullptr, .lastError = error});
  if (another && mark) CloseHandle(mark);
  return !another;
}

}  // namespace presence::platform
