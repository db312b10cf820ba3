// Tests for the update loop: what each sequence of statuses and Discord events sends and prints.
#include "main/update_loop.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "discord_ipc/frames.h"
#include "support/eventually.h"
#include "support/fake_stream.h"

namespace presence {
namespace {

using testing::StreamLog;

Me status(std::string name, std::int64_t level, std::string ko = "Harbor", std::string ja = "",
          bool ok = true) {
  return Me{.OK = ok, .Char = std::move(name), .Level = level, .MapNameKO = std::move(ko),
            .MapNameJA = std::move(ja)};
}

// What happens to Discord in a cycle.
enum class Discord {
  Same,
  Restarts,      // before the cycle the current connection ends; a new one can be opened at once
  Closes,        // the same, with Discord's CLOSE frame before the end
  EndsMidCycle,  // the current connection ends while the service is asked: the send meets the end
  Quits,         // before the cycle the current connection ends and none can be opened
  Refuses,       // the same, and the endpoint there refuses to open (other rights)
  Returns,       // connections can be opened again, and Discord answers
  ReturnsSilent, // connections can be opened again, but Discord answers nothing (its login screen)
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

// A frame as Discord sends it: READY for a handshake, and for a command the reply that carries its
// nonce (an acceptance).
std::string discordAnswer(const std::string& frame) {
  if (frame.at(0) == static_cast<char>(kHandshakeOp))
    return encodeFrame(kCommandOp, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})");
  const std::string nonce = nlohmann::json::parse(testing::payloadOf(frame))["nonce"];
  return encodeFrame(kCommandOp,
                     R"({"cmd":"SET_ACTIVITY","data":{},"evt":null,"nonce":")" + nonce + "\"}");
}

// A wire to a Discord that answers as Discord does, whose reads wait for more until it ends.
std::shared_ptr<StreamLog> answeringWire() {
  auto wire = std::make_shared<StreamLog>();
  wire->moreToCome = true;
  wire->answer = discordAnswer;
  return wire;
}

// Fakes the service, Discord's endpoints and the clock around runCycle; reader tasks run. The
// clock moves on by the poll interval each cycle; activities carry its reading as their nonce.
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
      if (std::exchange(endDuringFetch_, false)) endCurrent();
      return answer_;
    };
    runtime_.discord.endpoints = {"discord-ipc-0"};
    runtime_.discord.readyLimit = kReadyLimit;
    runtime_.discord.replyLimit = kReplyLimit;
    runtime_.discord.open =
        [this](const std::string&, std::chrono::milliseconds)
        -> std::expected<std::unique_ptr<platform::LocalStream>, platform::OpenFailure> {
      using Kind = platform::OpenFailure::Kind;
      ++connects_;
      if (!discordUp_ && refuses_)
        return std::unexpected(platform::OpenFailure{
            Kind::denied, "open discord-ipc-0: Access is denied", "Access is denied"});
      if (!discordUp_)
        return std::unexpected(
            platform::OpenFailure{Kind::absent, "open discord-ipc-0: gone", "gone"});
      wires_.push_back(answeringWire());
      if (silent_) wires_.back()->answer = nullptr;
      return std::make_unique<testing::FakeStream>(wires_.back());
    };
    runtime_.discord.startTask = [this](std::function<void()> task) -> Status {
      if (readerFails_) return fail("Resource temporarily unavailable");
      ++readersStarted_;
      return startTask(std::move(task));
    };
    wires_.push_back(answeringWire());
    state_.connection = testing::fakeConnection(wires_.back());
    EXPECT_TRUE(startReader(state_.connection));
  }

  // Ends every wire, so that no reader task outlives the test.
  ~Harness() {
    for (auto& wire : wires_) wire->hangUp();
  }

  void run(const Step& step, std::size_t index) {
    const std::string where = "cycle " + std::to_string(index + 1);
    switch (step.discord) {
      case Discord::Same: break;
      case Discord::Restarts: endCurrent(); break;
      case Discord::Closes:
        wires_.back()->arrive(encodeFrame(kCloseOp, R"({"code":1000,"message":"Normal Closure"})"));
        endCurrent();
        break;
      case Discord::EndsMidCycle: endDuringFetch_ = true; break;
      case Discord::Quits: endCurrent(); discordUp_ = false; refuses_ = false; break;
      case Discord::Refuses: endCurrent(); discordUp_ = false; refuses_ = true; break;
      case Discord::Returns: discordUp_ = true; silent_ = false; break;
      case Discord::ReturnsSilent: discordUp_ = true; silent_ = true; break;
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
  static constexpr std::chrono::milliseconds kReadyLimit{100};
  static constexpr std::chrono::milliseconds kReplyLimit{300};

  std::vector<std::shared_ptr<StreamLog>> wires_;
  int readersStarted_ = 0;  // by reconnections
  std::vector<std::string> titles_;
  LoopState state_;
  bool readerFails_ = false;

 private:
  // The current connection ends as when Discord quits: writes fail and reads end. The reader task
  // has seen the end by the time this returns, as it does within moments in the program, where
  // cycles are seconds apart.
  void endCurrent() {
    auto& wire = wires_.back();
    {
      std::lock_guard lock(wire->mu);
      wire->failWrites = true;
      wire->moreToCome = false;
    }
    wire->arrived.notify_all();
    if (!state_.connection) return;
    EXPECT_TRUE(testing::eventually([&] { return state_.connection->ended().has_value(); }))
        << "the reader did not see the end";
  }

  Session session_;
  Runtime runtime_;
  Result<Me> answer_;
  std::string printed_;
  int connects_ = 0;
  bool discordUp_ = true;
  bool refuses_ = false;
  bool silent_ = false;
  bool endDuringFetch_ = false;
  std::int64_t clock_ = 0;
};

std::string activity(std::string details, std::string state = "") {
  std::string s = R"({"args":{"activity":{"details":")" + details + "\"";
  if (!state.empty()) s += R"(,"state":")" + state + "\"";
  return s + R"(,"timestamps":{"start":1700000000}},"pid":4242},"cmd":"SET_ACTIVITY","nonce":"NONCE"})";
}

