// Reads a Windows executable's version resource back through the system's version API and checks
// it against what the build put in.
//   version_resource_test <exe> <major.minor.patch> Name=Value...
// Each Name=Value is a string of the executable's US English (0409, Unicode) string table.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/utf16-win32.h"

namespace {

using presence::platform::narrow;
using presence::platform::widen;

// The string `name` of the 0409/04B0 table, or nothing when the resource has none.
bool queryString(std::vector<char>& info, const std::string& name, std::string& value) {
  std::wstring path = L"\\StringFileInfo\\040904B0\\" + widen(name);
  wchar_t* text = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) ||
      text == nullptr)
    return false;
  std::wstring wide(text, length);
  while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  value = narrow(wide);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: version_resource_test <exe> <major.minor.patch> Name=Value...\n");
    return 2;
  }
  unsigned major = 0, minor = 0, patch = 0;
  if (std::sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) {
    std::fprintf(stderr, "version_resource_test: '%s' is not major.minor.patch\n", argv[2]);
    return 2;
  }

  const std::wstring exe = widen(argv[1]);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) {
    std::printf("FAILED: %s carries no version resource (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(exe.c_str(), 0, size, info.data())) {
    std::printf("FAILED: cannot read the version resource of %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }

  int failures = 0;
  auto check = [&](const std::string& what, const std::string& found, const std::string& expected) {
    const bool ok = found == expected;
    std::string line = (ok ? "ok      " : "FAILED  ") + what + ": '" + found + "'";
    if (!ok) line += ", expected '" + expected + "'";
    std::printf("%s\n", line.c_str());
    if (!ok) ++failures;
  };

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLength) ||
      fixed == nullptr || fixedLength < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD) {
    std::printf("FAILED  no fixed version information\n");
    ++failures;
  } else {
    auto numbers = [](DWORD ms, DWORD ls) {
      return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
             std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
    };
    const std::string expected = std::to_string(major) + "." + std::to_string(minor) + "." +
                                 std::to_string(patch) + ".0";
    check("fixed file version", numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS), expected);
    check("fixed product version", numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS), expected);
    check("file type", fixed->dwFileType == VFT_APP ? "application" : std::to_string(fixed->dwFileType),
          "application");
  }

  for (int i = 3; i < argc; ++i) {
    const std::string pair = argv[i];
    const auto eq = pair.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "version_resource_test: '%s' is not Name=Value\n", argv[i]);
      return 2;
    }
    const std::string name = pair.substr(0, eq);
    std::string value;
    if (!queryString(info, name, value)) {
      std::printf("FAILED  %s: missing\n", name.c_str());
      ++failures;
      continue;
    }
    check(name, value, pair.substr(eq + 1));
  }
  std::printf("%s\n", failures == 0 ? "passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
