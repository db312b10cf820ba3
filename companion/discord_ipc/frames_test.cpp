// Tests for the frames of the Discord protocol: frames cut from a stream, replies, and the
// SET_ACTIVITY payload with its texts fitted for Discord.
#include "discord_ipc/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_discord.h"

namespace presence {
namespace {

std::string frame(std::uint32_t op, std::string_view payload) { return encodeFrame(op, payload); }

TEST(FrameDecoder, CutsFramesFromPiecesOfAnySizeAndPassesOverOversizedOnes) {
  const std::string ready = testing::readyFrame();
  const std::string readyPayload = testing::payloadOf(ready);
  const std::string ping = frame(3, "ping 7");
  const std::string empty = frame(4, "");
  const std::string largest = frame(1, std::string(kLongestIncomingFrame, 'k'));
  const std::string tooLong = frame(1, std::string(kLongestIncomingFrame + 1, 'o'));
  const std::string huge = frame(1, std::string(1 << 20, 'h'));
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<Frame> frames;
  } cases[] = {
      {"one frame in one piece", {ready}, {{1, readyPayload}}},
      {"one byte at a time", testing::pieces(ready + ping, 1), {{1, readyPayload}, {3, "ping 7"}}},
      {"header split after 5 bytes, frames run together", testing::pieces(ping + empty + ping, 5),
       {{3, "ping 7"}, {4, ""}, {3, "ping 7"}}},
      {"an empty payload", {empty}, {{4, ""}}},
      {"the longest kept frame", testing::pieces(largest, 4096), {{1, std::string(kLongestIncomingFrame, 'k')}}},
      {"one byte longer is passed over, the next frame read", testing::pieces(tooLong + ping, 4096),
       {{3, "ping 7"}}},
      {"a 1 MiB frame in one piece before the next", {huge + ping}, {{3, "ping 7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDecoder decoder;
    std::vector<Frame> got;
    for (const auto& piece : c.pieces)
      for (auto& f : decoder.take(piece)) got.push_back(std::move(f));
    ASSERT_EQ(got.size(), c.frames.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].op, c.frames[i].op) << "frame " << i;
      EXPECT_EQ(got[i].payload, c.frames[i].payload) << "frame " << i;
    }
    EXPECT_EQ(decoder.held(), 0u) << "bytes left over";
  }
}

TEST(FrameDecoder, NeverHoldsAnOversizedFrame) {
  FrameDecoder decoder;
  std::size_t most = 0;
  for (const auto& piece : testing::pieces(frame(1, std::string(1 << 20, 'h')) + frame(3, "p"), 4096)) {
    for (const auto& f : decoder.take(piece)) EXPECT_EQ(f.payload, "p");
    most = std::max(most, decoder.held());
  }
  EXPECT_LE(most, 8u) << "only a header's bytes are held while the payload passes";
}

TEST(DecodeReply, TakesTheNonceAndARefusalsCodeAndMessage) {
  const std::string refusal =
      R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"child \"activity\" fails"},)"
      R"("evt":"ERROR","nonce":"1700000000123456789"})";
  const struct {
    const char* what;
    std::string payload;
    std::optional<CommandReply> reply;
  } cases[] = {
      {"success", R"({"cmd":"SET_ACTIVITY","data":{"details":"Ari"},"evt":null,"nonce":"42"})",
       CommandReply{"42", false, 0, ""}},
      {"refusal", refusal,
       CommandReply{"1700000000123456789", true, 4000, "child \"activity\" fails"}},
      {"refusal without data", R"({"evt":"ERROR","nonce":"9"})", CommandReply{"9", true, 0, ""}},
      {"READY has a null nonce", testing::payloadOf(testing::readyFrame()), std::nullopt},
      {"a numeric nonce is not ours", R"({"evt":null,"nonce":42})", std::nullopt},
      {"not JSON", "{\"nonce\":\"4", std::nullopt},
      {"not an object", R"(["nonce"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = decodeReply(c.payload);
    ASSERT_EQ(reply.has_value(), c.reply.has_value());
    if (!reply) continue;
    EXPECT_EQ(reply->nonce, c.reply->nonce);
    EXPECT_EQ(reply->refused, c.reply->refused);
    EXPECT_EQ(reply->code, c.reply->code);
    EXPECT_EQ(reply->message, c.reply->message);
  }
}

TEST(ActivityPayload, MatchesTheDocumentedExampleByteForByte) {
  EXPECT_EQ(activityPayload("Ari Lv.12", "Harbor", 1700000000, 4242, 1700000000123456789).value_or(""),
            R"({"args":{"activity":{"details":"Ari Lv.12","state":"Harbor","timestamps":{"start":1700000000}},)"
            R"("pid":4242},"cmd":"SET_ACTIVITY","nonce":"1700000000123456789"})");
}

TEST(ClearActivityPayload, HoldsTheProcessIdAloneInItsArgs) {
  EXPECT_EQ(clearActivityPayload(4242, 1700000000123456789).value_or(""),
            R"({"args":{"pid":4242},"cmd":"SET_ACTIVITY","nonce":"1700000000123456789"})");
}

TEST(ActivityPayload, LeavesOutAnEmptyStateAndAStartThatIsNotPositive) {
  struct Case {
    std::string state;
    std::int64_t start;
    std::string activity;
  };
  const Case cases[] = {
      {"", 1700000000, R"({"details":"Ari","timestamps":{"start":1700000000}})"},
      {"Sea", 0, R"({"details":"Ari","state":"Sea"})"},
      {"Sea", -1, R"({"details":"Ari","state":"Sea"})"},
      {"", 0, R"({"details":"Ari"})"},
      {"Sea", 1, R"({"details":"Ari","state":"Sea","timestamps":{"start":1}})"},
  };
  for (const auto& c : cases) {
    auto payload = activityPayload("Ari", c.state, c.start, 1, 2);
    ASSERT_TRUE(payload) << payload.error().text;
    EXPECT_EQ(nlohmann::json::parse(*payload)["args"]["activity"].dump(), c.activity) << "state '" << c.state << "' start " << c.start;
  }
}

TEST(ActivityPayload, SendsTheTextsFittedForDiscord) {
  auto payload = activityPayload("A", std::string(129, 's'), 0, 1, 2);
  ASSERT_TRUE(payload) << payload.error().text;
  EXPECT_EQ(nlohmann::json::parse(*payload)["args"]["activity"],
            (nlohmann::json{{"details", "A\u200B"}, {"state", std::string(127, 's') + "\u2026"}}));
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Discord refuses a details or state line shorter than 2 or longer than 128 UTF-16 code units.
TEST(FitActivityText, PadsOneUnitAndCutsPastTheLimitBetweenCharacters) {
  const std::string zwsp = "\u200B";
  const std::string ellipsis = "\u2026";
  const std::string emoji = "\U0001F600";  // 4 bytes in UTF-8, a surrogate pair in UTF-16
  const struct {
    const char* what;
    std::string text;
    std::string fitted;
  } cases[] = {
      {"empty stays empty", "", ""},
      {"one letter", "A", "A" + zwsp},
      {"two letters", "Ab", "Ab"},
      {"one Hangul syllable is one unit", "섬", "섬" + zwsp},
      {"one emoji is two units", emoji, emoji},
      {"an invalid byte is repaired and counts one", "\xff", "\uFFFD" + zwsp},
      {"128 units", std::string(128, 'x'), std::string(128, 'x')},
      {"129 units", std::string(129, 'x'), std::string(127, 'x') + ellipsis},
      {"127 emoji units fit, the rest is cut", repeated(emoji, 64) + "x",
       repeated(emoji, 63) + ellipsis},
      {"an emoji across the cut goes whole", std::string(126, 'x') + emoji + "y",
       std::string(126, 'x') + ellipsis},
      {"an emoji just before the cut stays", std::string(125, 'x') + emoji + "yz",
       std::string(125, 'x') + emoji + ellipsis},
      {"a 200-syllable map name", repeated("섬", 200), repeated("섬", 127) + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(fitActivityText(c.text), c.fitted) << c.what;
}

// The cut never parts a character from what joins it: the whole visible character goes instead.
TEST(FitActivityText, CutsBetweenVisibleCharactersNotInsideOne) {
  const std::string ellipsis = "\u2026";
  const std::string x125(125, 'x');
  const std::string x126(126, 'x');
  const struct {
    const char* what;
    std::string text;  // each longer than 128 units, so each is cut
    std::string fitted;
  } cases[] = {
      {"a letter and its accent that fit stay together",
       x125 + "e\u0301" + "tail", x125 + "e\u0301" + ellipsis},
      {"a letter whose accent would be the 128th unit goes with it",
       x126 + "e\u0301\u0301" + "tail", x126 + ellipsis},
      {"a kana voicing mark", x126 + "\u304B\u3099" + "tail", x126 + ellipsis},
      {"Hangul in jamo: initial, vowel and final are one syllable",
       x125 + "\u1112\u1161\u11AB" + "tail", x125 + ellipsis},
      {"a variation selector", x126 + "\u2764\uFE0F" + "tail", x126 + ellipsis},
      {"a skin-tone modifier", x125 + "\U0001F44B\U0001F3FD" + "tail", x125 + ellipsis},
      {"a family joined by zero-width joiners",
       x125 + "\U0001F468\u200D\U0001F469\u200D\U0001F467" + "tail", x125 + ellipsis},
      {"the character after a zero-width joiner", x125 + "a\u200D" + "b" + "tail",
       x125 + ellipsis},
      {"a flag is two regional indicators", x125 + "\U0001F1F0\U0001F1F7" + "tail",
       x125 + ellipsis},
      {"flags side by side are cut between flags",
       std::string(123, 'x') + "\U0001F1F0\U0001F1F7\U0001F1EF\U0001F1F5" + "tail",
       std::string(123, 'x') + "\U0001F1F0\U0001F1F7" + ellipsis},
      {"one letter with more marks than the limit is cut between code points",
       std::string("a") + repeated("\u0301", 200), std::string("a") + repeated("\u0301", 126) + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(fitActivityText(c.text), c.fitted) << c.what;
}

}  // namespace
}  // namespace presence
