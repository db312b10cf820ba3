// The character's status record and the decoding of the status service's JSON answer into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace presence {

/// The character's status from one answer of the service.
struct Me {
  bool OK = false;
  std::string Char;
  std::int64_t Level = 0;
  std::string MapNameKO;
  std::string MapNameJA;
  bool Online = true;  // an answer that does not say counts as online

  bool operator==(const Me&) const = default;
};

/// The object that `body` begins with, read by readFlatJson over a zeroed Me; fails on any problem.
Result<Me> decodeMe(std::string_view body);

}  // namespace presence
