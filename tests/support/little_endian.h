// Reading the little-endian numbers of Discord frame headers in tests and test tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace presence::testing {

/// The unsigned 32-bit little-endian number in the four bytes of `bytes` from `at`; the caller
/// makes sure they are there.
inline std::uint32_t readLittleEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace presence::testing
