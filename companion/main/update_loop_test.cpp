// Tests for the update loop: what each sequence of statuses and Discord events sends and prints.
#include "main/update_loop.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "discord_ipc/frames.h"
#include "support/fake_stream.h"

namespace presence {
namespace {

using testing::StreamLog;

Me status(std::string name, std::int64_t level, std::string ko = "Harbor", std::string ja = "",
          bool ok = true) {
  return Me{.OK = ok, .Char = std::move(name), .Level = level, .MapNameKO = std::move(ko),
            .MapNameJA = std::move(ja)};
}

// What happens to Discord just before a cycle.
enum class Discord {
  Same,
  Restarts,  // the current pipe breaks; a new one can be opened at once
  Quits,     // the current pipe breaks and none can be opened
  Refuses,   // the current pipe breaks and the one there refuses to open (other rights)
  Returns,   // pipes can be opened again
};

struct Step {
  Result<Me> answer;
  Discord discord = Discord::Same;
  std::string printed;                // console output of this cycle
  std::vector<std::string> activities;  // payloads sent this cycle, on any connection
  int connects = 0;                   // connection attempts this cycle
};

struct LoopCase {
  const char* name;
  std::string lang;
  std::vector<Step> steps;
};

// Fakes the service, Discord's endpoints, reader tasks and the clock around runCycle. The clock
// moves on by the poll interval each cycle; activities carry its reading as their nonce.
class Harness {
 public:
  explicit Harness(std::string lang) {
    session_.config.Token = "tok";
    session_.config.ClientID = "777";
    session_.config.Lang = std::move(lang);
    session_.startTime = 1'700'000'000;
    runtime_.processId = 4242;
    runtime_.nowNanos = [this] { return clock_; };
    runtime_.console.write = [this](std::string_view s) { printed_ += s; };
    runtime_.console.title = [this](std::string_view t) { titles_.emplace_back(t); };
    runtime_.fetchMe = [this](const std::string& token) {
      EXPECT_EQ(token, "tok");
      return answer_;
    };
    runtime_.discord.endpoints = {"discord-ipc-0"};
    // The reader tasks of reconnections are kept, not run, so no reply comes: the reply wait has
    // tests of its own.
    runtime_.discord.replyLimit = std::chrono::milliseconds(0);
    runtime_.discord.open =
        [this](const std::string&)
        -> std::expected<std::unique_ptr<platform::LocalStream>, platform::OpenFailure> {
      ++connects_;
      if (!discordUp_ && refuses_)
        return std::unexpected(platform::OpenFailure{
            false, "open discord-ipc-0: Access is denied", "Access is denied"});
      if (!discordUp_)
        return std::unexpected(platform::OpenFailure{true, "open discord-ipc-0: gone", "gone"});
      wires_.push_back(std::make_shared<StreamLog>());
      return std::make_unique<testing::FakeStream>(wires_.back());
    };
    runtime_.discord.startTask = [this](std::function<void()> task) -> Status {
      if (readerFails_) return fail("Resource temporarily unavailable");
      readerTasks_.push_back(std::move(task));  // kept, not run: it holds its connection
      return {};
    };
    wires_.push_back(std::make_shared<StreamLog>());
    state_.connection = testing::fakeConnection(wires_.back());
  }

  void run(const Step& step, std::size_t index) {
    const std::string where = "cycle " + std::to_string(index + 1);
    switch (step.discord) {
      case Discord::Same: break;
      case Discord::Restarts: breakCurrent(); break;
      case Discord::Quits: breakCurrent(); discordUp_ = false; refuses_ = false; break;
      case Discord::Refuses: breakCurrent(); discordUp_ = false; refuses_ = true; break;
      case Discord::Returns: discordUp_ = true; break;
    }
    answer_ = step.answer;
    clock_ = kFirstCycle + static_cast<std::int64_t>(index) * 45'000'000'000;
    printed_.clear();
    connects_ = 0;
    std::vector<std::size_t> before;
    for (auto& log : wires_) before.push_back(log->snapshot().size());

    runCycle(session_, state_, runtime_);

    EXPECT_EQ(printed_, step.printed) << where;
    EXPECT_EQ(connects_, step.connects) << where;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < wires_.size(); ++i) {
      auto frames = wires_[i]->snapshot();
      for (std::size_t f = i < before.size() ? before[i] : 0; f < frames.size(); ++f) {
        auto payload = testing::payloadOf(frames[f]);
        if (frames[f][0] == 1) sent.push_back(payload);
        else EXPECT_EQ(payload, R"({"client_id":"777","v":1})") << where << ": handshake";
      }
    }
    std::vector<std::string> expected = step.activities;
    for (auto& payload : expected) payload.replace(payload.find("NONCE"), 5, std::to_string(clock_));
    EXPECT_EQ(sent, expected) << where;
  }

