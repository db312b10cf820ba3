// Asks the game status service for the character's status, keeping the token out of failure texts.
#include "status_client/status_client.h"

#include <string>
#include <utility>

#include "platform/https.h"

namespace presence {
namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (vexlan-presence)";

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// "api status N"; a proxy's demand for credentials says so, since the player, not the service, can
// do something about it.
std::string statusText(long status) {
  std::string text = "api status " + std::to_string(status);
  if (status == 407) text += " (proxy authentication required)";
  return text;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

Result<Me> fetchThrough(platform::HttpsClient& https, const StatusService& service, const std::string& token) {
  std::string encoded = percentEncode(token);
  platform::HttpsRequest request;
  request.url = service.origin + "/api/me?token=" + encoded;
  request.userAgent = kUserAgent;
  request.timeLimit = service.timeLimit;
  request.caFile = service.caFile;

  auto masked = [&](Failure failure) {
    replaceAll(failure.text, encoded, "***");
    replaceAll(failure.text, token, "***");
    return std::unexpected(std::move(failure));
  };

  auto response = https.get(request);
  if (!response) return masked(std::move(response.error()));
  if (response->status == 401 || response->status == 403)
    return fail(Failure::Code::denied, statusText(response->status));
  if (response->status != 200) return fail(statusText(response->status));
  auto me = decodeMe(response->body);
  if (!me) return masked(std::move(me.error()));
  return me;
}

}  // namespace

Result<Me> fetchMe(const StatusService& service, const std::string& token) {
  platform::HttpsClient https;
  return fetchThrough(https, service, token);
}

Result<Me> StatusClient::fetchMe(const std::string& token) { return fetchThrough(https_, service_, token); }

}  // namespace presence
