// Windows helpers private to the platform layer: handle ownership and the system's error texts.
#include "platform/system-win32.h"

#include <windows.h>

#include <utility>

#include "platform/utf16-win32.h"

namespace presence::platform {

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    close();
    h_ = other.release();
  }
  return *this;
}

bool Handle::valid() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

void* Handle::release() noexcept { return std::exchange(h_, nullptr); }

bool Handle::close() noexcept {
  bool ok = true;
  if (valid()) ok = CloseHandle(h_) != 0;
  h_ = nullptr;
  return ok;
}

std::string systemMessage(unsigned long code, const wchar_t* moduleName) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = moduleName != nullptr ? GetModuleHandleW(moduleName) : nullptr;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n > 0 && buffer != nullptr) message = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && std::string_view(" \r\n.").find(message.back()) != std::string_view::npos)
    message.pop_back();
  return message;
}

std::string systemReason(unsigned long code) {
  std::string message = systemMessage(code);
  return message.empty() ? "error " + std::to_string(code) : message;
}

std::string systemFailureText(std::string_view what, unsigned long code) {
  return std::string(what) + ": " + systemReason(code);
}

}  // namespace presence::platform
