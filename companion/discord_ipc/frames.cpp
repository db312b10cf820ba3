// The frames exchanged with the Discord client: encoding what is sent, decoding what it sends.
#include "discord_ipc/frames.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace presence {

namespace {

void putLittleEndian32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t readLittleEndian32(std::string_view bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// `payload` as a JSON object, or a discarded value when it is not one.
nlohmann::json parseObject(std::string_view payload) {
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : nlohmann::json(nlohmann::json::value_t::discarded);
}

Result<std::string> compact(const nlohmann::json& value) {
  try {
    // Invalid UTF-8 from outside becomes U+FFFD rather than a failure to show anything.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

}  // namespace

namespace {

// Whether `cp` joins the character before it into one visible character: combining marks (the
// combining blocks and those of Hebrew, Arabic and Thai), Hangul vowel and final jamo, the CJK tone
// and kana voicing marks, the zero-width (non-)joiner itself, variation selectors, emoji skin-tone
// modifiers and the tag characters of subdivision flags.
bool joinsPrevious(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
      {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
      {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
      {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200D}, {0x20D0, 0x20FF},
      {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD7B0, 0xD7FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
      {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

bool isRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

}  // namespace

std::string fitActivityText(std::string_view text) {
  std::string valid = toValidUtf8(text);
  std::size_t units = 0;
  std::size_t keptCluster = 0;    // bytes of the whole clusters that fit in front of the ellipsis
  std::size_t keptCodePoint = 0;  // the same in whole code points, for a first cluster too long
  bool afterJoiner = false;       // the code point before was a zero-width joiner
  bool halfFlag = false;          // the code point before began a pair of regional indicators
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto [cp, len] = decodeUtf8At(valid, pos);
    const bool joins = pos > 0 && (joinsPrevious(cp) || afterJoiner ||
                                   (isRegionalIndicator(cp) && halfFlag));
    if (units < kLongestActivityText) {
      keptCodePoint = pos;
      if (!joins) keptCluster = pos;
    }
    units += cp >= 0x10000 ? 2 : 1;  // a surrogate pair in UTF-16
    afterJoiner = cp == 0x200D;
    halfFlag = isRegionalIndicator(cp) && !(joins && halfFlag);
    pos += len;
  }
  if (units == 1) return valid + "\u200B";
  if (units > kLongestActivityText)
    return valid.substr(0, keptCluster > 0 ? keptCluster : keptCodePoint) + "\u2026";
  return valid;
}

std::string encodeFrame(std::uint32_t op, std::string_view payload) {
  std::string frame;
  frame.reserve(8 + payload.size());
  putLittleEndian32(frame, op);
  putLittleEndian32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

Result<std::string> handshakePayload(std::string_view clientID) {
  return compact({{"client_id", clientID}, {"v", 1}});
}

Result<std::string> activityPayload(std::string_view details, std::string_view state,
                                    std::int64_t start, std::int64_t pid, std::int64_t nonce) {
  nlohmann::json activity = {{"details", fitActivityText(details)}};
  if (!state.empty()) activity["state"] = fitActivityText(state);
  if (start > 0) activity["timestamps"] = {{"start", start}};
  return compact({
      {"cmd", "SET_ACTIVITY"},
      {"nonce", std::to_string(nonce)},
      {"args", {{"pid", pid}, {"activity", std::move(activity)}}},
  });
}

Result<std::string> clearActivityPayload(std::int64_t pid, std::int64_t nonce) {
  return compact({
      {"cmd", "SET_ACTIVITY"},
      {"nonce", std::to_string(nonce)},
      {"args", {{"pid", pid}}},
  });
}

std::vector<Frame> FrameDecoder::take(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    if (!inPayload_) {
      const std::size_t n = std::min(bytes.size(), 8 - header_.size());
      header_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (header_.size() < 8) break;
      op_ = readLittleEndian32(header_);
      left_ = readLittleEndian32(std::string_view(header_).substr(4));
      header_.clear();
      inPayload_ = true;
      passingOver_ = left_ > kLongestIncomingFrame;
      if (!passingOver_) payload_.reserve(left_);
    }
    const std::size_t n = std::min<std::size_t>(bytes.size(), left_);
    if (!passingOver_) payload_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    left_ -= static_cast<std::uint32_t>(n);
    if (left_ > 0) break;
    inPayload_ = false;
    if (!passingOver_) frames.push_back({op_, std::exchange(payload_, {})});
  }
  return frames;
}

std::optional<CommandReply> decodeReply(std::string_view payload) {
  const nlohmann::json reply = parseObject(payload);
  if (reply.is_discarded()) return std::nullopt;
  const auto nonce = reply.find("nonce");
  if (nonce == reply.end() || !nonce->is_string()) return std::nullopt;
  CommandReply decoded;
  decoded.nonce = nonce->get<std::string>();
  const auto evt = reply.find("evt");
  decoded.refused = evt != reply.end() && *evt == "ERROR";
  const auto data = reply.find("data");
  if (decoded.refused && data != reply.end() && data->is_object()) {
    if (const auto code = data->find("code"); code != data->end() && code->is_number_integer())
      decoded.code = code->get<std::int64_t>();
    if (const auto message = data->find("message"); message != data->end() && message->is_string())
      decoded.message = message->get<std::string>();
  }
  return decoded;
}

bool isReadyEvent(std::string_view payload) {
  const nlohmann::json event = parseObject(payload);
  if (event.is_discarded()) return false;
  const auto evt = event.find("evt");
  return evt != event.end() && *evt == "READY";
}

std::optional<std::string> decodeCloseReason(std::string_view payload) {
  const nlohmann::json close = parseObject(payload);
  if (close.is_discarded()) return std::nullopt;
  std::string reason;
  if (const auto code = close.find("code"); code != close.end() && code->is_number_integer())
    reason = std::to_string(code->get<std::int64_t>());
  if (const auto message = close.find("message"); message != close.end() && message->is_string()) {
    if (!reason.empty()) reason += ' ';
    reason += message->get_ref<const std::string&>();
  }
  if (reason.empty()) return std::nullopt;
  return reason;
}

std::optional<std::int64_t> decodeCloseCode(std::string_view payload) {
  const nlohmann::json close = parseObject(payload);
  if (close.is_discarded()) return std::nullopt;
  const auto code = close.find("code");
  if (code == close.end() || !code->is_number_integer()) return std::nullopt;
  return code->get<std::int64_t>();
}

std::int64_t followingNonce(std::int64_t last, std::int64_t nowNanos) {
  return nowNanos > last ? nowNanos : last + 1;
}

}  // namespace presence
