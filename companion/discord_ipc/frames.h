// The frames exchanged with the Discord client: encoding what is sent, decoding what it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace presence {

/// The opcodes the program sends: the handshake first, then commands.
inline constexpr std::uint32_t kHandshakeOp = 0;
inline constexpr std::uint32_t kCommandOp = 1;
/// The opcodes Discord sends besides replies and events (which come as kCommandOp): the reason it
/// ends the connection, and a ping that is answered with a pong carrying the same payload.
inline constexpr std::uint32_t kCloseOp = 2;
inline constexpr std::uint32_t kPingOp = 3;
inline constexpr std::uint32_t kPongOp = 4;

/// The longest frame payload read from Discord that is kept; its replies are far shorter.
inline constexpr std::uint32_t kLongestIncomingFrame = 64 * 1024;

/// One frame read from Discord.
struct Frame {
  std::uint32_t op = 0;
  std::string payload;
};

/// Cuts the bytes read from Discord into frames, whatever the pieces they arrive in. A frame whose
/// payload is longer than kLongestIncomingFrame is passed over as its bytes arrive, never held.
class FrameDecoder {
 public:
  /// Takes the next bytes of the stream; returns the frames they complete, in order.
  std::vector<Frame> take(std::string_view bytes);

  /// How many bytes are held for a frame not yet complete.
  std::size_t held() const { return header_.size() + payload_.size(); }

 private:
  std::string header_;           // the header being read, up to 8 bytes
  std::string payload_;          // the payload being read, unless it is passed over
  std::uint32_t op_ = 0;
  std::uint32_t left_ = 0;       // payload bytes still to come
  bool inPayload_ = false;
  bool passingOver_ = false;
};

/// Discord's reply to a command. A default-made reply is a refusal.
struct CommandReply {
  std::string nonce;      // the nonce of the command it answers
  bool refused = true;    // an ERROR event: the command was not carried out
  std::int64_t code = 0;  // for a refusal, Discord's code and message
  std::string message;
};

/// The reply in a command frame's payload. Nothing when the payload is not a JSON object with a
/// string "nonce" (events such as READY carry none).
std::optional<CommandReply> decodeReply(std::string_view payload);

/// Whether a command frame's payload is Discord's READY event, its answer to the handshake.
bool isReadyEvent(std::string_view payload);

/// Why Discord ended the connection, from a CLOSE frame's payload: its code and message, as
/// "4000 Invalid Client ID". Nothing when the payload is not a JSON object holding either.
std::optional<std::string> decodeCloseReason(std::string_view payload);

/// The code of a CLOSE frame's payload (4000 for an application ID Discord does not know);
/// nothing when it holds no integer "code".
std::optional<std::int64_t> decodeCloseCode(std::string_view payload);

/// The bytes of one frame: little-endian opcode and payload length, then the payload.
std::string encodeFrame(std::uint32_t op, std::string_view payload);

/// The longest text Discord shows in an activity's details or state, in UTF-16 code units.
inline constexpr std::size_t kLongestActivityText = 128;

/// `text` as Discord accepts it in an activity's details or state, which must be 2 to 128 UTF-16
/// code units long: one unit is padded with a zero-width space (U+200B); more than 128 are cut to
/// at most 127 and "…" is added. The cut falls between characters as they are seen: never inside
/// a code point, nor between a character and what joins it (combining marks, Hangul vowel and final
/// jamo, kana voicing marks, variation selectors, emoji modifiers and tags, a zero-width joiner and
/// the character after it, the two halves of a flag). Only a first such cluster longer than the
/// limit by itself is cut between its code points. Invalid UTF-8 is repaired first (U+FFFD), as the
/// JSON writer would; an empty text stays empty.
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

/// The SET_ACTIVITY payload that clears the activity of process `pid`: args hold the pid alone.
/// Fails like handshakePayload.
Result<std::string> clearActivityPayload(std::int64_t pid, std::int64_t nonce);

/// The nonce that follows `last` for a command built at clock reading `nowNanos`: the reading,
/// or one more than `last` when the clock has not moved past it (a coarse clock gives the same
/// reading to commands built in quick succession, and a clock may step back).
std::int64_t followingNonce(std::int64_t last, std::int64_t nowNanos);

}  // namespace presence