const std::string kSendFailed = "[!] discord 전송 실패, 재연결 시도: write pipe: broken pipe\n";
const std::string kEnded = "[!] discord 연결 끊김, 재연결 시도: Discord ended the connection\n";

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
        // The send meets an end that came after the cycle began: reported as a failed send.
        LoopCase{"FailedSendReconnectsAndSendsAtTheNextCycle", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::EndsMidCycle, kSendFailed, {}, 1},
                  {status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}}}},
        // The new connection shows nothing, not what the old one showed.
        LoopCase{"AfterAFailedSendTheOldStatusGoesToTheNewConnectionToo", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::EndsMidCycle, kSendFailed, {}, 1},
                  {status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}}}},
        // Discord restarts (or updates itself) while the character stays as it was.
        LoopCase{"RestartWithTheSameStatusIsNoticedAndShownAgainAtOnce", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Restarts, kEnded + "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}, 1},
                  {status("Ari", 12)}}},
        LoopCase{"AnEndWithDiscordsReasonNamesIt", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Closes,
                   "[!] discord 연결 끊김, 재연결 시도: Discord closed the connection: 1000 Normal "
                   "Closure\n상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}, 1}}},
        // One line when Discord goes; then one quiet try a cycle, with the status changing or not,
        // until the status line says Discord shows the activity again.
        LoopCase{"DiscordGoneForSeveralCycles", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::Quits, kEnded, {}, 1},
                  {status("Ari", 14), Discord::Same, "", {}, 1},
                  {status("Ari", 14), Discord::Same, "", {}, 1},
                  {status("Ari", 15), Discord::Returns, "상태 갱신: Ari Lv.15 / Harbor\n",
                   {activity("Ari Lv.15", "Harbor")}, 1},
                  {status("Ari", 15)}}},
        LoopCase{"DiscordGoneWhileTheStatusStaysAsItWas", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Quits, kEnded, {}, 1},
                  {status("Ari", 12, "Forest"), Discord::Same, "", {}, 1},
                  {fail("api status 502"), Discord::Same, "[!] api: api status 502\n", {}, 1},
                  {status("Ari", 12), Discord::Returns, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}, 1}}},
        // Start-up explains an endpoint that refuses; reconnection stays as quiet as for none.
        LoopCase{"DiscordBackWithOtherRightsIsRetriedQuietly", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::Refuses, kEnded, {}, 1},
                  {status("Ari", 13), Discord::Same, "", {}, 1}}},
        // A Discord at its login screen takes the connection and the activity but answers
        // nothing: part of the same absence, not a new line each cycle.
        LoopCase{"DiscordBackButSilentStaysQuiet", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Quits, kEnded, {}, 1},
                  {status("Ari", 12), Discord::ReturnsSilent, "", {activity("Ari Lv.12", "Harbor")}, 2},
                  // The connection held is still the silent one: its send fails, quietly.
                  {status("Ari", 12), Discord::Returns, "", {activity("Ari Lv.12", "Harbor")}, 1},
                  {status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}}}},
        // Once a Discord has answered again, losing it again is news.
        LoopCase{"ASecondLossAfterDiscordCameBackIsReportedToo", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Quits, kEnded, {}, 1},
                  {fail("api status 500"), Discord::Returns, "[!] api: api status 500\n", {}, 1},
                  {status("Ari", 13), Discord::EndsMidCycle, kSendFailed, {}, 1},
                  {status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}}}}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

