// The character's status record and the decoding of the status service's JSON answer into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace presence {

/// The character's status from one answer of the service. Lives for one cycle of the update loop.
struct Me {
  bool OK = false;
  std::string Char;
  std::int64_t Level = 0;
  std::string MapNameKO;
  std::string MapNameJA;
  bool Online = false;

  bool operator==(const Me&) const = default;
};

/// Decodes the first JSON value of `body` into a zeroed Me: keys match fields whatever their letter
/// case, unknown keys are ignored, absent keys keep zero values, anything after the value is not
/// examined. Fails on an empty body, text that is not JSON, or a value of the wrong type.
Result<Me> decodeMe(std::string_view body);

}  // namespace presence
