// Tests for the version switch and its line.
#include "main/version.h"

#include <gtest/gtest.h>

namespace presence {
namespace {

TEST(Version, TheSwitchAnywhereAmongTheArguments) {
  const struct {
    std::vector<std::string> args;
    bool asks;
  } cases[] = {
      {{"--version"}, true},
      {{"-version"}, true},
      {{"-reset", "--version"}, true},
      {{}, false},
      {{"-reset"}, false},
      {{"--Version"}, false},
      {{"-v"}, false},
      {{"--version=1"}, false},
      {{"version"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(asksForVersion(c.args), c.asks) << joined;
  }
}

TEST(Version, NamesTheVersionAndTheCommit) {
  EXPECT_EQ(versionText("0.1.0", "0123456789abcdef0123456789abcdef01234567"),
            "vexlan-presence 0.1.0 (commit 0123456789abcdef0123456789abcdef01234567)\n");
}

}  // namespace
}  // namespace presence
