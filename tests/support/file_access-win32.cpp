// Inspecting who may access a file on Windows, through its access list.
#include "support/file_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/files.h"
#include "platform/utf16-win32.h"

namespace presence::testing {

namespace {

std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  std::vector<unsigned char> user;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

// The descriptor's access list in the system's text form, for messages.
std::string descriptorText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return "(not convertible to text)";
  std::string out = platform::narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

std::string ownerOnlyProblem(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = platform::widen(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return "cannot read the access list of " + path;
  std::string shown = "the access list " + descriptorText(descriptor) + " ";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  auto user = currentUser();
  PSID me = user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // Wine makes the list from the file's POSIX mode bits: the owner's bits become the current
  // user's entry, the others' bits an entry for Everyone, and the local system always has full
  // access. There the user's entry and no Everyone entry is what an owner-only list reads back as.
  const bool listsKept = accessListsKept(platform::directoryOf(path));
  std::string problem;
  bool mine = false;
  if (dacl == nullptr) {
    problem = "is missing: everybody has access";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && problem.empty(); ++i) {
      ACE_HEADER* header = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      PSID sid = &allowed->SidStart;
      if (me != nullptr && EqualSid(sid, me)) {
        mine = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
      } else if (listsKept || !IsWellKnownSid(sid, WinLocalSystemSid)) {
        problem = "grants access to another account";
      }
    }
    if (problem.empty() && !mine) problem = "lacks the current user's full access";
    if (problem.empty() && listsKept && !(control & SE_DACL_PROTECTED))
      problem = "inherits entries from the folder";
  }
  LocalFree(descriptor);
  return problem.empty() ? problem : shown + problem;
}

bool accessListsKept(const std::string& dir) {
  std::wstring probe = platform::widen(dir) + L"\\acl-probe";
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  PSECURITY_DESCRIPTOR wanted = nullptr;
  bool kept = false;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                           &wanted, nullptr)) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
    if (SetNamedSecurityInfoW(probe.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS) {
      PSECURITY_DESCRIPTOR got = nullptr;
      PACL gotDacl = nullptr;
      if (GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &gotDacl, nullptr, &got) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(got, &control, &revision);
        kept = (control & SE_DACL_PROTECTED) && gotDacl != nullptr && gotDacl->AceCount == 1;
        LocalFree(got);
      }
    }
    LocalFree(wanted);
  }
  DeleteFileW(probe.c_str());
  return kept;
}

bool makeWorldAccessible(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring wide = platform::widen(path);
  DWORD result = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return result == ERROR_SUCCESS;
}

UnreadableFile::UnreadableFile(const std::string& path) {
  HANDLE h = CreateFileW(platform::widen(path).c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    problem_ = "cannot open " + path;
    return;
  }
  held_ = reinterpret_cast<long long>(h);
  HANDLE probe = CreateFileW(platform::widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    problem_ = path + " can still be read";
  }
}

UnreadableFile::~UnreadableFile() {
  if (held_ != -1) CloseHandle(reinterpret_cast<HANDLE>(held_));
}

}  // namespace presence::testing
