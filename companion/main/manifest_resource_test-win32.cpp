// Reads a Windows executable's application manifest back from its resources, as the system's
// loader finds it (type RT_MANIFEST, id 1), and checks what the program must declare.
//   manifest_resource_test <exe> <major.minor.patch>
#include <windows.h>

#include <cstdio>
#include <regex>
#include <string>

#include "platform/utf16-win32.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: manifest_resource_test <exe> <major.minor.patch>\n");
    return 2;
  }
  HMODULE exe = LoadLibraryExW(presence::platform::widen(argv[1]).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (exe == nullptr) {
    std::printf("FAILED: cannot load %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  HRSRC found = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  HGLOBAL loaded = found != nullptr ? LoadResource(exe, found) : nullptr;
  const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) {
    std::printf("FAILED: %s carries no application manifest (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  const std::string manifest(bytes, SizeofResource(exe, found));

  const struct {
    const char* what;
    std::string pattern;
  } wanted[] = {
      {"runs as its invoker", R"(<requestedExecutionLevel\s+level="asInvoker")"},
      {"Windows 8.1 supported", R"(<supportedOS\s+Id="\{1f676c76-80e1-4239-95bb-83d0f6d0da78\}"\s*/>)"},
      {"Windows 10 and 11 supported",
       R"(<supportedOS\s+Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"\s*/>)"},
      {"long paths",
       R"(<longPathAware\s+xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"},
      {"the program's version",
       R"(<assemblyIdentity[^>]*version=")" + std::regex_replace(argv[2], std::regex(R"(\.)"), R"(\.)") +
           R"(\.0")"},
  };
  int failures = 0;
  for (const auto& w : wanted) {
    const bool ok = std::regex_search(manifest, std::regex(w.pattern));
    std::printf("%s%s\n", ok ? "ok      " : "FAILED  ", w.what);
    if (!ok) ++failures;
  }
  if (failures != 0) std::printf("--- the manifest ---\n%s\n", manifest.c_str());
  std::printf("%s\n", failures == 0 ? "passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
