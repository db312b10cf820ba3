// Tests of where Unix sockets of the Discord client are looked for and how opening one fails.
#include "platform/local_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace presence::platform {
namespace {

constexpr const char* kVariables[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};

// Restores the runtime directory variables that the test changes.
class RuntimeDirectoryVariables : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }

  void TearDown() override {
    for (std::size_t i = 0; i < saved.size(); ++i)
      set(kVariables[i], saved[i] ? saved[i]->c_str() : nullptr);
  }

  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::optional<std::string>> saved;
};

TEST_F(RuntimeDirectoryVariables, DiscordEndpointsLieUnderTheFirstNonEmptyOne) {
  const struct {
    const char* values[4];  // XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP; null means unset
    std::string base;
  } cases[] = {
      {{"/run/user/1000", "/var/tmp", "/a", "/b"}, "/run/user/1000"},
      {{"", "/var/tmp", "/a", "/b"}, "/var/tmp"},
      {{nullptr, nullptr, "/a", "/b"}, "/a"},
      {{"", "", "", "/b"}, "/b"},
      {{nullptr, nullptr, nullptr, nullptr}, "/tmp"},
      {{"", "", "", ""}, "/tmp"},
      {{"/run/user/1000/", nullptr, nullptr, nullptr}, "/run/user/1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    for (int i = 0; i < 4; ++i) set(kVariables[i], c.values[i]);
    std::vector<std::string> expected;
    for (std::string sub : {"", "/app/com.discordapp.Discord", "/snap.discord",
                            "/.flatpak/dev.vencord.Vesktop/xdg-run"}) {
      for (int slot = 0; slot < 10; ++slot) {
        expected.push_back(c.base + sub + "/discord-ipc-" + std::to_string(slot));
      }
    }
    EXPECT_EQ(discordEndpoints(), expected);
  }
}

// Only "nothing there" counts as not found: a Discord client that runs as another user leaves a
// socket that refuses, and start-up names that one.
TEST(OpenLocalStream, FailureNamesThePathAndTheReasonAndTellsNothingThereApart) {
  testing::TempDir dir;
  const std::string plainFile = dir.file("plain");
  testing::writeBytes(plainFile, "not a socket");
  const std::string tooLong = dir.file(std::string(120, 'a'));

  const struct {
    std::string path;
    std::string reason;
    bool notFound;
  } cases[] = {
      {dir.file("missing"), "No such file or directory", true},
      {dir.file("missing/discord-ipc-0"), "No such file or directory", true},
      {plainFile + "/discord-ipc-0", "Not a directory", true},
      {plainFile, "Connection refused", true},  // nobody listens there
      {tooLong, "File name too long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto stream = openLocalStream(c.path);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text, "connect " + c.path + ": " + c.reason);
    EXPECT_EQ(stream.error().reason, c.reason);
    EXPECT_EQ(stream.error().notFound, c.notFound);
  }
}

}  // namespace
}  // namespace presence::platform
