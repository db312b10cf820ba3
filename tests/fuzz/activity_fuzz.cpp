// Fuzz target: arbitrary details and state texts (invalid UTF-8 included) and start times through
// activityPayload and encodeFrame; and the client ID through handshakePayload. Only the pure frame
// and payload code is linked: no stream, no clock, no system call.
//
// Input layout (InputReader, as libFuzzer's FuzzedDataProvider reads it): the last 8 bytes are the start time (the very last byte is the
// most significant one, and 0x80 there means 0 and up); the rest is the details text up to a
// backslash followed by any other byte ("\\\\" stands for one backslash), then the state text.
// The details text is also used as the client ID of a handshake.
//
// Properties of each frame built:
//  - the header holds the opcode and the payload's length in bytes;
//  - the payload is valid UTF-8 JSON, compact (parsing and writing it again gives the same bytes),
//    with the keys of every object in ascending order;
//  - SET_ACTIVITY: cmd, the nonce given in decimal digits, the pid given, "details" always, "state"
//    exactly when the state text is not empty, "timestamps" {"start": start} exactly when start > 0;
//    the texts 2 to 128 UTF-16 code units long: valid UTF-8 of that length unchanged, one unit
//    followed by U+200B, a longer one cut to a prefix of whole characters followed by "…"; with
//    U+FFFD in place of ill-formed bytes;
//  - handshake: {"client_id": <the text, same rules>, "v": 1} with opcode 0.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "discord_ipc/frames.h"
#include "fuzz_support.h"

namespace {

using namespace presence;
using namespace presence::fuzz;
using ordered = nlohmann::ordered_json;

constexpr std::int64_t kPid = 4242;
constexpr std::int64_t kNonce = 1700000000123456789;

std::uint32_t le32(const std::string& frame, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(frame[at + static_cast<std::size_t>(i)]);
  return v;
}

void checkKeysAscending(const ordered& value) {
  if (value.is_object()) {
    const std::string* previous = nullptr;
    for (const auto& [key, member] : value.items()) {
      FUZZ_CHECK(previous == nullptr || *previous < key, "object keys are in ascending order");
      previous = &key;
      checkKeysAscending(member);
    }
  } else if (value.is_array()) {
    for (const auto& member : value) checkKeysAscending(member);
  }
}

std::vector<std::string> keysOf(const ordered& object) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : object.items()) keys.push_back(key);
  return keys;
}

// The payload of `built` framed with opcode `op`, checked for the frame properties.
ordered framed(const Result<std::string>& built, std::uint32_t op) {
  FUZZ_CHECK(built.has_value(), "every text can be written as JSON");
  const std::string frame = encodeFrame(op, *built);
  FUZZ_CHECK(frame.size() >= 8, "a frame has its 8-byte header");
  FUZZ_CHECK(le32(frame, 0) == op, "the header holds the opcode");
  const std::string payload = frame.substr(8);
  FUZZ_CHECK(payload == *built, "the payload follows the header unchanged");
  FUZZ_CHECK(le32(frame, 4) == payload.size(), "the header holds the payload's length in bytes");
  FUZZ_CHECK(isValidUtf8(payload), "the payload is valid UTF-8");
  ordered doc = ordered::parse(payload, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!doc.is_discarded(), "the payload is JSON");
  FUZZ_CHECK(doc.is_object(), "the payload is an object");
  FUZZ_CHECK(doc.dump() == payload, "the payload is compact JSON");
  checkKeysAscending(doc);
  return doc;
}

// A text that arrived in the payload as `sent` for the program's `text`.
void checkText(const ordered& sent, std::string_view text) {
  FUZZ_CHECK(sent.is_string(), "a text is sent as a string");
  const auto& got = sent.get_ref<const std::string&>();
  if (isValidUtf8(text)) {
    FUZZ_CHECK(got == text, "valid UTF-8 is sent unchanged");
  } else {
    FUZZ_CHECK(got.find(kReplacement) != std::string::npos, "ill-formed bytes become U+FFFD");
    FUZZ_CHECK(keptBytes(got) == keptBytes(text), "every well-formed sequence is kept");
  }
}

