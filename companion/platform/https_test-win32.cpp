// Tests of what the Windows HTTPS layer decides itself: its waits end by the deadline, a failed
// wait is reported as such and not as the time limit, the failure texts, the session's proxy type,
// one session for a client's requests (against the local TLS service), and the cause of a refused
// certificate in a request's failure.
#include "platform/https-win32.h"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/system-win32.h"
#include "support/local_status_service.h"
#include "support/winhttp_standin-win32.h"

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

// What a refused certificate's line says for each cause WinHTTP can report. Wine reports only some
// of them for the local service's certificates (see program_e2e_untrusted); the others are what
// Windows reports, given here as the flags its callback receives.
TEST(SecureFailure, NamesEachCauseAfterTheNumber) {
  const struct {
    unsigned long flags;
    std::string reason;
  } cases[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "certificate expired or not yet valid: check the PC's date and time"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "certificate issued by an unknown authority (an antivirus or proxy that inspects HTTPS?)"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate for another name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "certificate revocation check failed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "security channel error"},
      // Several at once: the clock first, since a wrong one makes a good chain look untrusted too.
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "certificate expired or not yet valid: check the PC's date and time; "
       "certificate issued by an unknown authority (an antivirus or proxy that inspects HTTPS?)"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT,
       "certificate for another name; invalid certificate"},
      // None that the program knows: the line stays as it was without a cause.
      {0, ""},
      {0x40000000, ""},
  };
  const unsigned long secure = ERROR_WINHTTP_SECURE_FAILURE;
  const std::string withoutCause = winhttpFailureText(secure);
  ASSERT_TRUE(withoutCause.starts_with("https: ") && withoutCause.ends_with(" (12175)")) << withoutCause;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(secureFailureReason(c.flags), c.reason);
    EXPECT_EQ(winhttpFailureText(secure, c.flags), c.reason.empty() ? withoutCause : withoutCause + ": " + c.reason);
    // Another failure keeps its own text whatever flags came before it.
    EXPECT_EQ(winhttpFailureText(ERROR_WINHTTP_CANNOT_CONNECT, c.flags), winhttpFailureText(ERROR_WINHTTP_CANNOT_CONNECT));
  }
}

// Windows before 8.1 refuses WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY with ERROR_INVALID_PARAMETER;
// Wine accepts it. A stand-in for WinHttpOpen answers as such a system would and hands the types
// it accepts to the real one.
std::vector<unsigned long> askedTypes;
unsigned long refusedType = 0;
unsigned long refusal = 0;
bool refuseAll = false;

void* __stdcall standInOpen(const wchar_t* agent, unsigned long type, const wchar_t* proxy,
                            const wchar_t* bypass, unsigned long flags) {
  askedTypes.push_back(type);
  if (refuseAll || type == refusedType) {
    SetLastError(refusal);
    return nullptr;
  }
  return WinHttpOpen(agent, type, proxy, bypass, flags);
}

TEST(OpenSession, FallsBackToTheDefaultProxyTypeWhereTheAutomaticOneIsRefused) {
  const unsigned long automatic = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  const unsigned long fallback = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  const struct {
    const char* name;
    unsigned long refusal;  // the error for the automatic type; 0: accepted
    bool refuseAll;
    bool opened;
    std::vector<unsigned long> asked;
  } cases[] = {
      {"Windows 8.1 and later", 0, false, true, {automatic}},
      {"before Windows 8.1", ERROR_INVALID_PARAMETER, false, true, {automatic, fallback}},
      {"refused for another reason", ERROR_NOT_ENOUGH_MEMORY, false, false, {automatic}},
      {"both refused", ERROR_INVALID_PARAMETER, true, false, {automatic, fallback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    askedTypes.clear();
    refusedType = c.refusal != 0 ? automatic : ~0ul;
    refusal = c.refusal;
    refuseAll = c.refuseAll;
    void* session = openSession(L"vexlan-presence-test", standInOpen);
    const DWORD error = GetLastError();
    EXPECT_EQ(session != nullptr, c.opened);
    EXPECT_EQ(askedTypes, c.asked);
    if (session != nullptr) {
      WinHttpCloseHandle(session);
    } else {
      EXPECT_EQ(error, c.refusal) << "the reason of the last refusal is kept";
    }
  }
}

class Session : public testing::LocalServiceTest {
 protected:
  static HttpsRequest request(const std::string& token, std::chrono::milliseconds limit = 10s,
                              const std::string& agent = "https_test") {
    HttpsRequest r;
    r.url = local().origin() + "/api/me?token=" + token;
    r.userAgent = agent;
    r.timeLimit = limit;
    return r;
  }

  testing::WinHttpStandIn winhttp_;  // WinHTTP's calls, with the sessions counted
};

// Every request of a client goes through the session its first request opened, also those after
// one abandoned at its time limit; each still ends as it would alone.
TEST_F(Session, IsOpenedOnceForAllTheRequestsOfAClient) {
  const struct {
    std::string token;
    std::chrono::milliseconds limit;
    long status;  // 0: the time-limit failure
  } cases[] = {
      {"any-token", 10s, 200}, {"redirect-2", 10s, 200}, {"status-404", 10s, 404},
      {"silent", 1500ms, 0},   {"redirect-9", 10s, 200}, {"any-token", 10s, 200},
  };
  WinHttpSession session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto started = Clock::now();
    auto response = session.get(request(c.token, c.limit));
    if (c.status == 0) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().text, winhttpFailureText(ERROR_WINHTTP_TIMEOUT));
      EXPECT_LT(Clock::now() - started, c.limit + 2s);
    } else {
      ASSERT_TRUE(response) << response.error().text;
      EXPECT_EQ(response->status, c.status);
    }
  }
  EXPECT_EQ(winhttp_.sessionsOpened(), 1);
}

