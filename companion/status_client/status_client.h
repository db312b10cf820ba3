// The game status service client: one HTTPS request for the character's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace presence {

/// The character's status from one answer of the service. Lives for one cycle of the update loop.
struct Me {
  bool OK = false;
  std::string Char;
  std::int64_t Level = 0;
  std::string MapNameKO;
  std::string MapNameJA;
  bool Online = false;
};

/// Where the status service is and how long one request may take.
struct StatusService {
  std::string origin;   // https://host[:port], no trailing slash
  std::string caFile;   // extra trusted authorities (local test services only); empty: system store
  std::chrono::milliseconds timeLimit{15000};
};

/// Asks `service` for the status of the character behind `token`. Fails with the transport's or the
/// decoder's text, or "api status N" for any status but 200. No failure text contains the token.
Result<Me> fetchMe(const StatusService& service, const std::string& token);

/// Decodes the first JSON value of `body` into a zeroed Me: keys match fields whatever their letter
/// case, unknown keys are ignored, absent keys keep zero values, anything after the value is not
/// examined. Fails on an empty body, text that is not JSON, or a value of the wrong type.
Result<Me> decodeMe(std::string_view body);

/// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex.
std::string percentEncode(std::string_view text);

}  // namespace presence
