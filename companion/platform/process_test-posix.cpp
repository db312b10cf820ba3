// Tests for starting the browser on POSIX systems: the opener found on PATH gets the address,
// is not waited for, and leaves no zombie behind.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace presence::platform {
namespace {

TEST(OpenBrowser, StartsXdgOpenFromPathWithTheAddressAndLeavesNoChild) {
  testing::TempDir dir;
  const auto opener = dir.path() / "xdg-open";
  const auto record = dir.path() / "record";
  const auto release = dir.path() / "release";
  const auto ended = dir.path() / "ended";
  {
    std::ofstream script(opener);
    // Records its arguments and where its standard streams lead, then runs on until the test
    // releases it (half a minute at most), so that a caller that waited for it would be seen to.
    script << "#!/bin/sh\n"
           << "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
           << "{ printf '%s\\n' \"$@\"; echo \"$fds\"; } > "
           << record.string() << ".part\n"
           << "mv " << record.string() << ".part " << record.string() << "\n"
           << "i=0; while [ ! -e " << release.string() << " ] && [ $i -lt 600 ]; do\n"
           << "  sleep 0.05; i=$((i + 1))\n"
           << "done\n"
           << "touch " << ended.string() << "\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);

  openBrowser("https://status.example.test/?a=b&c=d e");
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_FALSE(std::filesystem::exists(ended)) << "the opener must not be waited for";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(record); }))
      << "the opener never ran";
  EXPECT_EQ(testing::slurp(record), "https://status.example.test/?a=b&c=d e\n/dev/null\n/dev/null\n/dev/null\n");
  // No child of ours is left to reap: the opener belongs to init, the intermediate one is gone.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ofstream{release};
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(ended); }));
}

TEST(OpenBrowser, WithoutAnExecutableOpenerOnPathStartsNothing) {
  testing::TempDir dir;
  // An opener that is on PATH but not executable, and one in the working directory that is not on
  // PATH: neither may run, and no process may be started at all.
  const auto record = dir.path() / "record";
  const auto onPath = dir.path() / "bin";
  const auto here = dir.path() / "here";
  std::filesystem::create_directories(onPath);
  std::filesystem::create_directories(here);
  for (const auto& folder : {onPath, here}) {
    std::ofstream(folder / "xdg-open") << "#!/bin/sh\necho ran > " << record.string() << "\n";
  }
  std::filesystem::permissions(onPath / "xdg-open", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(here / "xdg-open", std::filesystem::perms::owner_all);

  // As a subreaper this process adopts whatever openBrowser's children leave behind, so a started
  // process, even one that fails at once, shows up as a child to reap.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(here);
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", onPath.string().c_str(), 1);
  openBrowser("https://status.example.test/");
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(oldCwd);

  // No wait is needed: the intermediate child has ended by the time openBrowser returns, so any
  // process it started is already this process's child, running or ended.
  errno = 0;
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  const int err = errno;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(left, -1) << "a process was started";
  EXPECT_EQ(err, ECHILD);
  EXPECT_FALSE(std::filesystem::exists(record)) << "an opener ran";
}

}  // namespace
}  // namespace presence::platform
