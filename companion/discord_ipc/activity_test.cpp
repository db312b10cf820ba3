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
      {"", 1700000000, R"({"details":"d","timestamps":{"start":1700000000}})"},
      {"s", 0, R"({"details":"d","state":"s"})"},
      {"s", -1, R"({"details":"d","state":"s"})"},
      {"", 0, R"({"details":"d"})"},
      {"s", 1, R"({"details":"d","state":"s","timestamps":{"start":1}})"},
  };
  for (const auto& c : cases) {
    auto payload = activityPayload("d", c.state, c.start, 1, 2);
    ASSERT_TRUE(payload) << payload.error().text;
    EXPECT_EQ(nlohmann::json::parse(*payload)["args"]["activity"].dump(), c.activity) << "state '" << c.state << "' start " << c.start;
  }
}

TEST(SetActivity, SendsOneCommandFrameWithTheGivenProcessAndClockAndHangulCountedInBytes) {
  auto wire = std::make_shared<testing::StreamLog>();
  auto connection = testing::fakeConnection(wire);
  ASSERT_TRUE(setActivity(*connection, "아리 Lv.3", "항구", 5, 4242, 1700000000123456789));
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
    ASSERT_TRUE(setActivity(*connection, "d", "s", 1, 4242, 1700000000000000000));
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
  ASSERT_TRUE(setActivity(*connection, "a\xff" "b", "\xc3", 0, 1, 1));
  auto payload = testing::payloadOf(wire->snapshot().at(0));
  EXPECT_NE(payload.find("\"details\":\"a\xEF\xBF\xBD" "b\",\"state\":\"\xEF\xBF\xBD\""), std::string::npos)
      << payload;
}

}  // namespace
}  // namespace presence