TEST(UpdateLoop, ReplacedConnectionIsClosedAndTheNewOneGetsAReaderAndAHandshake) {
  for (Discord end : {Discord::EndsMidCycle, Discord::Restarts}) {
    SCOPED_TRACE(end == Discord::EndsMidCycle ? "after a failed send" : "after an end noticed");
    Harness h("ko");
    h.run({status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
           {activity("Ari Lv.12", "Harbor")}}, 0);
    auto first = h.wires_.front();
    const bool sendsAtOnce = end == Discord::Restarts;
    h.run({status("Ari", 13), end,
           sendsAtOnce ? kEnded + "상태 갱신: Ari Lv.13 / Harbor\n" : kSendFailed,
           sendsAtOnce ? std::vector{activity("Ari Lv.13", "Harbor")} : std::vector<std::string>{},
           1}, 1);
    EXPECT_TRUE(first->shutDown) << "the old connection must be closed so its reader ends";
    ASSERT_EQ(h.wires_.size(), 2u);
    ASSERT_EQ(h.readersStarted_, 1);
    EXPECT_EQ(h.state_.connection.use_count(), 2) << "held by the loop and its one reader task";
    auto frames = h.wires_[1]->snapshot();
    ASSERT_EQ(frames.size(), sendsAtOnce ? 2u : 1u);
    EXPECT_EQ(frames[0].substr(0, 4), std::string(4, '\0')) << "handshake opcode";
  }
}

TEST(UpdateLoop, ReconnectionWhoseReaderCannotStartHoldsNoConnectionAndTriesAgain) {
  Harness h("ko");
  h.run({status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
         {activity("Ari Lv.12", "Harbor")}}, 0);
  h.readerFails_ = true;
  h.run({status("Ari", 13), Discord::EndsMidCycle, kSendFailed, {}, 1}, 1);
  EXPECT_EQ(h.state_.connection, nullptr);
  ASSERT_EQ(h.wires_.size(), 2u);
  EXPECT_TRUE(h.wires_[1]->shutDown) << "the connection without a reader is closed";
  EXPECT_TRUE(h.wires_[1]->snapshot().empty()) << "and gets no handshake";

  h.run({status("Ari", 13), Discord::Same, "", {}, 1}, 2);
  h.readerFails_ = false;
  h.run({status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
         {activity("Ari Lv.13", "Harbor")}, 1}, 3);
  EXPECT_EQ(h.readersStarted_, 1);
}

