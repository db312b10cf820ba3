// The bytes sent to the Discord client: frames and their JSON payloads, built from values alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace presence {

/// The opcodes the program sends: the handshake first, then commands.
inline constexpr std::uint32_t kHandshakeOp = 0;
inline constexpr std::uint32_t kCommandOp = 1;

/// The bytes of one frame: little-endian opcode and payload length, then the payload.
std::string encodeFrame(std::uint32_t op, std::string_view payload);

/// The longest text Discord shows in an activity's details or state, in UTF-16 code units.
inline constexpr std::size_t kLongestActivityText = 128;

/// `text` as Discord accepts it in an activity's details or state, which must be 2 to 128 UTF-16
/// code units long: one unit is padded with a zero-width space (U+200B); more than 128 are cut after
/// whole characters to at most 127 and "…" is added. Invalid UTF-8 is repaired first (U+FFFD), as
/// the JSON writer would; an empty text stays empty.
std::string fitActivityText(std::string_view text);

/// The handshake payload naming the application: {"client_id":"…","v":1}. Payloads are compact
/// JSON with keys in ascending order; invalid UTF-8 in a text becomes U+FFFD. Fails with "json: "
/// and the writer's reason when the JSON cannot be written.
Result<std::string> handshakePayload(std::string_view clientID);

/// The SET_ACTIVITY payload for the given texts, start time, process id and nonce. "state" is left
/// out when empty, "timestamps" when `start` is not positive; the texts go through fitActivityText.
/// Fails like handshakePayload.
Result<std::string> activityPayload(std::string_view details, std::string_view state,
                                    std::int64_t start, std::int64_t pid, std::int64_t nonce);

/// The nonce that follows `last` for a command built at clock reading `nowNanos`: the reading,
/// or one more than `last` when the clock has not moved past it (a coarse clock gives the same
/// reading to commands built in quick succession, and a clock may step back).
std::int64_t followingNonce(std::int64_t last, std::int64_t nowNanos);

}  // namespace presence
