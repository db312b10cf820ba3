// Tests for the status client: encoding, decoding, and whole requests against a local TLS service.
#include "status_client/status_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/https.h"
#include "support/local_status_service.h"

namespace presence {

// How a failed comparison shows a Me.
void PrintTo(const Me& me, std::ostream* os) {
  *os << "{OK " << me.OK << ", Char \"" << me.Char << "\", Level " << me.Level << ", MapNameKO \""
      << me.MapNameKO << "\", MapNameJA \"" << me.MapNameJA << "\", Online " << me.Online << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::LocalStatusService;

const Me kExample{true, "Ari", 12, "Harbor", "", false};

bool isValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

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

// --- decodeMe -----------------------------------------------------------------------------------

TEST(DecodeMe, ReadsTheFirstObject) {
  struct Case {
    const char* what;
    std::string body;
    Me expected;
  };
  const Case cases[] = {
      {"example", R"({"ok":true,"char":"Ari","level":12,"map_name_ko":"Harbor"})", kExample},
      {"every field, keys in any case",
       R"({"OK":true,"Char":"Ari","LEVEL":-3,"Map_Name_KO":"항구","MAP_NAME_JA":"港","oNlInE":true})",
       {true, "Ari", -3, "항구", "港", true}},
      {"absent keys", "{}", {}},
      {"null values", R"({"ok":null,"char":null,"level":null,"online":null})", {}},
      {"unknown keys, nested known names ignored",
       R"({"guild":{"char":"Nope","level":"x","ok":[1,{"ok":"no"}]},"tags":["a",{"level":1.5}],)"
       R"("x":null,"y":2.5,"char":"Ari"})",
       {false, "Ari", 0, "", "", false}},
      {"escapes", R"({"char":"A\u00e9\ud83d\ude00\"\\\n"})", {false, "A\xC3\xA9\xF0\x9F\x98\x80\"\\\n", 0, "", "", false}},
      {"smallest level", R"({"level":-9223372036854775808})", {false, "", std::numeric_limits<std::int64_t>::min(), "", "", false}},
      {"largest level", R"({"level":9223372036854775807})", {false, "", std::numeric_limits<std::int64_t>::max(), "", "", false}},
      {"whitespace around", " \r\n\t{ \"level\" : 7 }\n", {false, "", 7, "", "", false}},
      {"anything after the object", "{\"level\":1} {\"level\":2} not json \xFF", {false, "", 1, "", "", false}},
      {"unfinished after the object", R"({"ok":true}{"ok":)", {true, "", 0, "", "", false}},
  };
  for (const auto& c : cases) {
    auto me = decodeMe(c.body);
    ASSERT_TRUE(me) << c.what << ": " << me.error().text;
    EXPECT_EQ(*me, c.expected) << c.what;
  }
}

TEST(DecodeMe, RefusesWhatIsNotAStatusObject) {
  struct Case {
    std::string body;
    std::string mentions;  // besides the "json: " prefix
  };
  const Case cases[] = {
      {"", ""},
      {" \n ", ""},
      {"not json", ""},
      {"<html>502 Bad Gateway</html>", ""},
      {"[1,2]", "array"},
      {R"("text")", "string"},
      {"12", "number"},
      {"true", "boolean"},
      {"null", "null"},
      {R"({"ok":true)", ""},
      {R"({"ok":true,})", ""},
      {R"({"level":"12"})", "level"},
      {R"({"level":12.0})", "level"},
      {R"({"level":1e3})", "level"},
      {R"({"level":true})", "level"},
      {R"({"level":9223372036854775808})", "level"},
      {R"({"level":-9223372036854775809})", "level"},
      {R"({"level":99999999999999999999})", "level"},
      {R"({"LeVeL":[12]})", "LeVeL"},
      {R"({"ok":"true"})", "ok"},
      {R"({"ok":1})", "ok"},
      {R"({"online":"yes"})", "online"},
      {R"({"char":12})", "char"},
      {R"({"char":{"name":"Ari"}})", "char"},
      {R"({"map_name_ko":["Harbor"]})", "map_name_ko"},
      {R"({"map_name_ja":false})", "map_name_ja"},
      {"{\"char\":\"\xFF\"}", ""},
      {"{\"unknown\":\"\xC3\x28\"}", ""},
      {"{\"char\":\"\xED\xA0\x80\"}", ""},
  };
  for (const auto& c : cases) {
    auto me = decodeMe(c.body);
    ASSERT_FALSE(me) << c.body;
    const auto& text = me.error().text;
    EXPECT_TRUE(text.starts_with("json: ")) << c.body << " -> " << text;
    EXPECT_EQ(text.find("[json.exception"), std::string::npos) << "the library's tag is shown: " << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << c.body << " -> " << text;
    EXPECT_TRUE(isValidUtf8(text)) << c.body;
  }
}

// --- against the local status service -----------------------------------------------------------