  static constexpr std::int64_t kFirstCycle = 1'700'000'000'500'000'000;

  std::vector<std::shared_ptr<StreamLog>> wires_;
  std::vector<std::function<void()>> readerTasks_;
  std::vector<std::string> titles_;
  LoopState state_;
  bool readerFails_ = false;

 private:
  void breakCurrent() {
    std::lock_guard lock(wires_.back()->mu);
    wires_.back()->failWrites = true;
  }

  Session session_;
  Runtime runtime_;
  Result<Me> answer_;
  std::string printed_;
  int connects_ = 0;
  bool discordUp_ = true;
  bool refuses_ = false;
  std::int64_t clock_ = 0;
};

std::string activity(std::string details, std::string state = "") {
  std::string s = R"({"args":{"activity":{"details":")" + details + "\"";
  if (!state.empty()) s += R"(,"state":")" + state + "\"";
  return s + R"(,"timestamps":{"start":1700000000}},"pid":4242},"cmd":"SET_ACTIVITY","nonce":"NONCE"})";
}

const std::string kSendFailed = "[!] discord 전송 실패, 재연결 시도: write pipe: broken pipe\n";
const std::string kNotConnected = "[!] discord 전송 실패, 재연결 시도: no connection to Discord\n";

class UpdateLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(UpdateLoopTest, SendsAndPrintsWhatEachCycleCallsFor) {
  Harness h(GetParam().lang);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) h.run(GetParam().steps[i], i);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, UpdateLoopTest,
    ::testing::Values(
        LoopCase{"FirstStatusIsSentAtOnce", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}}}},
        LoopCase{"SameStatusSendsNothing", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12)}}},
        LoopCase{"LevelChangeSendsAgain", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}}}},
        LoopCase{"MapOnlyChangeWaitsForTheNextChange", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12, "Forest")},
                  {status("Ari", 13, "Forest"), Discord::Same, "상태 갱신: Ari Lv.13 / Forest\n",
                   {activity("Ari Lv.13", "Forest")}}}},
        LoopCase{"NameChangeAtSameLevelSends", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Bo", 12), Discord::Same, "상태 갱신: Bo Lv.12 / Harbor\n",
                   {activity("Bo Lv.12", "Harbor")}}}},
        LoopCase{"LevelZeroOrBelowShowsTheBareName", "ko",
                 {{status("Ari", 0), Discord::Same, "상태 갱신: Ari / Harbor\n", {activity("Ari", "Harbor")}},
                  {status("Ari", 0, "Forest")},
                  {status("Ari", -3), Discord::Same, "상태 갱신: Ari / Harbor\n", {activity("Ari", "Harbor")}}}},
        LoopCase{"NotOkOrNoCharacterShowsNothing", "ko",
                 {{status("Ari", 12, "Harbor", "", false)},
                  {status("", 12)},
                  {status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13, "Harbor", "", false)}}},
        LoopCase{"JapaneseMapNameForJa", "ja",
                 {{status("Ari", 1, "항구", "港町"), Discord::Same, "상태 갱신: Ari Lv.1 / 港町\n",
                   {activity("Ari Lv.1", "港町")}},
                  {status("Ari", 2, "항구", ""), Discord::Same, "상태 갱신: Ari Lv.2 / 항구\n",
                   {activity("Ari Lv.2", "항구")}}}},
        // Discord refuses texts of one UTF-16 unit: only the activity carries the padded ones.
        LoopCase{"OneSyllableMapAndOneLetterNameArePaddedOnlyForDiscord", "ko",
                 {{status("Ari", 12, "섬"), Discord::Same, "상태 갱신: Ari Lv.12 / 섬\n",
                   {activity("Ari Lv.12", "섬\u200B")}},
                  {status("Ari", 12, "섬")},
                  {status("A", 0, "섬"), Discord::Same, "상태 갱신: A / 섬\n",
                   {activity("A\u200B", "섬\u200B")}},
                  {status("A", 0, "섬")}}},
        LoopCase{"UpperCaseJaMeansKorean", "JA",
                 {{status("Ari", 1, "항구", "港"), Discord::Same, "상태 갱신: Ari Lv.1 / 항구\n",
                   {activity("Ari Lv.1", "항구")}}}},
        LoopCase{"LongerLangBeginningWithJaMeansKorean", "ja-JP",
                 {{status("Ari", 1, "항구", "港"), Discord::Same, "상태 갱신: Ari Lv.1 / 항구\n",
                   {activity("Ari Lv.1", "항구")}}}},
        LoopCase{"NoMapNameSendsNoState", "ja",
                 {{status("Ari", 1, "", ""), Discord::Same, "상태 갱신: Ari Lv.1 / \n",
                   {activity("Ari Lv.1")}}}},
        LoopCase{"ServiceFailureIsPrintedAndChangesNothing", "ko",
                 {{fail("api status 500"), Discord::Same, "[!] api: api status 500\n"},
                  {status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {fail("json: bad"), Discord::Same, "[!] api: json: bad\n"},
                  {status("Ari", 12)}}},
        LoopCase{"FailedSendReconnectsAndSendsAtTheNextCycle", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::Restarts, kSendFailed, {}, 1},
                  {status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}}}},
        LoopCase{"DiscordGoneForSeveralCycles", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::Quits, kSendFailed, {}, 1},
                  {status("Ari", 13), Discord::Same, kNotConnected, {}, 1},
                  {status("Ari", 13), Discord::Same, kNotConnected, {}, 1},
                  {status("Ari", 13), Discord::Returns, kNotConnected, {}, 1},
                  {status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}}}},
        // Start-up explains an endpoint that refuses; reconnection stays as quiet as for none.
        LoopCase{"DiscordBackWithOtherRightsIsRetriedQuietly", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::Refuses, kSendFailed, {}, 1},
                  {status("Ari", 13), Discord::Same, kNotConnected, {}, 1}}},
        LoopCase{"DiscordGoneWithoutChangeTriesNothing", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Quits},
                  {status("Ari", 12, "Forest")},
                  {fail("api status 502"), Discord::Same, "[!] api: api status 502\n"}}},
        LoopCase{"RestartWithoutChangeIsNoticedAtTheNextChange", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Restarts},
                  {status("Ari", 12)},
                  {status("Ari", 14), Discord::Same, kSendFailed, {}, 1},
                  {status("Ari", 14), Discord::Same, "상태 갱신: Ari Lv.14 / Harbor\n",
                   {activity("Ari Lv.14", "Harbor")}}}}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