// The title names an activity only while Discord shows it.
TEST(UpdateLoop, WindowTitleNamesTheActivityWhileDiscordShowsIt) {
  Harness h("ko");
  const std::vector<std::pair<Step, std::vector<std::string>>> cycles = {
      {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
        {activity("Ari Lv.12", "Harbor")}},
       {"vexlan-presence - Ari Lv.12 / Harbor"}},
      // A map change alone is not sent, and the title stays with what Discord shows.
      {{status("Ari", 12, "Forest")}, {}},
      {{fail("api status 500"), Discord::Same, "[!] api: api status 500\n"}, {}},
      {{status("Ari", 12, "Forest"), Discord::Quits, kEnded, {}, 1},
       {"vexlan-presence - Discord 연결 안 됨"}},
      {{status("Ari", 12, "Forest"), Discord::Same, "", {}, 1}, {}},
      // Back, with the character out of the game: connected, showing nothing.
      {{status("Ari", 12, "Forest", "", false), Discord::Returns, "", {}, 1}, {"vexlan-presence"}},
      {{status("Ari", 13, "Forest"), Discord::Same, "상태 갱신: Ari Lv.13 / Forest\n",
        {activity("Ari Lv.13", "Forest")}},
       {"vexlan-presence - Ari Lv.13 / Forest"}},
      // A failed send: the new connection shows nothing yet.
      {{status("Ari", 14, "Forest"), Discord::EndsMidCycle, kSendFailed, {}, 1},
       {"vexlan-presence"}},
      {{status("Ari", 14, "Forest"), Discord::Same, "상태 갱신: Ari Lv.14 / Forest\n",
        {activity("Ari Lv.14", "Forest")}},
       {"vexlan-presence - Ari Lv.14 / Forest"}},
      // Gone, and back silent: still nothing shown, and nothing answering.
      {{status("Ari", 14, "Forest"), Discord::Quits, kEnded, {}, 1},
       {"vexlan-presence - Discord 연결 안 됨"}},
      {{status("Ari", 14, "Forest"), Discord::ReturnsSilent, "",
        {activity("Ari Lv.14", "Forest")}, 2},
       {}},
  };
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    h.titles_.clear();
    h.run(cycles[i].first, i);
    EXPECT_EQ(h.titles_, cycles[i].second) << "cycle " << i + 1;
  }
}

// How Discord answers one activity, and what the cycle prints then.
enum class Answer {
  Accepts,
  Refuses,
  Silent,                  // no reply at all, the connection stays
  Ends,                    // reads the command and ends the connection without a word
  Closes,                  // reads the command and ends the connection with a CLOSE frame
  LateRefusalThenAccepts,  // a refusal of the previous command comes first, then the acceptance
};

struct ReplyStep {
  Me status;
  Answer answer;
  std::string printed;
  bool reconnects = false;  // the connection was given up and a new one opened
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

// runCycle on connections whose reader tasks run, against a Discord that answers each activity as
// the step says and every handshake with READY, and waits at most kLimit for a reply.
class ReplyWait : public ::testing::TestWithParam<ReplyCase> {
 protected:
  static constexpr auto kLimit = std::chrono::milliseconds(500);

