// File system operations on Windows: wide-character APIs and an owner-only access list.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/deadline.h"
#include "platform/files-win32.h"
#include "platform/system-win32.h"
#include "platform/utf16-win32.h"

namespace presence::platform {

namespace {

// A security descriptor whose protected access list grants the current user full access and
// nobody else anything, so that inherited entries of the folder do not apply.
class OwnerOnlySecurity {
 public:
  bool init() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    Handle tokenHandle(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    user_.resize(size);
    if (!GetTokenInformation(token, TokenUser, user_.data(), size, &size)) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return false;
    if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) return false;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) return false;
    if (!SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return false;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

std::string failureText(std::string_view what, const std::string& path, DWORD code) {
  return systemFailureText(std::string(what) + " " + path, code);
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

int moveReplacing(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

unsigned long replaceFile(const std::wstring& from, const std::wstring& to, FileMover move) {
  const Deadline giveUp = Deadline::after(kReplacePatience);
  for (DWORD pause = 10;; pause = std::min<DWORD>(pause * 2, 100)) {
    if (move(from.c_str(), to.c_str())) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return error;
    if (giveUp.left() < std::chrono::milliseconds(pause)) return error;
    Sleep(pause);
  }
}

Result<std::string> readFile(const std::string& path) {
  Handle file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    DWORD err = GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return fail(missing ? Failure::Code::absent : Failure::Code::other, failureText("read", path, err));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      return fail(failureText("read", path, GetLastError()));
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  OwnerOnlySecurity security;
  if (!security.init()) return fail(failureText("write", path, GetLastError()));
  const std::wstring target = widen(path);
  const std::wstring temp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  // The access list given at creation applies only to a file that is new: an existing file keeps
  // its own, even under CREATE_ALWAYS. So a temporary file left by an earlier run with the same
  // process id goes first, and CREATE_NEW refuses to open one that could not be removed.
  DeleteFileW(temp.c_str());
  Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(failureText("write", path, GetLastError()));
  auto abandon = [&](DWORD err) {
    file.close();
    DeleteFileW(temp.c_str());
    return fail(failureText("write", path, err));
  };
  std::string_view left = bytes;
  while (!left.empty()) {
    DWORD chunk = static_cast<DWORD>(left.size() > (1u << 30) ? (1u << 30) : left.size());
    DWORD written = 0;
    if (!WriteFile(file.get(), left.data(), chunk, &written, nullptr)) return abandon(GetLastError());
    left.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.get())) return abandon(GetLastError());
  if (!file.close()) return abandon(GetLastError());
  if (DWORD error = replaceFile(temp, target, moveReplacing)) return abandon(error);
  return {};
}

Status moveFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(failureText("move", from + " to " + to, GetLastError()));
  return {};
}

std::string executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string currentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  n = GetCurrentDirectoryW(n, buffer.data());
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return narrow(buffer);
}

std::string directoryOf(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    // "C:name" has the directory "C:".
    if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
    return {};
  }
  // Keep the separator of a root: "C:\x" -> "C:\", "\x" -> "\".
  if (cut == 0 || (cut == 2 && path[1] == ':')) return std::string(path.substr(0, cut + 1));
  return std::string(path.substr(0, cut));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSeparator(static_cast<wchar_t>(out.back())) && out.back() != ':') out.push_back('\\');
  out.append(name);
  return out;
}

}  // namespace presence::platform
