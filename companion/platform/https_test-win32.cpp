// Tests of the Windows HTTPS layer's own waits: each ends by the deadline, and a wait that fails is
// reported as such, not as the time limit.
#include "platform/https-win32.h"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/system-win32.h"

namespace presence::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitForReport, EndsWhenTheEventIsSetOrAtTheDeadline) {
  struct Case {
    const char* what;
    bool set;
    Clock::duration left;  // from now to the deadline
    unsigned long result;
  };
  const Case cases[] = {
      {"set in time", true, 5s, 0},
      {"never set", false, 150ms, ERROR_WINHTTP_TIMEOUT},
      {"set, but the deadline has passed", true, -1ms, ERROR_WINHTTP_TIMEOUT},
  };
  for (const auto& c : cases) {
    Handle event(CreateEventW(nullptr, FALSE, c.set, nullptr));
    ASSERT_TRUE(event.valid());
    auto started = Clock::now();
    EXPECT_EQ(waitForReport(event.get(), started + c.left), c.result) << c.what;
    if (!c.set) {  // the wait counts whole milliseconds
      EXPECT_GE(Clock::now() - started, c.left - 20ms) << c.what;
    }
    EXPECT_LT(Clock::now() - started, 3s) << c.what;
  }
}

TEST(WaitForReport, AFailedWaitGivesTheSystemsReasonAtOnce) {
  // A handle that is not an event: the wait itself fails.
  auto started = Clock::now();
  unsigned long code = waitForReport(nullptr, started + 10s);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(code, static_cast<unsigned long>(ERROR_INVALID_HANDLE));
  std::string text = winhttpFailureText(code);
  EXPECT_EQ(text, "https: " + systemMessage(ERROR_INVALID_HANDLE) + " (6)");
  EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
}

}  // namespace
}  // namespace presence::platform