TEST(UpdateLoop, ReplacedConnectionIsClosedAndTheNewOneGetsAReaderAndAHandshake) {
  Harness h("ko");
  h.run({status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
         {activity("Ari Lv.12", "Harbor")}}, 0);
  auto first = h.wires_.front();
  h.run({status("Ari", 13), Discord::Restarts, kSendFailed, {}, 1}, 1);
  EXPECT_TRUE(first->shutDown) << "the old connection must be closed so its reader ends";
  ASSERT_EQ(h.wires_.size(), 2u);
  ASSERT_EQ(h.readerTasks_.size(), 1u);
  EXPECT_EQ(h.state_.connection.use_count(), 2) << "held by the loop and its one reader task";
  auto frames = h.wires_[1]->snapshot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 4), std::string(4, '\0')) << "handshake opcode";
}

TEST(UpdateLoop, ReconnectionWhoseReaderCannotStartHoldsNoConnectionAndTriesAgain) {
  Harness h("ko");
  h.run({status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
         {activity("Ari Lv.12", "Harbor")}}, 0);
  h.readerFails_ = true;
  h.run({status("Ari", 13), Discord::Restarts, kSendFailed, {}, 1}, 1);
  EXPECT_EQ(h.state_.connection, nullptr);
  ASSERT_EQ(h.wires_.size(), 2u);
  EXPECT_TRUE(h.wires_[1]->shutDown) << "the connection without a reader is closed";
  EXPECT_TRUE(h.wires_[1]->snapshot().empty()) << "and gets no handshake";

  h.readerFails_ = false;
  h.run({status("Ari", 13), Discord::Same, kNotConnected, {}, 1}, 2);
  h.run({status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
         {activity("Ari Lv.13", "Harbor")}}, 3);
  EXPECT_EQ(h.readerTasks_.size(), 1u);
}

