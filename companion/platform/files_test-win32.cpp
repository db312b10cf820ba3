// Tests of the Windows settings writes against what Windows machines do to new files.
#include "platform/files.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files-win32.h"
#include "platform/system-win32.h"
#include "platform/utf16-win32.h"
#include "support/temp_dir.h"

namespace presence::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A virus scanner, the search indexer or a sync client opening the settings file for a moment
// (here for 200 ms), or for longer than the save waits: the file is open for reading and writing
// but not for deletion, so it cannot be replaced meanwhile. Wine refuses such a replace as Windows
// does.
TEST(WriteFileAtomic, WaitsBrieflyForAnotherProgramThatHasTheFileOpen) {
  const struct {
    const char* name;
    std::chrono::milliseconds held;  // 0: until the save has returned
    bool saved;
  } cases[] = {{"held for 200 ms", 200ms, true}, {"held throughout", 0ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("presence.json");
    testing::writeBytes(path, "old");
    Handle held(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid()) << "error " << GetLastError();
    std::future<void> letGo;
    if (c.held > 0ms) {
      letGo = std::async(std::launch::async, [&] {
        Sleep(static_cast<DWORD>(c.held.count()));
        held.close();
      });
    }

    const auto started = Clock::now();
    auto saved = writeFileAtomic(path, "new");
    const auto took = Clock::now() - started;
    if (letGo.valid()) letGo.get();
    held.close();

    EXPECT_LT(took, 1s) << "the save must not wait long for the other program";
    if (c.saved) {
      EXPECT_TRUE(saved) << saved.error().text;
      EXPECT_EQ(testing::slurp(std::filesystem::u8path(path)), "new");
    } else {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().text.starts_with("write " + path + ": ")) << saved.error().text;
      EXPECT_EQ(testing::slurp(std::filesystem::u8path(path)), "old");
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"presence.json"})
        << "the temporary file must be gone";
  }
}

// Windows also answers such a replace with ERROR_SHARING_VIOLATION, which Wine does not give: the
// renames here answer as a scripted system would.
std::vector<DWORD> refusals;  // the errors of the next renames, in order; then they succeed
std::size_t renames = 0;

int scriptedMove(const wchar_t*, const wchar_t*) {
  if (renames++ < refusals.size()) {
    SetLastError(refusals[renames - 1]);
    return FALSE;
  }
  return TRUE;
}

TEST(FileReplace, TriesAgainOnlyWhileAnotherProgramHoldsTheFileAndNotForLong) {
  const std::vector<DWORD> forever(1000, ERROR_SHARING_VIOLATION);
  const struct {
    const char* name;
    std::vector<DWORD> refusals;
    unsigned long result;
    bool once;  // given up at the first refusal
  } cases[] = {
      {"sharing violation, then free", {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION}, 0, false},
      {"access denied, then free", {ERROR_ACCESS_DENIED}, 0, false},
      {"sharing violation throughout", forever, ERROR_SHARING_VIOLATION, false},
      {"no such folder", {ERROR_PATH_NOT_FOUND}, ERROR_PATH_NOT_FOUND, true},
      {"disk full", {ERROR_DISK_FULL}, ERROR_DISK_FULL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refusals = c.refusals;
    renames = 0;
    const auto started = Clock::now();
    EXPECT_EQ(replaceFile(L"a.tmp", L"a", scriptedMove), c.result);
    const auto took = Clock::now() - started;
    EXPECT_LT(took, kReplacePatience + 200ms);
    if (c.once) {
      EXPECT_EQ(renames, 1u);
    } else if (c.result == 0) {
      EXPECT_EQ(renames, c.refusals.size() + 1);
    } else {
      EXPECT_GT(renames, 3u);
      EXPECT_GE(took, kReplacePatience - 150ms) << "given up too soon";
    }
  }
}

}  // namespace
}  // namespace presence::platform