// A session that could not be opened is tried again by the next request, and a request with
// another user agent gets a session that sends that agent.
TEST_F(Session, IsOpenedAgainAfterARefusalAndForAnotherUserAgent) {
  WinHttpSession session;
  winhttp_.refuseOpens(ERROR_NOT_ENOUGH_MEMORY);
  auto refused = session.get(request("any-token"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, winhttpFailureText(ERROR_NOT_ENOUGH_MEMORY));
  winhttp_.refuseOpens(0);

  // The service's record of a request, read right after it (it keeps the last 200 requests)
  // through WinHTTP's own calls, so that its session is not counted.
  auto headOf = [](const std::string& token) -> std::string {
    ScopedWinHttpCalls uncounted(systemWinHttp());
    HttpsRequest listing = request("");
    listing.url = local().origin() + "/requests";
    auto listed = httpsGet(listing);
    if (!listed) return listed.error().text;
    auto at = listed->body.rfind("GET /api/me?token=" + token + " HTTP/1.1\r\n");
    if (at == std::string::npos) return "no request with " + token;
    return listed->body.substr(at, listed->body.find("\r\n\r\n", at) - at);
  };
  const struct {
    std::string agent;
    int opened;  // sessions opened in all after the request
  } cases[] = {{"https_test", 1}, {"https_test", 1}, {"https_test another agent", 2}, {"https_test", 3}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string token = "agent-" + std::to_string(i);
    SCOPED_TRACE(token);
    auto response = session.get(request(token, 10s, c.agent));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(winhttp_.sessionsOpened(), c.opened);
    EXPECT_NE(headOf(token).find("\r\nUser-Agent: " + c.agent + "\r\n"), std::string::npos) << headOf(token);
  }
}

// A certificate Windows refuses fails the send with ERROR_WINHTTP_SECURE_FAILURE after a
// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE notice whose information is a DWORD of
// WINHTTP_CALLBACK_STATUS_FLAG_* bits ("WINHTTP_STATUS_CALLBACK callback function",
// dwInternetStatus and lpvStatusInformation; "WinHttpSendRequest", ERROR_WINHTTP_SECURE_FAILURE).
// Wine never sends that notice: its TLS refuses the local service's bad certificates in the
// handshake with 12157 (program_e2e_untrusted). So the stand-in fails the sends as Windows does,
// and the cause must reach the failure text of a client's request, whichever request of it.
TEST_F(Session, ACertificateFailureNamesTheCauseWindowsReported) {
  const unsigned long secure = ERROR_WINHTTP_SECURE_FAILURE;
  const std::string refusal = winhttpFailureText(secure);
  const struct {
    const char* what;
    std::string token;
    int nth;  // the send refused: 2 is the one after the first redirect
    unsigned long flags;
    unsigned long error;
    std::string text;
  } cases[] = {
      {"expired", "any-token", 1, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, secure,
       refusal + ": certificate expired or not yet valid: check the PC's date and time"},
      {"an unknown authority, seen with a wrong clock", "any-token", 1,
       WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, secure,
       refusal + ": certificate expired or not yet valid: check the PC's date and time; certificate "
                 "issued by an unknown authority (an antivirus or proxy that inspects HTTPS?)"},
      {"the host a redirect names", "redirect-1", 2, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, secure,
       refusal + ": certificate for another name"},
      {"a cause the program does not know", "any-token", 1, 0x40000000, secure, refusal},
      {"another failure after the notice", "any-token", 1, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       ERROR_WINHTTP_CANNOT_CONNECT, winhttpFailureText(ERROR_WINHTTP_CANNOT_CONNECT)},
      {"revoked", "any-token", 1, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, secure,
       refusal + ": certificate revoked"},
  };
  HttpsClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    winhttp_.refuseSends(c.nth, c.flags, c.error);
    auto response = client.get(request(c.token, 5s));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, c.text);
    EXPECT_EQ(response.error().code, Failure::Code::other);
  }
  auto after = client.get(request("any-token"));
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace presence::platform
