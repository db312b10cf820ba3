// The game status service client: one HTTPS request for the character's status.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.h"
#include "platform/https.h"
#include "status_client/me.h"

namespace presence {

/// Where the status service is and how long one request may take.
struct StatusService {
  std::string origin;   // https://host[:port], no trailing slash
  std::string caFile;   // extra trusted authorities (local test services only); empty: system store
  std::chrono::milliseconds timeLimit = platform::kRequestLimit;
};

/// Asks `service` for the status of the character behind `token`. Fails with the transport's or the
/// decoder's text, or "api status N" for any status but 200 ("api status 407 (proxy authentication
/// required)" for 407), with the code `denied` for 401 and 403 (the access code refused). No
/// failure text contains the token.
Result<Me> fetchMe(const StatusService& service, const std::string& token);

/// Asks one status service, as fetchMe does, through one HTTPS client for all its requests (on
/// Windows one WinHTTP session, whose proxy lookup then happens once). Not for use from two threads
/// at once.
class StatusClient {
 public:
  explicit StatusClient(StatusService service) : service_(std::move(service)) {}

  Result<Me> fetchMe(const std::string& token);

 private:
  StatusService service_;
  platform::HttpsClient https_;
};

/// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex.
std::string percentEncode(std::string_view text);

}  // namespace presence
