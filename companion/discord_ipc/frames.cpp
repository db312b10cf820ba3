// The bytes sent to the Discord client: frames and their JSON payloads, built from values alone.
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

std::string fitActivityText(std::string_view text) {
  std::string valid = toValidUtf8(text);
  std::size_t units = 0;
  std::size_t kept = 0;  // bytes of the whole characters that fit in front of the ellipsis
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto [cp, len] = decodeUtf8At(valid, pos);
    units += cp >= 0x10000 ? 2 : 1;  // a surrogate pair in UTF-16
    pos += len;
    if (units < kLongestActivityText) kept = pos;
  }
  if (units == 1) return valid + "\u200B";
  if (units > kLongestActivityText) return valid.substr(0, kept) + "\u2026";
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

std::int64_t followingNonce(std::int64_t last, std::int64_t nowNanos) {
  return nowNanos > last ? nowNanos : last + 1;
}

}  // namespace presence
