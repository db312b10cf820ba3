// Tests for the console's control handler: the input mode given back when the program is ended.
//
// Wine cannot deliver Ctrl+C, Ctrl+Break or the close event to a console program under test (an
// interrupted console program takes the whole console down with it), so the handler is called
// here as the console would call it. The test runs at a console of its own (tests/e2e/at_console.py)
// and reads the mode back from it.
#include "platform/console-win32.h"

#include <windows.h>

#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/system-win32.h"
#include "support/eventually.h"

namespace presence::platform {
namespace {

// The input of the console the test runs at, whatever its standard input is.
Handle consoleInput() {
  return Handle(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

DWORD modeOf(HANDLE in) {
  DWORD mode = 0;
  EXPECT_TRUE(GetConsoleMode(in, &mode)) << "error " << GetLastError();
  return mode;
}

struct EventCase {
  const char* name;
  unsigned long event;
};

class ConsoleControlTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(ConsoleControlTest, GivesTheInputModeBackAndLetsTheProgramEnd) {
  Handle in = consoleInput();
  ASSERT_TRUE(in.valid()) << "no console: run this test at one";
  // The mode a console usually starts with, QuickEdit on.
  const DWORD before = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                       ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
  ASSERT_TRUE(SetConsoleMode(in.get(), before));
  ASSERT_EQ(modeOf(in.get()), before);

  disableQuickEdit();
  ASSERT_EQ(modeOf(in.get()), before & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE))
      << "the program's own mode, which the handler must undo";

  EXPECT_EQ(consoleControlHandler(GetParam().event), FALSE)
      << "the system's handler must still end the program";
  EXPECT_EQ(modeOf(in.get()), before);
}

// Ctrl+C while the access code is typed: echo and line input come back with the rest of the mode
// the prompt found, not only QuickEdit.
TEST(ConsoleControl, GivesTheModeBackInTheMiddleOfThePrompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(inputIsConsole()) << "no console: run this test at one";
  const DWORD before = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                       ENABLE_INSERT_MODE | ENABLE_EXTENDED_FLAGS;
  ASSERT_TRUE(SetConsoleMode(in, before));
  FlushConsoleInputBuffer(in);

  auto typed = std::async(std::launch::async, [] { return readMaskedLine(); });
  ASSERT_TRUE(testing::eventually([&] { return !(modeOf(in) & ENABLE_ECHO_INPUT); }))
      << "the prompt never turned echo off";
  EXPECT_EQ(consoleControlHandler(CTRL_C_EVENT), FALSE);
  EXPECT_EQ(modeOf(in), before);

  // Enter ends the prompt, as the keys of a person would.
  INPUT_RECORD keys[2] = {};
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
  }
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in, keys, 2, &written));
  ASSERT_EQ(typed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(typed.get(), std::optional<std::string>("\n"));
}

// Another program at the console set a mode without ENABLE_EXTENDED_FLAGS, and the console now
// hides its QuickEdit and insert settings: they read as off, whatever they are (Wine hides them as
// Windows does). Turning QuickEdit off would have to set them all, and giving them back later
// would turn the player's QuickEdit and insert off, so the program leaves the console's mode
// alone, and Ctrl+C finds it exactly as it was.
TEST(ConsoleControl, LeavesHiddenQuickEditAndInsertSettingsAlone) {
  Handle in = consoleInput();
  ASSERT_TRUE(in.valid()) << "no console: run this test at one";
  const DWORD players = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                        ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
  ASSERT_TRUE(SetConsoleMode(in.get(), players));
  const DWORD hidden = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  ASSERT_TRUE(SetConsoleMode(in.get(), hidden));
  ASSERT_EQ(modeOf(in.get()), hidden) << "the console should hide QuickEdit and insert now";

  disableQuickEdit();
  EXPECT_EQ(modeOf(in.get()), hidden);
  EXPECT_EQ(consoleControlHandler(CTRL_C_EVENT), FALSE);
  EXPECT_EQ(modeOf(in.get()), hidden) << "the extended flag with QuickEdit and insert off would "
                                         "turn the player's off";
}

INSTANTIATE_TEST_SUITE_P(
    Events, ConsoleControlTest,
    ::testing::Values(EventCase{"CtrlC", CTRL_C_EVENT}, EventCase{"CtrlBreak", CTRL_BREAK_EVENT},
                      EventCase{"Close", CTRL_CLOSE_EVENT}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace presence::platform
