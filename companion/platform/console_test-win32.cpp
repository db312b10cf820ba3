// Tests of the Windows console's line readers with the answers a Windows console gives.
//
// Ctrl+C and Ctrl+Break end a pending ReadConsoleW with no characters and ERROR_OPERATION_ABORTED
// (a failure, or on some consoles a success with nothing read) while the control handler ends the
// program on another thread. Wine shows neither: the keys end the whole console there, and a read
// cancelled with CancelIoEx fails with ERROR_INVALID_HANDLE instead. So the readers are given
// those answers here, one per read, as the console would give them.
#include "platform/console-win32.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace presence::platform {
namespace {

// One answer of the console: a unit read, or a read with nothing and the error it leaves.
struct Answer {
  wchar_t unit = 0;
  bool ok = true;
  DWORD error = ERROR_SUCCESS;
};

Answer key(wchar_t unit) { return {unit, true, ERROR_SUCCESS}; }
Answer failed(DWORD error) { return {0, false, error}; }
Answer nothing(DWORD error) { return {0, true, error}; }

std::vector<Answer> script;  // what the next reads answer, in order
std::size_t answered = 0;

int scripted(void*, wchar_t* unit, unsigned long* got) {
  if (answered == script.size()) {  // the keys ran out: the end of the input
    *got = 0;
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  const Answer& a = script[answered++];
  *got = a.ok && a.error == ERROR_SUCCESS ? 1 : 0;
  if (*got == 1) *unit = a.unit;
  SetLastError(a.error);
  return a.ok;
}

struct ReadCase {
  const char* name;
  bool masked;  // readMaskedConsoleLine, else readConsoleLine
  std::vector<Answer> answers;
  std::optional<std::string> line;  // nothing: the read was interrupted
  std::size_t reads;                // answers taken
};

class ConsoleReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConsoleReadTest, CtrlCIsNoLineAndCtrlZIsTheEndOfInput) {
  const ReadCase& c = GetParam();
  script = c.answers;
  answered = 0;
  // No console behind the handle: the masked reader's mode changes do nothing.
  auto line = c.masked ? readMaskedConsoleLine(nullptr, scripted) : readConsoleLine(nullptr, scripted);
  EXPECT_EQ(line, c.line);
  EXPECT_EQ(answered, c.reads) << "reads made";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConsoleReadTest,
    ::testing::Values(
        ReadCase{"MaskedCtrlCAfterTwoKeys", true,
                 {key(L'a'), key(L'b'), failed(ERROR_OPERATION_ABORTED), key(L'\r')}, std::nullopt, 3},
        ReadCase{"PlainCtrlCAfterTwoKeys", false,
                 {key(L'a'), key(L'b'), failed(ERROR_OPERATION_ABORTED), key(L'\n')}, std::nullopt, 3},
        ReadCase{"MaskedCtrlCAsNothingRead", true,
                 {key(L'a'), nothing(ERROR_OPERATION_ABORTED)}, std::nullopt, 2},
        ReadCase{"PlainCtrlCAsNothingRead", false,
                 {key(L'a'), nothing(ERROR_OPERATION_ABORTED)}, std::nullopt, 2},
        ReadCase{"MaskedCtrlZ", true, {key(0x1A), key(L'\r')}, std::string(), 1},
        ReadCase{"PlainCtrlZ", false, {key(0x1A), key(L'\r'), key(L'\n')}, std::string(), 1},
        ReadCase{"MaskedInputClosed", true, {key(L'a')}, std::string("a"), 1},
        // Another failure ends the input with what was typed, as before (Wine's cancelled read).
        ReadCase{"MaskedOtherFailure", true, {key(L'a'), failed(ERROR_INVALID_HANDLE)}, std::string("a"), 2},
        ReadCase{"MaskedEnter", true, {key(L'a'), key(L'b'), key(L'\r')}, std::string("ab\n"), 3},
        ReadCase{"PlainEnter", false, {key(L'a'), key(L'\r'), key(L'\n')}, std::string("a\r\n"), 3}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace presence::platform
