// The tray program's mark, decided the same on every system: its name and what the system's answer
// about it means.
#include "platform/tray_instance.h"

#include <cstdint>
#include <cstdio>

namespace presence::platform {

namespace {

// Error codes of winerror.h that the mark's answers are told apart by.
constexpr unsigned long kErrorAccessDenied = 5;
constexpr unsigned long kErrorAlreadyExists = 183;

}  // namespace

std::string instanceName(std::string_view folder,
                         const std::function<std::string(std::string_view)>& fold) {
  std::string path;
  for (char c : folder) path.push_back(c == '/' ? '\\' : c);
  if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  while (path.size() > 1 && path.ends_with('\\')) path.pop_back();
  path = fold(path);
  // FNV-1a, 64 bits: the name needs to be stable, not secret.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "Local\\vexlan-presence-tray-" + std::string(hex);
}

bool anotherHolds(InstanceAnswer answer) {
  // CreateMutexW gives a handle to the existing object with ERROR_ALREADY_EXISTS; where the
  // existing one does not grant this process full access (the holder runs elevated, say) it gives
  // no handle and ERROR_ACCESS_DENIED. A name taken by an object of another kind fails with
  // ERROR_INVALID_HANDLE: no tray program holds that.
  // https://learn.microsoft.com/windows/win32/api/synchapi/nf-synchapi-createmutexw
  if (answer.lastError == kErrorAccessDenied && !answer.handle) return true;
  if (answer.call == InstanceCall::create) return answer.handle && answer.lastError == kErrorAlreadyExists;
  // OpenMutexW gives a handle only to an object that is there.
  return answer.handle;
}

}  // namespace presence::platform
