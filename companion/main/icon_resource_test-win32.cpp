// Reads the program's icon back from a Windows executable's resources (RT_GROUP_ICON, id 1, the one
// Explorer shows) and checks that every size drawn for it is there and loads as an icon.
//   icon_resource_test <exe>...
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <set>

#include "platform/utf16-win32.h"

namespace {

// The sizes companion/main/icon/draw_icon.py draws; 0 stands for 256 in an icon directory.
const std::set<int> kSizes = {16, 20, 24, 32, 40, 48, 64, 0};

#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

bool check(const char* path) {
  HMODULE exe = LoadLibraryExW(presence::platform::widen(path).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (exe == nullptr) {
    std::printf("FAILED: cannot load %s (error %lu)\n", path, GetLastError());
    return false;
  }
  HRSRC found = FindResourceW(exe, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  HGLOBAL loaded = found != nullptr ? LoadResource(exe, found) : nullptr;
  const auto* bytes = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr || SizeofResource(exe, found) < 6) {
    std::printf("FAILED: %s carries no icon 1 (error %lu)\n", path, GetLastError());
    return false;
  }
  const WORD count = *reinterpret_cast<const WORD*>(bytes + 4);
  std::set<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    const auto* entry = reinterpret_cast<const GroupEntry*>(bytes + 6 + i * sizeof(GroupEntry));
    sizes.insert(entry->width);
  }
  if (sizes != kSizes) {
    std::printf("FAILED: %s: icon 1 has %u sizes, not those drawn\n", path, count);
    return false;
  }
  HANDLE small = LoadImageW(exe, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR);
  if (small == nullptr) {
    std::printf("FAILED: %s: icon 1 does not load at 16x16 (error %lu)\n", path, GetLastError());
    return false;
  }
  DestroyIcon(static_cast<HICON>(small));
  std::printf("%s: icon 1 with %u sizes\n", path, count);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: icon_resource_test <exe>...\n");
    return 2;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = check(argv[i]) && ok;
  return ok ? 0 : 1;
}