// The length of valid UTF-8 `s` in UTF-16 code units.
std::size_t utf16Units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t n = sequenceAt(s, pos);
    units += n == 4 ? 2 : 1;
    pos += n;
  }
  return units;
}

// An activity text that arrived as `sent` for the program's non-empty `text`.
void checkActivityText(const ordered& sent, std::string_view text) {
  FUZZ_CHECK(sent.is_string(), "a text is sent as a string");
  const auto& got = sent.get_ref<const std::string&>();
  const std::size_t units = utf16Units(got);
  FUZZ_CHECK(units >= 2 && units <= 128, "an activity text is 2 to 128 UTF-16 units long");
  constexpr std::string_view zwsp = "\u200B";
  constexpr std::string_view ellipsis = "\u2026";
  if (!isValidUtf8(text)) {
    FUZZ_CHECK(got.find(kReplacement) != std::string::npos || got.ends_with(ellipsis),
               "ill-formed bytes become U+FFFD unless they were cut off");
    return;
  }
  const std::size_t given = utf16Units(text);
  if (given == 1) {
    FUZZ_CHECK(got == std::string(text) + std::string(zwsp), "one unit is padded with U+200B");
  } else if (given <= 128) {
    FUZZ_CHECK(got == text, "a text of 2 to 128 units is sent unchanged");
  } else {
    FUZZ_CHECK(got.ends_with(ellipsis), "a cut text ends in an ellipsis");
    const std::string_view kept = std::string_view(got).substr(0, got.size() - ellipsis.size());
    FUZZ_CHECK(text.starts_with(kept), "a cut text keeps the beginning");
    FUZZ_CHECK(sequenceAt(text, kept.size()) != 0, "a cut falls between characters");
    FUZZ_CHECK(units >= 127, "a cut keeps all whole characters that fit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  const std::int64_t start = input.int64FromEnd();
  const std::string details = input.textUpToEscape(size);
  const std::string state = input.rest();

  // SET_ACTIVITY.
  const ordered doc = framed(activityPayload(details, state, start, kPid, kNonce), kCommandOp);
  FUZZ_CHECK((keysOf(doc) == std::vector<std::string>{"args", "cmd", "nonce"}), "the command's keys");
  FUZZ_CHECK(doc["cmd"] == "SET_ACTIVITY", "the command is SET_ACTIVITY");
  FUZZ_CHECK(doc["nonce"] == std::to_string(kNonce), "the nonce is the given one in decimal digits");
  const ordered& args = doc["args"];
  FUZZ_CHECK((keysOf(args) == std::vector<std::string>{"activity", "pid"}), "the arguments' keys");
  FUZZ_CHECK(args["pid"] == kPid, "the pid is the given one");
  const ordered& activity = args["activity"];
  std::vector<std::string> expectedKeys{"details"};
  if (!state.empty()) expectedKeys.push_back("state");
  if (start > 0) expectedKeys.push_back("timestamps");
  FUZZ_CHECK(keysOf(activity) == expectedKeys, "state and timestamps appear exactly when they should");
  if (!details.empty()) checkActivityText(activity["details"], details);
  else FUZZ_CHECK(activity["details"] == "", "empty details stay empty");
  if (!state.empty()) checkActivityText(activity["state"], state);
  if (start > 0) FUZZ_CHECK((activity["timestamps"] == ordered{{"start", start}}), "timestamps hold the start");

  // Handshake with the same bytes as the client ID.
  const ordered hello = framed(handshakePayload(details), kHandshakeOp);
  FUZZ_CHECK((keysOf(hello) == std::vector<std::string>{"client_id", "v"}), "the handshake's keys");
  checkText(hello["client_id"], details);
  FUZZ_CHECK(hello["v"] == 1, "protocol version 1");
  return 0;
}