TEST(UpdateLoop, WindowTitleNamesEachActivityThatWasSent) {
  Harness h("ko");
  h.run({status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
         {activity("Ari Lv.12", "Harbor")}}, 0);
  h.run({status("Ari", 12, "Forest")}, 1);
  h.run({status("Ari", 13, "Forest"), Discord::Restarts, kSendFailed, {}, 1}, 2);
  h.run({fail("api status 500"), Discord::Same, "[!] api: api status 500\n"}, 3);
  EXPECT_EQ(h.titles_, (std::vector<std::string>{"vexlan-presence - Ari Lv.12 / Harbor"}))
      << "a map change alone, a failed send and a service failure leave the title alone";
  h.run({status("Ari", 13, "Forest"), Discord::Same, "상태 갱신: Ari Lv.13 / Forest\n",
         {activity("Ari Lv.13", "Forest")}}, 4);
  EXPECT_EQ(h.titles_.back(), "vexlan-presence - Ari Lv.13 / Forest");
}

// How Discord answers one activity, and what the cycle prints then.
enum class Answer {
  Accepts,
  Refuses,
  Silent,                     // no reply at all
  LateRefusalThenAccepts,     // a refusal of the previous command comes first, then the acceptance
};

struct ReplyStep {
  Me status;
  Answer answer;
  std::string printed;
};

struct ReplyCase {
  const char* name;
  std::vector<ReplyStep> steps;
  std::string lastDetails;  // afterwards
  std::int64_t lastLevel;
  std::vector<std::string> titles;
};

const std::string kRefusal =
    R"(child "activity" fails because [child "state" fails because ["state" length must be at least 2 characters long]])";

std::string replyFrame(const std::string& nonce, bool refused) {
  nlohmann::json reply = {{"cmd", "SET_ACTIVITY"}, {"nonce", nonce}};
  if (refused) {
    reply["evt"] = "ERROR";
    reply["data"] = {{"code", 4000}, {"message", kRefusal}};
  } else {
    reply["evt"] = nullptr;
    reply["data"] = {{"details", "Ari"}};
  }
  return encodeFrame(kCommandOp, reply.dump());
}

// runCycle on a connection whose reader task runs, against a Discord that answers each activity
// as the step says, and waits at most kLimit for a reply.
class ReplyWait : public ::testing::TestWithParam<ReplyCase> {
 protected:
  static constexpr auto kLimit = std::chrono::milliseconds(500);

  void SetUp() override {
    wire_->moreToCome = true;
    wire_->answer = [this](const std::string& frame) {
      const std::string nonce = nlohmann::json::parse(testing::payloadOf(frame))["nonce"];
      std::string previous = std::exchange(lastNonce_, nonce);
      switch (answer_) {
        case Answer::Accepts: return replyFrame(nonce, false);
        case Answer::Refuses: return replyFrame(nonce, true);
        case Answer::Silent: return std::string();
        case Answer::LateRefusalThenAccepts:
          return replyFrame(previous, true) + replyFrame(nonce, false);
      }
      return std::string();
    };
    state_.connection = std::make_shared<ipc>(std::make_unique<testing::FakeStream>(wire_),
                                              platform::kWriteLimit, kLimit);
    ASSERT_TRUE(startReader(state_.connection));
    session_.config.Token = "tok";
    session_.config.Lang = "ko";
    session_.startTime = 1'700'000'000;
    runtime_.processId = 4242;
    runtime_.nowNanos = [this] { return clock_ += 1'000'000'000; };
    runtime_.console.write = [this](std::string_view s) { printed_ += s; };
    runtime_.console.title = [this](std::string_view t) { titles_.emplace_back(t); };
    runtime_.fetchMe = [this](const std::string&) -> Result<Me> { return status_; };
    runtime_.discord.open = [](const std::string&)
        -> std::expected<std::unique_ptr<platform::LocalStream>, platform::OpenFailure> {
      ADD_FAILURE() << "a refusal must not make the loop reconnect";
      return std::unexpected(platform::OpenFailure{true, "open: no", "no"});
    };
  }

  void TearDown() override {
    if (state_.connection) state_.connection->close();
  }

  std::shared_ptr<StreamLog> wire_ = std::make_shared<StreamLog>();
  LoopState state_;
  Session session_;
  Runtime runtime_;
  Me status_;
  Answer answer_ = Answer::Accepts;
  std::string lastNonce_;
  std::int64_t clock_ = 1'700'000'000'000'000'000;
  std::string printed_;
  std::vector<std::string> titles_;
};

TEST_P(ReplyWait, ActsOnDiscordsAnswerToEachActivity) {
  const auto connection = state_.connection;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const ReplyStep& step = GetParam().steps[i];
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    status_ = step.status;
    answer_ = step.answer;
    printed_.clear();
    const std::size_t sentBefore = wire_->snapshot().size();
    const auto started = std::chrono::steady_clock::now();
    runCycle(session_, state_, runtime_);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(printed_, step.printed);
    EXPECT_EQ(wire_->snapshot().size(), sentBefore + 1) << "one activity each cycle";
    if (step.answer == Answer::Silent) {
      EXPECT_GE(took, kLimit) << "gave up before the limit";
    } else {
      EXPECT_LT(took, kLimit) << "the wait did not end at the reply";
    }
  }
  EXPECT_EQ(state_.lastDetails, GetParam().lastDetails);
  EXPECT_EQ(state_.lastLevel, GetParam().lastLevel);
  EXPECT_EQ(titles_, GetParam().titles);
  EXPECT_EQ(state_.connection, connection) << "the connection is kept";
  EXPECT_FALSE(wire_->shutDown) << "the connection is kept";
}

