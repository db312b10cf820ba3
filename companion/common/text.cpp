// UTF-8 text helpers shared by the modules: repair of invalid sequences, case folding, trimming.
#include "common/text.h"

#include <algorithm>

namespace presence {

std::pair<char32_t, std::size_t> decodeUtf8At(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) { len = 2; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { len = 3; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { len = 4; cp = lead & 0x07; min = 0x10000; }
  else return {0, 0};
  if (pos + len > s.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decodeUtf8At(text, pos);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++pos;
      continue;
    }
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

bool isAsciiSpace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isSpace(char32_t c) {
  if (c < 0x80) return isAsciiSpace(c);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  std::string valid = toValidUtf8(text);
  std::string_view s = valid;
  // Leading: decode forwards.
  while (!s.empty()) {
    auto [cp, len] = decodeUtf8At(s, 0);
    if (!isSpace(cp)) break;
    s.remove_prefix(len);
  }
  // Trailing: find the start of the last code point (valid UTF-8, so skip continuation bytes).
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decodeUtf8At(s, start);
    if (!isSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

std::string consoleSafe(std::string_view text) {
  const bool endsLine = !text.empty() && text.back() == '\n';
  if (endsLine) text.remove_suffix(1);
  const std::string valid = toValidUtf8(text);
  std::string out;
  out.reserve(valid.size() + 1);
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto [cp, len] = decodeUtf8At(valid, pos);
    if (cp < 0x20 || cp == 0x7F) {
      // U+2400 + cp, and U+2421 for DEL: three bytes E2 90 xx.
      const char32_t picture = cp == 0x7F ? 0x2421 : 0x2400 + cp;
      out += static_cast<char>(0xE2);
      out += static_cast<char>(0x80 | ((picture >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (picture & 0x3F));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(valid, pos, len);
    }
    pos += len;
  }
  if (endsLine) out += '\n';
  return out;
}

}  // namespace presence
