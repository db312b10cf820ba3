// Helpers shared by the fuzz targets: a property check that stops the run, a reader that splits an
// input into values, and UTF-8 facts computed independently of the product's and the JSON
// library's own UTF-8 code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace presence::fuzz {

/// Stops the run with a message when a property does not hold; libFuzzer keeps the input.
#define FUZZ_CHECK(condition, what)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "property violated: %s\n  (%s)\n  at %s:%d\n", what, #condition, \
                   __FILE__, __LINE__);                                                      \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

/// Splits one input into values the way libFuzzer's FuzzedDataProvider does, so that the corpora
/// keep their meaning; written out here so that the targets also build without libFuzzer's headers
/// (the corpus replay in the normal builds).
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  /// A signed 64-bit number from up to 8 bytes taken from the end, the last byte the most
  /// significant; counted up from the type's minimum.
  std::int64_t int64FromEnd() {
    std::uint64_t result = 0;
    for (int bits = 0; bits < 64 && size_ != 0; bits += 8) result = (result << 8) | data_[--size_];
    return static_cast<std::int64_t>(result + static_cast<std::uint64_t>(INT64_MIN));
  }

  /// Bytes from the front up to a backslash followed by any byte but a backslash (which ends the
  /// text and is consumed); a doubled backslash stands for one. At most `maxLength` bytes.
  std::string textUpToEscape(std::size_t maxLength) {
    std::string text;
    for (std::size_t i = 0; i < maxLength && size_ != 0; ++i) {
      char next = take();
      if (next == '\\' && size_ != 0) {
        next = take();
        if (next != '\\') break;
      }
      text += next;
    }
    return text;
  }

  /// All bytes not read yet.
  std::string rest() {
    std::string text(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return text;
  }

 private:
  char take() {
    --size_;
    return static_cast<char>(*data_++);
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

/// The length of the well-formed UTF-8 sequence at `pos` (Unicode table 3-7), or 0 when there is
/// none there.
inline std::size_t sequenceAt(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t k) -> int {
    return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = at(0);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF))
    return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xED) return in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0)
    return in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  if (in(b0, 0xF1, 0xF3))
    return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  if (b0 == 0xF4)
    return in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

inline bool isValidUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t n = sequenceAt(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// The well-formed sequences of `s` in order, without U+FFFD: what any replacement of ill-formed
/// bytes by U+FFFD (one per byte or one per maximal subpart) must keep.
inline std::string keptBytes(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t n = sequenceAt(s, pos);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (s.substr(pos, n) != kReplacement) out.append(s.substr(pos, n));
    pos += n;
  }
  return out;
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace presence::fuzz