const std::string kRefused = "[!] discord 거부: " + kRefusal + " (4000)\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyWait,
    ::testing::Values(
        ReplyCase{"Accepted",
                  {{status("Ari", 12), Answer::Accepts, "상태 갱신: Ari Lv.12 / Harbor\n"}},
                  "Ari Lv.12", 12, {"vexlan-presence - Ari Lv.12 / Harbor"}},
        ReplyCase{"RefusedIsNotRememberedAndGoesAgain",
                  {{status("Ari", 12), Answer::Refuses, kRefused},
                   {status("Ari", 12), Answer::Refuses, kRefused}},
                  "", -1, {}},
        ReplyCase{"RefusedAfterAnAcceptedOneKeepsTheEarlierOne",
                  {{status("Ari", 12), Answer::Accepts, "상태 갱신: Ari Lv.12 / Harbor\n"},
                   {status("Ari", 13), Answer::Refuses, kRefused},
                   {status("Ari", 13), Answer::Accepts, "상태 갱신: Ari Lv.13 / Harbor\n"}},
                  "Ari Lv.13", 13,
                  {"vexlan-presence - Ari Lv.12 / Harbor", "vexlan-presence - Ari Lv.13 / Harbor"}},
        ReplyCase{"NoReplyWithinTheLimitCountsAsSent",
                  {{status("Ari", 12), Answer::Silent, "상태 갱신: Ari Lv.12 / Harbor\n"}},
                  "Ari Lv.12", 12, {"vexlan-presence - Ari Lv.12 / Harbor"}},
        ReplyCase{"ALateRefusalIsNotTakenForTheNextReply",
                  {{status("Ari", 12), Answer::Silent, "상태 갱신: Ari Lv.12 / Harbor\n"},
                   {status("Ari", 13), Answer::LateRefusalThenAccepts,
                    "상태 갱신: Ari Lv.13 / Harbor\n"}},
                  "Ari Lv.13", 13,
                  {"vexlan-presence - Ari Lv.12 / Harbor", "vexlan-presence - Ari Lv.13 / Harbor"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(EffectiveInterval, BelowFifteenMeansFortyFive) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {14, 45}, {15, 15}, {0, 45}, {-5, 45}, {600, 600}, {45, 45},
      {INT64_MIN, 45}, {INT64_MAX, INT64_MAX}};
  for (auto [configured, expected] : cases)
    EXPECT_EQ(effectiveInterval(configured), expected) << "configured " << configured;
}

TEST(UpdateLoop, FirstCycleRunsBeforeAnySleepAndEachSleepIsTheWholeInterval) {
  struct Stop {};
  const std::pair<std::int64_t, std::string> cases[] = {
      // configured interval, each sleep
      {14, "sleep 45"},
      {20, "sleep 20"},
      // Too large for nanoseconds: the loop hands it on whole (clock_test covers how it is slept).
      {9'000'000'000'000'000'000, "sleep 9000000000000000000"},
  };
  for (const auto& [configured, sleep] : cases) {
    Session session;
    session.config.Token = "tok";
    session.config.IntervalSec = configured;
    session.connection = testing::fakeConnection(std::make_shared<StreamLog>());
    std::vector<std::string> events;
    Runtime runtime;
    runtime.console.write = [](std::string_view) {};
    runtime.fetchMe = [&](const std::string&) -> Result<Me> {
      events.push_back("fetch");
      return fail("down");
    };
    runtime.sleep = [&](std::chrono::seconds d) {
      events.push_back("sleep " + std::to_string(d.count()));
      if (events.size() >= 6) throw Stop{};
    };
    EXPECT_THROW(runUpdateLoop(session, runtime), Stop);
    EXPECT_EQ(events, (std::vector<std::string>{"fetch", sleep, "fetch", sleep, "fetch", sleep}))
        << "configured " << configured;
  }
}

}  // namespace
}  // namespace presence
