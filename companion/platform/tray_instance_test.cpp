// Tests for the tray program's mark: one name per settings folder, and the system's answers about it.
#include "platform/tray_instance.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace presence::platform {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One name per settings folder however its path is written, another for another folder; a name
// the object namespace takes (one backslash, after "Local", and well within MAX_PATH).
TEST(TrayMark, OneNamePerSettingsFolder) {
  const std::string name = instanceName("C:\\Games\\vexlan-presence", asciiLower);
  EXPECT_TRUE(name.starts_with("Local\\vexlan-presence-tray-"));
  EXPECT_EQ(std::ranges::count(name, '\\'), 1);
  EXPECT_LT(name.size(), 260u);
  for (const char* same : {"c:\\games\\VEXLAN-PRESENCE", "C:\\Games\\vexlan-presence\\", "C:/Games/vexlan-presence",
                           "\\\\?\\C:\\Games\\vexlan-presence"})
    EXPECT_EQ(instanceName(same, asciiLower), name) << same;
  for (const char* other : {"C:\\Games\\vexlan-presence2", "D:\\Games\\vexlan-presence", "C:\\Games"})
    EXPECT_NE(instanceName(other, asciiLower), name) << other;
  const std::string deep = "C:\\" + repeat("아주깊은폴더\\", 200);
  EXPECT_EQ(instanceName(deep, asciiLower).size(), name.size());
}

// The answers CreateMutexW and OpenMutexW give, as Microsoft documents them.
TEST(TrayMark, AnotherHoldsTheObjectPerTheSystemsAnswer) {
  const struct {
    const char* what;
    InstanceAnswer answer;
    bool another;
  } cases[] = {
      {"created: the first", {InstanceCall::create, true, 0}, false},
      {"created, an earlier error left in the last error", {InstanceCall::create, true, 2}, false},
      {"opened the existing one", {InstanceCall::create, true, 183}, true},
      {"exists, held by one with more rights", {InstanceCall::create, false, 5}, true},
      {"the name belongs to an object of another kind", {InstanceCall::create, false, 6}, false},
      {"other failure", {InstanceCall::create, false, 1450}, false},
      {"open: there", {InstanceCall::open, true, 0}, true},
      {"open: there, held by one with more rights", {InstanceCall::open, false, 5}, true},
      {"open: none", {InstanceCall::open, false, 2}, false},
      {"open: another kind of object", {InstanceCall::open, false, 6}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(anotherHolds(c.answer), c.another) << c.what;
}

}  // namespace
}  // namespace presence::platform
