// Tests of the status client on Windows: the WinHTTP session it keeps across polls.
#include "status_client/status_client.h"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/local_status_service.h"
#include "support/winhttp_standin-win32.h"

namespace presence {
namespace {

using namespace std::chrono_literals;

class StatusClientSession : public testing::LocalServiceTest {};

// The client the program polls with opens one WinHTTP session, whose proxy lookup then happens
// once a run, and keeps it through polls that fail: counted at WinHttpOpen.
TEST_F(StatusClientSession, IsOpenedOnceForEveryPoll) {
  const struct {
    std::string token;
    bool refused;   // the send fails as for a certificate Windows refuses
    bool answered;  // the poll gives a character
  } polls[] = {
      {"any-token", false, true},   {"status-500", false, false}, {"silent", false, false},
      {"redirect-2", false, true},  {"any-token", true, false},   {"status-401", false, false},
      {"any-token", false, true},
  };
  testing::WinHttpStandIn winhttp;
  StatusClient client({local().origin(), local().caFile(), 1500ms});
  for (const auto& poll : polls) {
    SCOPED_TRACE(poll.token);
    if (poll.refused) {
      winhttp.refuseSends(1, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_FAILURE);
    }
    auto me = client.fetchMe(poll.token);
    EXPECT_EQ(me.has_value(), poll.answered) << (me ? "" : me.error().text);
  }
  EXPECT_EQ(winhttp.sessionsOpened(), 1);
}

}  // namespace
}  // namespace presence
