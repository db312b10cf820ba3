// Tests for the status client: the token's encoding, and whole requests against a local TLS
// service.
#include "status_client/status_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/https.h"
#include "support/local_status_service.h"
#include "support/print_me.h"

namespace presence {
namespace {

using namespace std::chrono_literals;

const Me kExample{true, "Ari", 12, "Harbor", "", true};

// --- percentEncode ------------------------------------------------------------------------------

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"a+b&c=d#e%f", "a%2Bb%26c%3Dd%23e%25f"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {" /?:@!$'()*,;[]", "%20%2F%3F%3A%40%21%24%27%28%29%2A%2C%3B%5B%5D"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F\x80\xFF", 4), "%00%7F%80%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.text), c.encoded) << c.text;
}

// --- against the local status service -----------------------------------------------------------

class FetchMe : public testing::LocalServiceTest {
 protected:
  // The status client's view of the local service's `listener`.
  static StatusService service(const std::string& listener = "trusted",
                               std::chrono::milliseconds limit = 10s) {
    return {local().origin(listener), local().caFile(), limit};
  }

  // The failure of fetching `token`, checked to hold the token neither raw nor encoded; its code
  // goes to `code` when one is given.
  static std::string failureOf(const StatusService& service, const std::string& token,
                               Failure::Code* code = nullptr) {
    auto me = fetchMe(service, token);
    if (me) return "<no failure>";
    if (code != nullptr) *code = me.error().code;
    const auto& text = me.error().text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(percentEncode(token)), std::string::npos) << text;
    return text;
  }
};

TEST_F(FetchMe, DecodesWhatTheServiceAnswers) {
  struct Case {
    std::string token;
    Me expected;
  };
  const Me padded{true, "Ari", 12, "", "", true};
  const Case cases[] = {
      {"any-token", kExample},
      {"trailing", kExample},
      {"redirect-1", kExample},
      {"redirect-9", kExample},  // ten requests in all
      {"size-1048576", padded},
      {"size-1048576-unannounced", padded},
  };
  for (const auto& c : cases) {
    auto me = fetchMe(service(), c.token);
    ASSERT_TRUE(me) << c.token << ": " << me.error().text;
    EXPECT_EQ(*me, c.expected) << c.token;
  }
}

TEST_F(FetchMe, ReportsStatusesOtherThan200ByCode) {
  struct Case {
    std::string token, failure;
    Failure::Code code = Failure::Code::other;  // denied: the access code was refused
  };
  const Case cases[] = {
      {"status-401", "api status 401", Failure::Code::denied},
      {"status-403", "api status 403", Failure::Code::denied},
      {"status-500", "api status 500"},
      {"status-404", "api status 404"},
      {"status-302", "api status 302"},         // a redirect without Location
      {"status-503-endless", "api status 503"}, // its body never ends and is not read
      // What a proxy that wants a password answers on Windows, where WinHTTP passes it on.
      {"status-407", "api status 407 (proxy authentication required)"},
  };
  for (const auto& c : cases) {
    Failure::Code code{};
    EXPECT_EQ(failureOf(service(), c.token, &code), c.failure);
    EXPECT_EQ(code, c.code) << c.token;
  }
}