  void SetUp() override {
    state_.connection = std::make_shared<ipc>(std::make_unique<testing::FakeStream>(wire()),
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
    runtime_.discord = systemDialer({"discord-ipc-0"});
    runtime_.discord.replyLimit = kLimit;
    runtime_.discord.open = [this](const std::string&, std::chrono::milliseconds)
        -> std::expected<std::unique_ptr<platform::LocalStream>, platform::OpenFailure> {
      ++connects_;
      return std::make_unique<testing::FakeStream>(wire());
    };
  }

  void TearDown() override {
    for (auto& wire : wires_) wire->hangUp();
  }

  // A new wire to Discord, answering as the current step says.
  std::shared_ptr<StreamLog> wire() {
    auto wire = std::make_shared<StreamLog>();
    wire->moreToCome = true;
    StreamLog* raw = wire.get();
    // Called under the wire's lock as each frame is written.
    wire->answer = [this, raw](const std::string& frame) {
      if (frame.at(0) == static_cast<char>(kHandshakeOp)) return discordAnswer(frame);
      const std::string nonce = nlohmann::json::parse(testing::payloadOf(frame))["nonce"];
      std::string previous = std::exchange(lastNonce_, nonce);
      switch (answer_) {
        case Answer::Accepts: return replyFrame(nonce, false);
        case Answer::Refuses: return replyFrame(nonce, true);
        case Answer::Silent: return std::string();
        case Answer::Ends: raw->moreToCome = false; return std::string();
        case Answer::Closes:
          raw->moreToCome = false;
          return encodeFrame(kCloseOp, R"({"code":1000,"message":"Normal Closure"})");
        case Answer::LateRefusalThenAccepts:
          return replyFrame(previous, true) + replyFrame(nonce, false);
      }
      return std::string();
    };
    wires_.push_back(wire);
    return wire;
  }

  std::vector<std::shared_ptr<StreamLog>> wires_;
  LoopState state_;
  Session session_;
  Runtime runtime_;
  Me status_;
  Answer answer_ = Answer::Accepts;
  std::string lastNonce_;
  std::int64_t clock_ = 1'700'000'000'000'000'000;
  std::string printed_;
  std::vector<std::string> titles_;
  int connects_ = 0;
};

TEST_P(ReplyWait, ActsOnDiscordsAnswerToEachActivity) {
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const ReplyStep& step = GetParam().steps[i];
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    status_ = step.status;
    answer_ = step.answer;
    printed_.clear();
    connects_ = 0;
    const auto connection = state_.connection;
    const auto sentOn = wires_.back();
    const std::size_t sentBefore = sentOn->snapshot().size();
    const auto started = std::chrono::steady_clock::now();
    runCycle(session_, state_, runtime_);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(printed_, step.printed);
    EXPECT_EQ(sentOn->snapshot().size(), sentBefore + 1) << "one activity each cycle";
    if (step.answer == Answer::Silent) {
      EXPECT_GE(took, kLimit) << "gave up before the limit";
    } else {
      EXPECT_LT(took, kLimit) << "the wait did not end at the reply or the end";
    }
    if (step.reconnects) {
      EXPECT_TRUE(sentOn->shutDown) << "the connection given up is closed";
      EXPECT_EQ(connects_, 1);
      ASSERT_NE(state_.connection, nullptr);
      EXPECT_NE(state_.connection, connection) << "a new connection";
    } else {
      EXPECT_FALSE(sentOn->shutDown) << "the connection is kept";
      EXPECT_EQ(connects_, 0);
      EXPECT_EQ(state_.connection, connection) << "the connection is kept";
    }
  }
  EXPECT_EQ(state_.lastDetails, GetParam().lastDetails);
  EXPECT_EQ(state_.lastLevel, GetParam().lastLevel);
  EXPECT_EQ(titles_, GetParam().titles);
}

const std::string kRefused = "[!] discord 거부: " + kRefusal + " (4000)\n";
const std::string kFailed = "[!] discord 전송 실패, 재연결 시도: ";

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
        ReplyCase{"NoReplyWithinTheLimitIsAFailedSendAndGoesAgain",
                  {{status("Ari", 12), Answer::Silent,
                    kFailed + "Discord's answer: timed out after 500 ms\n", true},
                   {status("Ari", 12), Answer::Accepts, "상태 갱신: Ari Lv.12 / Harbor\n"}},
                  "Ari Lv.12", 12, {"vexlan-presence - Ari Lv.12 / Harbor"}},
        ReplyCase{"ConnectionEndedWhileTheCommandWaitedIsAFailedSend",
                  {{status("Ari", 12), Answer::Accepts, "상태 갱신: Ari Lv.12 / Harbor\n"},
                   {status("Ari", 13), Answer::Ends,
                    kFailed + "Discord ended the connection before answering\n", true},
                   {status("Ari", 13), Answer::Accepts, "상태 갱신: Ari Lv.13 / Harbor\n"}},
                  "Ari Lv.13", 13,
                  {"vexlan-presence - Ari Lv.12 / Harbor", "vexlan-presence",
                   "vexlan-presence - Ari Lv.13 / Harbor"}},
        ReplyCase{"ConnectionClosedWithAReasonNamesIt",
                  {{status("Ari", 12), Answer::Closes,
                    kFailed + "Discord closed the connection: 1000 Normal Closure\n", true}},
                  "", -1, {}},
        ReplyCase{"ALateRefusalIsNotTakenForTheNextReply",
                  {{status("Ari", 12), Answer::Accepts, "상태 갱신: Ari Lv.12 / Harbor\n"},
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
