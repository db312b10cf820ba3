// The game status service client: one HTTPS request for the character's status.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "status_client/me.h"

namespace presence {

/// Where the status service is and how long one request may take.
struct StatusService {
  std::string origin;   // https://host[:port], no trailing slash
  std::string caFile;   // extra trusted authorities (local test services only); empty: system store
  std::chrono::milliseconds timeLimit{15000};
};

/// Asks `service` for the status of the character behind `token`. Fails with the transport's or the
/// decoder's text, or "api status N" for any status but 200 ("api status 407 (proxy authentication
/// required)" for 407). No failure text contains the token.
Result<Me> fetchMe(const StatusService& service, const std::string& token);

/// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex.
std::string percentEncode(std::string_view text);

}  // namespace presence