TEST_F(FetchMe, FailsOnAnswersItCannotUse) {
  struct Case {
    std::string token, text;
  };
  const std::string tooLarge = "https: response body over 1048576 bytes";
  const Case cases[] = {
      {"empty",
       "json: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"level-string", "json: \"level\" should be an integer, not a string"},
      {"redirect-10", "https: more than 9 redirects"},  // eleven requests
      {"size-1048577", tooLarge},
      {"size-1048577-unannounced", tooLarge},
      {"size-5000000", tooLarge},
      {"endless", tooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(service(), c.token), c.text) << c.token;
}

TEST_F(FetchMe, RefusesCertificatesItCannotTrust) {
  for (std::string listener : {"untrusted", "wrong-name"}) {
    auto text = failureOf(service(listener), "a+b&c=d#e%f");
    EXPECT_TRUE(text.starts_with("https: ")) << listener << " -> " << text;
  }
}

// Failures whose texts would quote the token: the service's answer repeats it, or the client names
// the host of a redirect that the token is part of (libcurl does; WinHTTP's texts name no host).
TEST_F(FetchMe, KeepsTheTokenOutOfFailures) {
  struct Case {
    std::string token, prefix, quoted;  // quoted: how the text shows the token where it names it
  };
  const Case cases[] = {
      {"echo:a+b&c=d#e%f", "json: ", "***"},
      {"unresolvable-host", "https: ", "***.invalid"},
  };
  for (const auto& c : cases) {
    auto text = failureOf(service(), c.token);
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.token << " -> " << text;
    // The answer always repeats the token; the host shows only in libcurl's text.
    if (c.prefix == "json: " || text.find(".invalid") != std::string::npos) {
      EXPECT_NE(text.find(c.quoted), std::string::npos) << c.token << " -> " << text;
    }
  }
}

TEST_F(FetchMe, StopsAtTheTimeLimit) {
  EXPECT_EQ(StatusService{}.timeLimit, 15s);
  // Longer than the trickle's one second between bytes, so that no single wait runs out first.
  const auto limit = 1500ms;
  for (std::string token : {"silent", "trickle-head", "trickle-body"}) {
    auto started = std::chrono::steady_clock::now();
    Failure::Code code = Failure::Code::other;
    auto text = failureOf(service("trusted", limit), token, &code);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(text.starts_with("https: ")) << token << " -> " << text;
    EXPECT_EQ(code, Failure::Code::timedOut) << token << " -> " << text;
    EXPECT_GE(took, limit - 100ms) << token;
    EXPECT_LT(took, 5s) << token;
  }
}

// One client for all the requests, as the program has: each request gets what it would get alone,
// also after one that was abandoned at its time limit, cut at the body limit or redirected too often.
TEST_F(FetchMe, AnswersEachRequestOfOneClientAsItWouldAlone) {
  const auto limit = 1500ms;
  // libcurl's time-limit failure names the milliseconds that passed: only its start is compared.
  auto comparable = [](const std::string& text) { return text.substr(0, text.find(" timed out")); };
  StatusClient client(service("trusted", limit));
  for (std::string token : {"any-token", "silent", "redirect-9", "size-1048577", "redirect-10", "status-503-endless",
                            "echo:a+b&c=d#e%f", "level-string", "any-token"}) {
    auto alone = fetchMe(service("trusted", limit), token);
    auto shared = client.fetchMe(token);
    ASSERT_EQ(shared.has_value(), alone.has_value()) << token << ": " << (alone ? shared : alone).error().text;
    if (alone) {
      EXPECT_EQ(*shared, *alone) << token;
    } else {
      EXPECT_EQ(comparable(shared.error().text), comparable(alone.error().text)) << token;
    }
  }
}

// The heads of the requests the service received, as it lists them.
std::vector<std::string> receivedHeads(const std::string& origin, const std::string& caFile) {
  platform::HttpsRequest request;
  request.url = origin + "/requests";
  request.userAgent = "status_client_test";
  request.caFile = caFile;
  auto response = platform::httpsGet(request);
  EXPECT_TRUE(response) << response.error().text;
  std::vector<std::string> heads;
  if (!response) return heads;
  std::string all = response->body;
  for (std::size_t at = 0, end; (end = all.find("\r\n\r\n", at)) != std::string::npos; at = end + 4)
    heads.push_back(all.substr(at, end - at));
  return heads;
}

TEST_F(FetchMe, SendsTheTokenEncodedWithOnlyItsUserAgent) {
  ASSERT_TRUE(fetchMe(service(), "a+b&c=d#e%f"));
  const std::string requestLine = "GET /api/me?token=a%2Bb%26c%3Dd%23e%25f HTTP/1.1";

  std::optional<std::string> head;
  for (const auto& h : receivedHeads(local().origin(), local().caFile()))
    if (h.starts_with(requestLine + "\r\n")) head = h;
  ASSERT_TRUE(head) << "no request " << requestLine;

  const std::set<std::string> addedByTheClient = {"host", "accept", "connection", "cache-control"};
  std::istringstream lines(head->substr(requestLine.size() + 2));
  std::map<std::string, std::string> headers;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    headers[name] = line.substr(colon + 2);
  }
  EXPECT_EQ(headers["user-agent"], "Mozilla/5.0 (vexlan-presence)");
  for (const auto& [name, value] : headers)
    EXPECT_TRUE(name == "user-agent" || addedByTheClient.contains(name)) << name << ": " << value;
}

}  // namespace
}  // namespace presence
