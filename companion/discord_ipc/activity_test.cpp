// Tests for the SET_ACTIVITY command: its exact payload, its optional keys and its nonces.
#include "discord_ipc/ipc.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "discord_ipc/frames.h"

#include "support/fake_stream.h"
#include "support/little_endian.h"

namespace presence {
namespace {

TEST(ActivityPayload, MatchesTheDocumentedExampleByteForByte) {
  EXPECT_EQ(activityPayload("Ari Lv.12", "Harbor", 1700000000, 4242, 1700000000123456789).value_or(""),
            R"({"args":{"activity":{"details":"Ari Lv.12","state":"Harbor","timestamps":{"start":1700000000}},)"
            R"("pid":4242},"cmd":"SET_ACTIVITY","nonce":"1700000000123456789"})");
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

TEST(ActivityPayload, SendsTheTextsFittedForDiscord) {
  auto payload = activityPayload("A", std::string(129, 's'), 0, 1, 2);
  ASSERT_TRUE(payload) << payload.error().text;
  EXPECT_EQ(nlohmann::json::parse(*payload)["args"]["activity"],
            (nlohmann::json{{"details", "A\u200B"}, {"state", std::string(127, 's') + "\u2026"}}));
}

TEST(SetActivity, SendsOneCommandFrameWithTheGivenProcessAndClockAndHangulCountedInBytes) {
  auto wire = std::make_shared<testing::StreamLog>();
  auto connection = testing::fakeConnection(wire);
  // Nothing reads this connection, so the command ends unanswered; what was written is the point.
  (void)setActivity(*connection, "아리 Lv.3", "항구", 5, 4242, 1700000000123456789);
  auto frames = wire->snapshot();
  ASSERT_EQ(frames.size(), 1u) << "header and payload go out in one write";
  const std::string& frame = frames[0];
  const std::string payload = testing::payloadOf(frame);
  EXPECT_EQ(testing::readLittleEndian32(frame, 0), 1u);
  EXPECT_EQ(testing::readLittleEndian32(frame, 4), payload.size());
  auto json = nlohmann::json::parse(payload);
  EXPECT_EQ(json["args"]["pid"], 4242);
  EXPECT_EQ(json["nonce"], "1700000000123456789");
  EXPECT_EQ(json["args"]["activity"]["details"], "아리 Lv.3");
  // The length counts bytes: each Hangul syllable is three of them.
  EXPECT_NE(payload.find("\"details\":\"\xEC\x95\x84\xEB\xA6\xAC Lv.3\""), std::string::npos);
}

TEST(SetActivity, CommandsSentInTheSameInstantCarryDifferentNonces) {
  auto wire = std::make_shared<testing::StreamLog>();
  auto connection = testing::fakeConnection(wire);
  for (int i = 0; i < 200; ++i)
    (void)setActivity(*connection, "d", "s", 1, 4242, 1700000000000000000);
  std::set<std::string> nonces;
  for (const auto& frame : wire->snapshot()) {
    auto nonce = nlohmann::json::parse(testing::payloadOf(frame))["nonce"].get<std::string>();
    ASSERT_FALSE(nonce.empty());
    ASSERT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 200u);
}

TEST(Nonce, FollowsTheClockAndNeverRepeatsOnAConnection) {
  auto connection = testing::fakeConnection(std::make_shared<testing::StreamLog>());
  const std::pair<std::int64_t, std::int64_t> readings[] = {
      // clock reading, nonce
      {1700000000123456789, 1700000000123456789},
      {1700000000123456789, 1700000000123456790},  // same reading: one more
      {1700000000123456789, 1700000000123456791},
      {1700000000000000000, 1700000000123456792},  // the clock stepped back
      {1700000001000000000, 1700000001000000000},  // past the last nonce: the reading again
  };
  for (auto [reading, nonce] : readings) EXPECT_EQ(connection->nextNonce(reading), nonce) << reading;
}

TEST(Send, InvalidUtf8IsReplacedRatherThanRefused) {
  auto wire = std::make_shared<testing::StreamLog>();
  auto connection = testing::fakeConnection(wire);
  (void)setActivity(*connection, "a\xff" "b", "\xc3" "z", 0, 1, 1);
  auto payload = testing::payloadOf(wire->snapshot().at(0));
  EXPECT_NE(payload.find("\"details\":\"a\xEF\xBF\xBD" "b\",\"state\":\"\xEF\xBF\xBD" "z\""), std::string::npos)
      << payload;
}

}  // namespace
}  // namespace presence
