// The bytes sent to the Discord client: frames and their JSON payloads, built from values alone.
#include "discord_ipc/frames.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace presence {

namespace {

void putLittleEndian32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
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

std::int64_t followingNonce(std::int64_t last, std::int64_t nowNanos) {
  return nowNanos > last ? nowNanos : last + 1;
}

}  // namespace presence