class FetchMe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(local().ready()) << local().problem(); }
  static const LocalStatusService& local() { return LocalStatusService::get(); }

  // The status client's view of the local service's `listener`.
  static StatusService service(const std::string& listener = "trusted",
                               std::chrono::milliseconds limit = 10s) {
    return {local().origin(listener), local().caFile(), limit};
  }

  // The failure of fetching `token`, checked to hold the token neither raw nor encoded.
  static std::string failureOf(const StatusService& service, const std::string& token) {
    auto me = fetchMe(service, token);
    if (me) return "<no failure>";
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
  const Me padded{true, "Ari", 12, "", "", false};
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
  };
  const Case cases[] = {
      {"status-401", "api status 401"},
      {"status-500", "api status 500"},
      {"status-404", "api status 404"},
      {"status-302", "api status 302"},         // a redirect without Location
      {"status-503-endless", "api status 503"}, // its body never ends and is not read
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(service(), c.token), c.failure);
}

TEST_F(FetchMe, FailsOnAnswersItCannotUse) {
  struct Case {
    std::string token, prefix;
  };
  const Case cases[] = {
      {"empty", "json: "},
      {"level-string", "json: "},
      {"redirect-10", "https: "},  // eleven requests
      {"size-1048577", "https: "},
      {"size-1048577-unannounced", "https: "},
      {"size-5000000", "https: "},
      {"endless", "https: "},
  };
  for (const auto& c : cases) {
    auto text = failureOf(service(), c.token);
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.token << " -> " << text;
  }
}

TEST_F(FetchMe, RefusesCertificatesItCannotTrust) {
  for (std::string listener : {"untrusted", "wrong-name"}) {
    auto text = failureOf(service(listener), "a+b&c=d#e%f");
    EXPECT_TRUE(text.starts_with("https: ")) << listener << " -> " << text;
  }
}

TEST_F(FetchMe, KeepsTheTokenOutOfFailures) {
  const std::string token = "echo:a+b&c=d#e%f";
  auto text = failureOf(service(), token);
  EXPECT_TRUE(text.starts_with("json: ")) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;
}

TEST_F(FetchMe, StopsAtTheTimeLimit) {
  EXPECT_EQ(StatusService{}.timeLimit, 15s);
  // Longer than the trickle's one second between bytes, so that no single wait runs out first.
  const auto limit = 1500ms;
  for (std::string token : {"silent", "trickle-head", "trickle-body"}) {
    auto started = std::chrono::steady_clock::now();
    auto text = failureOf(service("trusted", limit), token);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(text.starts_with("https: ")) << token << " -> " << text;
    EXPECT_GE(took, limit - 100ms) << token;
    EXPECT_LT(took, 5s) << token;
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

// --- the transport's own rules --------------------------------------------------------------------

class HttpsGet : public FetchMe {
 protected:
  static platform::HttpsRequest requestFor(const std::string& token) {
    platform::HttpsRequest request;
    request.url = local().origin() + "/api/me?token=" + token;
    request.caFile = local().caFile();
    request.timeLimit = 10s;
    return request;
  }
};

TEST_F(HttpsGet, LeavesBodiesOfOtherStatusesUnread) {
  struct Case {
    std::string token;
    long status;
  };
  for (const auto& c : {Case{"status-404", 404}, Case{"status-503-endless", 503}}) {
    auto response = platform::httpsGet(requestFor(c.token));
    ASSERT_TRUE(response) << c.token << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, "") << c.token;
  }
}

TEST_F(HttpsGet, CountsRequestsNotRedirects) {
  auto request = requestFor("redirect-2");
  request.maxRequests = 3;
  auto response = platform::httpsGet(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, R"({"ok":true,"char":"Ari","level":12,"map_name_ko":"Harbor"})");

  request = requestFor("redirect-3");
  request.maxRequests = 3;
  EXPECT_FALSE(platform::httpsGet(request));
}

// Plain http is refused whether it is asked for or redirected to, before any connection is made:
// the service's plain-http listener counts the connections it accepts.
TEST_F(HttpsGet, RefusesPlainHttpEvenWhenRedirectedThere) {
  auto plainConnections = [] {
    auto request = requestFor("");
    request.url = local().origin() + "/plain-http-connections";
    auto response = platform::httpsGet(request);
    EXPECT_TRUE(response) << response.error().text;
    return response ? std::stoi(response->body) : -1;
  };
  const std::string plainPort = local().origin("plain-http").substr(std::string("https://localhost:").size());

  // The listener sees this client's connections: an https request to it connects, then fails.
  int before = plainConnections();
  auto request = requestFor("");
  request.url = "https://localhost:" + plainPort + "/api/me?token=any";
  EXPECT_FALSE(platform::httpsGet(request));
  int seen = plainConnections();
  ASSERT_EQ(seen, before + 1);

  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"asked for", "http://localhost:" + plainPort + "/api/me?token=any"},
      {"a 302 to it", requestFor("redirect-http").url},
  };
  for (const auto& c : cases) {
    request.url = c.url;
    auto response = platform::httpsGet(request);
    ASSERT_FALSE(response) << c.what << ": status " << response->status << ", " << response->body;
    EXPECT_TRUE(response.error().text.starts_with("https: ")) << c.what << ": " << response.error().text;
  }
  EXPECT_EQ(plainConnections(), seen) << "a plain http request reached the listener";
}

}  // namespace
}  // namespace presence
