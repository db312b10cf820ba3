// Tests for the update loop: what each sequence of statuses and Discord events sends and prints,
// and when the loop acts, on a clock of the test's own.
#include "main/update_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/output_queue.h"
#include "common/wakeup.h"
#include "discord_ipc/frames.h"
#include "support/eventually.h"
#include "support/fake_discord.h"
#include "support/temp_dir.h"

namespace presence {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using Time = LoopState::Time;

Me status(std::string name, std::int64_t level, std::string ko = "Harbor", std::string ja = "",
          bool ok = true) {
  return Me{.OK = ok, .Char = std::move(name), .Level = level, .MapNameKO = std::move(ko),
            .MapNameJA = std::move(ja)};
}

// What happens to Discord before a cycle.
enum class Discord {
  Same,
  Restarts,      // the current connection ends; a new one can be opened at once
  Closes,        // the same, with Discord's CLOSE frame before the end
  EndsMidCycle,  // the current connection ends while the service is asked
  Quits,         // the current connection ends and none can be opened
  Refuses,       // the same, and the endpoint there refuses to open (other rights)
  Returns,       // connections can be opened again, and Discord answers
  ReturnsSilent, // connections can be opened again, but Discord answers nothing (its login screen)
};

// How Discord answers each activity on the connections opened from now on (and the current one).
enum class Answer {
  Accepts,
  Refuses,
  Silent,                  // no reply at all, the connection stays
  Ends,                    // reads the command and ends the connection without a word
  Closes,                  // reads the command and ends the connection with a CLOSE frame
  LateRefusalThenAccepts,  // a refusal of the previous command comes first, then the acceptance
  Withheld,                // the reply comes when the test gives it (deliverWithheld)
};

struct Step {
  Result<Me> answer;
  Discord discord = Discord::Same;
  std::string printed;                  // console output of this cycle
  std::vector<std::string> activities;  // payloads sent this cycle, on any connection
  int connects = 0;                     // connection attempts this cycle
};

const std::string kRefusal =
    R"(child "activity" fails because [child "state" fails because ["state" length must be at least 2 characters long]])";

std::string replyFrame(const std::string& nonce, bool refused) {
  return refused ? testing::refusedFrame(nonce, 4000, kRefusal) : testing::acceptedFrame(nonce);
}

std::string withoutNonce(std::string payload) {
  const auto at = payload.find(R"(,"nonce":")");
  return at == std::string::npos ? payload : payload.substr(0, at);
}

// Fakes the service, Discord's endpoints, the wall clock and the loop's clock around runDue;
// reader tasks run. Each cycle starts at the poll time, 45 s after the last, and the loop's turns
// then go on at that time for as long as Discord's answers keep coming.
class Harness {
 public:
  static constexpr auto kInterval = 45s;
  static constexpr std::int64_t kFirstCycle = 1'700'000'000'500'000'000;
  static constexpr std::chrono::milliseconds kReadyLimit{100};
  static constexpr std::chrono::milliseconds kReplyLimit{300};

  explicit Harness(std::string lang = "ko") {
    session_.config.Token = "tok";
    session_.config.ClientID = "777";
    session_.config.Lang = std::move(lang);
    session_.config.IntervalSec = 45;
    session_.startTime = 1'700'000'000;
    session_.endpoint = "discord-ipc-0";
    runtime_.processId = 4242;
    runtime_.nowNanos = [this] { return wall_; };
    runtime_.loopClock.now = [this] { return clock_; };
    runtime_.loopClock.wake = [news = news_] { news->notify(); };
    runtime_.console.write = [this](std::string_view s) { printed_ += s; };
    runtime_.console.title = [this](std::string_view t) { titles_.emplace_back(t); };
    runtime_.fetchMe = [this](const std::string& token) {
      EXPECT_EQ(token, "tok");
      ++fetches_;
      if (std::exchange(endDuringFetch_, false)) endCurrent();
      return answer_;
    };
    runtime_.discord = testing::fakeDialer(
        {"discord-ipc-0"}, [this](const std::string& name) -> testing::FakeEndpoint {
          ++connects_;
          if (!discordUp_ && refuses_)
            return std::unexpected(platform::OpenFailure{platform::OpenFailure::Kind::denied,
                                                         "open " + name + ": Access is denied",
                                                         "Access is denied"});
          if (!discordUp_) return std::unexpected(testing::goneFailure(name));
          return wire(silent_);
        });
    runtime_.discord.readyLimit = kReadyLimit;
    runtime_.discord.replyLimit = kReplyLimit;
    runtime_.discord.startTask = [this](std::function<void()> task) -> Status {
      if (readerFails_) return fail("Resource temporarily unavailable");
      ++readersStarted_;
      return startTask(std::move(task));
    };
    // Start-up's connection, which Discord has answered.
    session_.connection = std::make_shared<ipc>(std::make_unique<testing::FakeStream>(wire(false)),
                                                platform::kWriteLimit, kReplyLimit);
    wires_.back()->arrive(testing::readyFrame());
    EXPECT_TRUE(startReader(session_.connection));
    EXPECT_TRUE(testing::eventually([&] { return session_.connection->answered(); }));
    state_ = firstState(session_, runtime_);
  }

  // Ends every wire, so that no reader task outlives the test.
  ~Harness() {
    for (auto& wire : wires_) wire->hangUp();
  }

  // One cycle as a table step: Discord's event and the loop's turns when it happens, 10 s before
  // the cycle's poll, then the loop's turns at the poll.
  void cycle(const Step& step, std::size_t index) {
    const std::string where = "cycle " + std::to_string(index + 1);
    switch (step.discord) {
      case Discord::Same: break;
      case Discord::Restarts: endCurrent(); break;
      case Discord::Closes:
        wires_.back()->arrive(testing::closeFrame(1000, "Normal Closure"));
        endCurrent();
        break;
      case Discord::EndsMidCycle: endDuringFetch_ = true; break;
      case Discord::Quits: endCurrent(); discordUp_ = false; refuses_ = false; break;
      case Discord::Refuses: endCurrent(); discordUp_ = false; refuses_ = true; break;
      case Discord::Returns: discordUp_ = true; silent_ = false; break;
      case Discord::ReturnsSilent: discordUp_ = true; silent_ = true; break;
    }
    answer_ = step.answer;
    wall_ = kFirstCycle + static_cast<std::int64_t>(index) * 45'000'000'000;
    clock_ = kStart + kInterval * static_cast<int>(index);
    printed_.clear();
    connects_ = 0;
    std::vector<std::size_t> before;
    for (auto& log : wires_) before.push_back(log->snapshot().size());

    if (step.discord != Discord::Same && step.discord != Discord::EndsMidCycle) {
      clock_ -= 10s;
      settle();
      clock_ += 10s;
    }
    settle();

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
    // Nonces are the clock's and have tests of their own.
    for (auto& payload : sent) payload = withoutNonce(payload);
    std::vector<std::string> expected = step.activities;
    for (auto& payload : expected) payload = withoutNonce(payload);
    EXPECT_EQ(sent, expected) << where;
  }

  // The loop's turns at the current time of its clock, for as long as Discord has an answer on its
  // way; returns when the loop will look again at the latest.
  Time settle() {
    for (;;) {
      next_ = runDue(session_, state_, runtime_);
      if (!state_.inFlight() || !answers(wires_.back())) return next_;
      if (!news_->waitUntil(std::chrono::steady_clock::now() + testing::kPatience)) {
        ADD_FAILURE() << "Discord's answer never reached the loop";
        return next_;
      }
    }
  }

  // Moves the loop's clock to `when` and lets it act then.
  Time advanceTo(Time when) {
    clock_ = when;
    return settle();
  }

  // Gives the reply withheld from the last activity.
  void deliverWithheld(bool refused = false) {
    wires_.back()->arrive(replyFrame(withheld_, refused));
    ASSERT_TRUE(news_->waitUntil(std::chrono::steady_clock::now() + testing::kPatience))
        << "the reader did not tell the loop";
  }

  // The current connection ends as when Discord quits: writes fail and reads end. The reader task
  // has seen the end by the time this returns.
  void endCurrent() {
    wires_.back()->quit();
    if (!state_.connection()) return;
    EXPECT_TRUE(testing::eventually([&] { return state_.connection()->ended().has_value(); }))
        << "the reader did not see the end";
  }

  static constexpr Time kStart = Time(std::chrono::hours(1000));

  std::vector<std::shared_ptr<FakePeer>> wires_;
  int readersStarted_ = 0;  // by reconnections
  std::vector<std::string> titles_;
  LoopState state_;
  Session session_;
  Runtime runtime_;
  // Shared with the reader tasks, which may tell it of an end after the test.
  std::shared_ptr<Wakeup> news_ = std::make_shared<Wakeup>();
  Result<Me> answer_ = status("Ari", 12);
  std::string printed_;
  int connects_ = 0;
  int fetches_ = 0;
  bool readerFails_ = false;
  bool discordUp_ = true;
  bool silent_ = false;          // new connections get no READY and no replies
  bool endsAfterReady_ = false;  // new connections end right after READY
  std::string closesHandshake_;  // new connections answer the handshake with this CLOSE
  Answer replies_ = Answer::Accepts;
  Time clock_ = kStart;
  Time next_{};

 private:
  // A new wire to Discord, answering as the harness says at the time of each frame.
  std::shared_ptr<FakePeer> wire(bool silent) {
    auto wire = std::make_shared<FakePeer>();
    wire->moreToCome = true;
    FakePeer* raw = wire.get();
    if (!silent) {
      // Called under the wire's lock as each frame is written.
      wire->answer = [this, raw](const Frame& frame) -> std::string {
        if (frame.op == kHandshakeOp) {
          if (!closesHandshake_.empty()) {
            raw->moreToCome = false;
            return encodeFrame(kCloseOp, closesHandshake_);
          }
          if (endsAfterReady_) raw->moreToCome = false, raw->failWrites = true;
          return testing::readyFrame();
        }
        auto command = decodeReply(frame.payload);  // a command carries its nonce as a reply does
        if (!command) {
          ADD_FAILURE() << "a command without a nonce: " << frame.payload;
          return {};
        }
        const std::string nonce = command->nonce;
        std::string previous = std::exchange(lastNonce_, nonce);
        switch (replies_) {
          case Answer::Accepts: return replyFrame(nonce, false);
          case Answer::Refuses: return replyFrame(nonce, true);
          case Answer::Silent: return {};
          case Answer::Withheld: withheld_ = nonce; return {};
          case Answer::Ends: raw->moreToCome = false; return {};
          case Answer::Closes:
            raw->moreToCome = false;
            return testing::closeFrame(1000, "Normal Closure");
          case Answer::LateRefusalThenAccepts:
            return replyFrame(previous, true) + replyFrame(nonce, false);
        }
        return {};
      };
    }
    wires_.push_back(wire);
    return wire;
  }

  // Whether the activity in flight on `wire` is answered without the test's help.
  bool answers(const std::shared_ptr<FakePeer>& wire) const {
    if (!wire->answer) return false;
    return replies_ != Answer::Silent && replies_ != Answer::Withheld;
  }

  std::int64_t wall_ = kFirstCycle;
  bool refuses_ = false;
  bool endDuringFetch_ = false;
  std::string lastNonce_;
  std::string withheld_;
};

std::string activity(std::string details, std::string state = "", std::int64_t start = 1'700'000'000) {
  std::string s = R"({"args":{"activity":{"details":")" + details + "\"";
  if (!state.empty()) s += R"(,"state":")" + state + "\"";
  return s + R"(,"timestamps":{"start":)" + std::to_string(start) +
         R"(}},"pid":4242},"cmd":"SET_ACTIVITY","nonce":"NONCE"})";
}

const std::string kShown12 = "상태 갱신: Ari Lv.12 / Harbor\n";
const std::string kSendFailed = "[!] discord 전송 실패, 재연결 시도: ";
const std::string kEnded = "[!] discord 연결 끊김, 재연결 시도: Discord ended the connection\n";
const std::string kRefused = "[!] discord 거부: " + kRefusal + " (4000)\n";

struct LoopCase {
  const char* name;
  std::string lang;
  std::vector<Step> steps;
};

class UpdateLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(UpdateLoopTest, SendsAndPrintsWhatEachCycleCallsFor) {
  Harness h(GetParam().lang);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) h.cycle(GetParam().steps[i], i);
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
        // An end while the service is asked is acted on as soon as the answer is in.
        LoopCase{"AnEndDuringTheRequestIsActedOnWhenItEnds", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::EndsMidCycle, kEnded + "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}, 1},
                  {status("Ari", 13)}}},
        // The new connection shows nothing, not what the old one showed.
        LoopCase{"AfterAnEndTheOldStatusGoesToTheNewConnectionToo", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::EndsMidCycle, kEnded + "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}, 1}}},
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
                  {status("Ari", 13), Discord::Quits, kEnded, {}, 2},
                  {status("Ari", 14), Discord::Same, "", {}, 1},
                  {status("Ari", 14), Discord::Same, "", {}, 1},
                  // Back before the poll: shown what the service said last, then the change.
                  {status("Ari", 15), Discord::Returns,
                   "상태 갱신: Ari Lv.14 / Harbor\n상태 갱신: Ari Lv.15 / Harbor\n",
                   {activity("Ari Lv.14", "Harbor"), activity("Ari Lv.15", "Harbor")}, 1},
                  {status("Ari", 15)}}},
        LoopCase{"DiscordGoneWhileTheStatusStaysAsItWas", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Quits, kEnded, {}, 2},
                  {status("Ari", 12, "Forest"), Discord::Same, "", {}, 1},
                  {fail("api status 502"), Discord::Same, "[!] api: api status 502\n", {}, 1},
                  // The new connection shows nothing: it gets the map of the last answer.
                  {status("Ari", 12), Discord::Returns, "상태 갱신: Ari Lv.12 / Forest\n",
                   {activity("Ari Lv.12", "Forest")}, 1}}},
        // An endpoint that refuses is named once in the absence, as start-up names it; the
        // tries go on without another line.
        LoopCase{"DiscordBackWithOtherRightsIsNamedOnceAndRetried", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 13), Discord::Refuses,
                   kEnded + "[!] discord-ipc-0: Access is denied - Discord 와 같은 권한으로 실행하세요 "
                            "(둘 다 관리자, 또는 둘 다 아님)\n",
                   {}, 2},
                  {status("Ari", 13), Discord::Same, "", {}, 1}}},
        // A Discord at its login screen takes the connection and the activity but answers
        // nothing: part of the same absence, named once, not a new line each cycle.
        LoopCase{"DiscordBackButSilentIsNamedOnce", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Quits, kEnded, {}, 2},
                  {status("Ari", 12), Discord::ReturnsSilent, "", {activity("Ari Lv.12", "Harbor")}, 1},
                  // The silent connection's send has failed by now; the next one answers.
                  {status("Ari", 12), Discord::Returns,
                   "[!] discord-ipc-0: Discord's answer: timed out after 300 ms\n"
                   "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}, 1},
                  {status("Ari", 12)}}},
        // Once a Discord has answered again, losing it again is news.
        // Back while the service fails: shown with what the service said last.
        LoopCase{"ASecondLossAfterDiscordCameBackIsReportedToo", "ko",
                 {{status("Ari", 12), Discord::Same, "상태 갱신: Ari Lv.12 / Harbor\n",
                   {activity("Ari Lv.12", "Harbor")}},
                  {status("Ari", 12), Discord::Quits, kEnded, {}, 2},
                  {fail("api status 500"), Discord::Returns,
                   "상태 갱신: Ari Lv.12 / Harbor\n[!] api: api status 500\n",
                   {activity("Ari Lv.12", "Harbor")}, 1},
                  {status("Ari", 13), Discord::EndsMidCycle, kEnded + "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}, 1}}}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });


TEST(UpdateLoop, ReplacedConnectionIsClosedAndTheNewOneGetsAReaderAndAHandshake) {
  for (Discord end : {Discord::EndsMidCycle, Discord::Restarts}) {
    const bool before = end == Discord::Restarts;
    SCOPED_TRACE(before ? "an end before the poll" : "an end while the service is asked");
    Harness h;
    h.cycle({status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}}, 0);
    auto first = h.wires_.front();
    // Ended before the poll, the new connection is shown the last status, then the change.
    std::vector<std::string> sent = {activity("Ari Lv.13", "Harbor")};
    if (before) sent.insert(sent.begin(), activity("Ari Lv.12", "Harbor"));
    h.cycle({status("Ari", 13), end,
             kEnded + (before ? kShown12 : "") + "상태 갱신: Ari Lv.13 / Harbor\n", sent, 1}, 1);
    EXPECT_TRUE(first->shutDown) << "the old connection must be closed so its reader ends";
    ASSERT_EQ(h.wires_.size(), 2u);
    ASSERT_EQ(h.readersStarted_, 1);
    EXPECT_EQ(h.state_.connection().use_count(), 2) << "held by the loop and its one reader task";
    auto frames = h.wires_[1]->snapshot();
    ASSERT_EQ(frames.size(), 1 + sent.size());
    EXPECT_EQ(frames[0].substr(0, 4), std::string(4, '\0')) << "handshake opcode";
  }
}

TEST(UpdateLoop, ReconnectionWhoseReaderCannotStartHoldsNoConnectionAndTriesAgain) {
  Harness h;
  h.cycle({status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}}, 0);
  h.readerFails_ = true;
  // Tried when the end is seen, and again at the poll.
  h.cycle({status("Ari", 13), Discord::Restarts, kEnded, {}, 2}, 1);
  EXPECT_EQ(h.state_.connection(), nullptr);
  ASSERT_EQ(h.wires_.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(h.wires_[i]->shutDown) << "the connection without a reader is closed";
    EXPECT_TRUE(h.wires_[i]->snapshot().empty()) << "and gets no handshake";
  }

  h.cycle({status("Ari", 13), Discord::Same, "", {}, 1}, 2);
  h.readerFails_ = false;
  h.cycle({status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
           {activity("Ari Lv.13", "Harbor")}, 1}, 3);
  EXPECT_EQ(h.readersStarted_, 1);
}

// The title names an activity only while Discord shows it, and says that Discord is not connected
// whenever no connection shows what there is to show.
TEST(UpdateLoop, WindowTitleNamesTheActivityWhileDiscordShowsIt) {
  Harness h;
  const std::string notConnected = "vexlan-presence - Discord 연결 안 됨";
  const std::vector<std::pair<Step, std::vector<std::string>>> cycles = {
      {{status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}},
       {"vexlan-presence - Ari Lv.12 / Harbor"}},
      // A map change alone is not sent, and the title stays with what Discord shows.
      {{status("Ari", 12, "Forest")}, {}},
      {{fail("api status 500"), Discord::Same, "[!] api: api status 500\n"}, {}},
      {{status("Ari", 12, "Forest"), Discord::Quits, kEnded, {}, 2}, {notConnected}},
      {{status("Ari", 12, "Forest"), Discord::Same, "", {}, 1}, {}},
      // Back, with the character out of the game: connected, with nothing to show.
      {{status("Ari", 12, "Forest", "", false), Discord::Returns, "상태 갱신: Ari Lv.12 / Forest\n",
        {activity("Ari Lv.12", "Forest")}, 1},
       {"vexlan-presence", "vexlan-presence - Ari Lv.12 / Forest"}},
      // Gone, and back silent: nothing shown, and nothing answering.
      {{status("Ari", 14, "Forest"), Discord::Quits, kEnded, {}, 2}, {notConnected}},
      {{status("Ari", 14, "Forest"), Discord::ReturnsSilent, "",
        {activity("Ari Lv.14", "Forest")}, 1},
       {}},
  };
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    h.titles_.clear();
    h.cycle(cycles[i].first, i);
    EXPECT_EQ(h.titles_, cycles[i].second) << "cycle " << i + 1;
  }
}

TEST(UpdateLoop, TitleSaysNotConnectedWhileADiscordThatAnsweredFailsEverySend) {
  Harness h;
  h.replies_ = Answer::Ends;  // READY, then each activity ends the connection unanswered
  h.cycle({status("Ari", 12), Discord::Same,
           kSendFailed + "Discord ended the connection before answering\n", {activity("Ari Lv.12", "Harbor")}},
          0);
  EXPECT_EQ(h.titles_, (std::vector<std::string>{"vexlan-presence - Discord 연결 안 됨"}));
  // With nothing to show, a Discord that answered READY is connected.
  h.titles_.clear();
  h.state_.latest.reset();
  h.replies_ = Answer::Accepts;
  h.advanceTo(h.next_);
  ASSERT_NE(h.state_.connection(), nullptr);
  EXPECT_EQ(h.titles_, (std::vector<std::string>{"vexlan-presence"}));
}

// --- Only while playing -------------------------------------------------------------------------

Me offline(Me me) {
  me.Online = false;
  return me;
}

const std::string kCleared = R"({"args":{"pid":4242},"cmd":"SET_ACTIVITY","nonce":"NONCE"})";
const std::string kHidden = "상태 숨김: 오프라인\n";
// The wall clock's second at the poll of cycle `n` (counted from 1): a time counted from that answer.
constexpr std::int64_t secondOfCycle(int n) { return 1'700'000'000 + (n - 1) * 45; }

struct HideCase {
  const char* name;
  bool hide;  // the setting hide_when_offline
  std::vector<Step> steps;
};

class HideWhenOfflineTest : public ::testing::TestWithParam<HideCase> {};

TEST_P(HideWhenOfflineTest, ClearsTheActivityOnlyWhileTheCharacterIsOffline) {
  Harness h;
  h.session_.config.HideWhenOffline = GetParam().hide;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) h.cycle(GetParam().steps[i], i);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HideWhenOfflineTest,
    ::testing::Values(
        // The answers without "online" (as the examples) count as online.
        HideCase{"OnlineAbsentTrueFalseThenBack", true,
                 {{status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}},
                  {[] { Me m = status("Ari", 12); m.Online = true; return m; }()},
                  {offline(status("Ari", 12)), Discord::Same, kHidden, {kCleared}},
                  {offline(status("Ari", 13))},
                  // Back: the time counts from this answer, not from the program's start.
                  {status("Ari", 13), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor", secondOfCycle(5))}},
                  {status("Ari", 13)}}},
        HideCase{"WithoutTheSettingOnlineChangesNothing", false,
                 {{status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}},
                  {offline(status("Ari", 12))},
                  {offline(status("Ari", 13)), Discord::Same, "상태 갱신: Ari Lv.13 / Harbor\n",
                   {activity("Ari Lv.13", "Harbor")}},
                  {status("Ari", 13)}}},
        HideCase{"OfflineBeforeAnythingWasShownSendsNothing", true,
                 {{offline(status("Ari", 12))},
                  {offline(status("Ari", 12))},
                  {status("Ari", 12), Discord::Same, kShown12,
                   {activity("Ari Lv.12", "Harbor", secondOfCycle(3))}}}},
        // Not ok, no character and a failed request change nothing, offline or not.
        HideCase{"OtherAnswersWhileOfflineKeepTheirRules", true,
                 {{status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}},
                  {offline(status("Ari", 12)), Discord::Same, kHidden, {kCleared}},
                  {status("Ari", 12, "Harbor", "", false)},
                  {status("", 12)},
                  {fail("api status 500"), Discord::Same, "[!] api: api status 500\n"},
                  {status("Ari", 12), Discord::Same, kShown12,
                   {activity("Ari Lv.12", "Harbor", secondOfCycle(6))}}}},
        // A new connection shows nothing: there is nothing to clear.
        HideCase{"ADiscordThatReturnsWhileOfflineIsSentNothing", true,
                 {{status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}},
                  {offline(status("Ari", 12)), Discord::Same, kHidden, {kCleared}},
                  {offline(status("Ari", 12)), Discord::Restarts, kEnded, {}, 1},
                  {status("Ari", 12), Discord::Same, kShown12,
                   {activity("Ari Lv.12", "Harbor", secondOfCycle(4))}}}},
        HideCase{"OfflineWhileDiscordIsAwayThenBothBack", true,
                 {{status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}},
                  {offline(status("Ari", 12)), Discord::Quits, kEnded, {}, 2},
                  {offline(status("Ari", 12)), Discord::Returns, "", {}, 1},
                  {status("Ari", 12), Discord::Same, kShown12,
                   {activity("Ari Lv.12", "Harbor", secondOfCycle(4))}}}}),
    [](const ::testing::TestParamInfo<HideCase>& info) { return std::string(info.param.name); });

// A clearing is a command like any other: refused, it is said and goes again at the next poll;
// unanswered, the connection is given up.
TEST(HideWhenOffline, AClearingRefusedOrUnansweredIsReportedLikeAnyCommand) {
  Harness h;
  h.session_.config.HideWhenOffline = true;
  h.cycle({status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}}, 0);
  h.replies_ = Answer::Refuses;
  h.cycle({offline(status("Ari", 12)), Discord::Same, kRefused, {kCleared}}, 1);
  h.replies_ = Answer::Silent;
  h.cycle({offline(status("Ari", 12)), Discord::Same, "", {kCleared}}, 2);
  h.replies_ = Answer::Accepts;
  h.cycle({offline(status("Ari", 12)), Discord::Same,
           kSendFailed + "Discord's answer: none by the next cycle\n", {}, 1},
          3);
  EXPECT_EQ(h.titles_.back(), "vexlan-presence - 상태 숨김: 오프라인") << "the new Discord shows nothing";
  h.cycle({status("Ari", 12), Discord::Same, kShown12,
           {activity("Ari Lv.12", "Harbor", secondOfCycle(5))}},
          4);
}

TEST(HideWhenOffline, TheTitleSaysTheActivityIsHidden) {
  Harness h;
  h.session_.config.HideWhenOffline = true;
  h.cycle({offline(status("Ari", 12))}, 0);
  EXPECT_EQ(h.titles_, (std::vector<std::string>{"vexlan-presence - 상태 숨김: 오프라인"}));
  h.cycle({status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor", secondOfCycle(2))}}, 1);
  h.cycle({offline(status("Ari", 12)), Discord::Same, kHidden, {kCleared}}, 2);
  EXPECT_EQ(h.titles_, (std::vector<std::string>{"vexlan-presence - 상태 숨김: 오프라인",
                                                 "vexlan-presence",  // while the activity is in flight
                                                 "vexlan-presence - Ari Lv.12 / Harbor",
                                                 "vexlan-presence - 상태 숨김: 오프라인"}));
}

// --- A front end's requests -----------------------------------------------------------------------

// The harness with a front end asking, and a settings file of its own.
struct AskingHarness : Harness {
  AskingHarness() {
    runtime_.requests = &requests;
    session_.settingsPath = dir.file("presence.json");
  }

  // What the front end asks is taken at the loop's next turn, without waiting for a poll.
  void ask(const std::function<void(LoopRequests&)>& request, std::chrono::milliseconds later) {
    printed_.clear();
    connects_ = 0;
    request(requests);
    advanceTo(clock_ + later);
  }

  testing::TempDir dir;
  LoopRequests requests;
};

TEST(LoopRequests, HidingIsSavedAndActedOnAtOnce) {
  AskingHarness h;
  h.cycle({offline(status("Ari", 12)), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}}, 0);
  const auto sentBefore = h.wires_.back()->snapshot().size();
  h.ask([](LoopRequests& r) { r.setHideWhenOffline(true); }, 1s);
  EXPECT_EQ(h.printed_, kHidden);
  EXPECT_EQ(h.wires_.back()->snapshot().size(), sentBefore + 1);
  EXPECT_EQ(withoutNonce(testing::payloadOf(h.wires_.back()->snapshot().back())), withoutNonce(kCleared));
  EXPECT_NE(testing::slurp(h.session_.settingsPath).find("\"hide_when_offline\": true"), std::string::npos);
  EXPECT_EQ(h.fetches_, 1) << "the service is not asked for it";
  // Shown again at once, counted from when the program started: the character never came back.
  h.ask([](LoopRequests& r) { r.setHideWhenOffline(false); }, 2s);
  EXPECT_EQ(h.printed_, kShown12);
  EXPECT_EQ(withoutNonce(testing::payloadOf(h.wires_.back()->snapshot().back())),
            withoutNonce(activity("Ari Lv.12", "Harbor")));
  EXPECT_EQ(testing::slurp(h.session_.settingsPath).find("hide_when_offline"), std::string::npos);
}

TEST(LoopRequests, ANewAccessCodeIsStoredSavedAndTriedAtOnce) {
  AskingHarness h;
  h.cycle({status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}}, 0);
  h.ask([](LoopRequests& r) { r.setToken("  tok \n"); }, 3s);
  EXPECT_EQ(h.printed_, "저장했습니다: " + h.session_.settingsPath + "\n");
  EXPECT_EQ(h.session_.config.Token, "tok");
  EXPECT_NE(testing::slurp(h.session_.settingsPath).find("\"token\": \"tok\""), std::string::npos);
  EXPECT_EQ(h.fetches_, 2) << "asked at once with the new code";
  // A save that fails is said, and asks for attention.
  std::vector<Attention> attentions;
  h.runtime_.console.attention = [&](Attention why) { attentions.push_back(why); };
  h.session_.settingsPath = h.dir.file("missing/presence.json");
  h.ask([](LoopRequests& r) { r.setToken("tok"); }, 4s);
  EXPECT_TRUE(h.printed_.starts_with("[!] 설정 저장 실패: ")) << h.printed_;
  EXPECT_EQ(attentions, std::vector<Attention>{Attention::settingsFile});
}

TEST(LoopRequests, LookingForDiscordNowDoesNotWaitForThePause) {
  AskingHarness h;
  h.cycle({status("Ari", 12), Discord::Same, kShown12, {activity("Ari Lv.12", "Harbor")}}, 0);
  h.cycle({status("Ari", 12), Discord::Quits, kEnded, {}, 2}, 1);
  h.discordUp_ = true;
  h.ask([](LoopRequests&) {}, 100ms);
  EXPECT_EQ(h.connects_, 0) << "the next try waits for its pause";
  h.ask([](LoopRequests& r) { r.tryDiscordNow(); }, 100ms);
  EXPECT_EQ(h.connects_, 1);
  EXPECT_EQ(h.printed_, kShown12);
}

TEST(UpdateLoop, LinesThePlayerMustActOnAskForAttentionOnce) {
  Harness h;
  std::vector<Attention> attentions;
  h.runtime_.console.attention = [&](Attention why) { attentions.push_back(why); };
  h.cycle({fail(Failure::Code::denied, "api status 401"), Discord::Same, "[!] api: api status 401\n"}, 0);
  h.cycle({fail("api status 500"), Discord::Same, "[!] api: api status 500\n"}, 1);
  EXPECT_EQ(attentions, std::vector<Attention>{Attention::accessCodeRefused});
  attentions.clear();
  // A Discord that does not know the application ID is said once, however often it is tried.
  h.closesHandshake_ = R"({"code":4000,"message":"Invalid Client ID"})";
  h.cycle({status("Ari", 12), Discord::Restarts,
           kEnded + "[!] Discord closed the connection: 4000 Invalid Client ID - presence.json 의 "
                    "client_id 가 Discord 에 등록된 애플리케이션 ID 인지 확인하세요\n",
           {}, 2},
          2);
  h.cycle({status("Ari", 12), Discord::Same, "", {}, 1}, 3);
  EXPECT_EQ(attentions, std::vector<Attention>{Attention::applicationRefused});
}

// How Discord answers one activity, and what the loop prints then.
struct ReplyStep {
  Me status;
  Answer answer;
  std::string printed;
  bool reconnects = false;  // the connection was given up and a new one opened
};

struct ReplyCase {
  const char* name;
  std::vector<ReplyStep> steps;
  std::optional<std::string> shown;  // the details line shown afterwards
  std::vector<std::string> titles;
};

class ReplyWait : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyWait, ActsOnDiscordsAnswerToEachActivity) {
  Harness h;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const ReplyStep& step = GetParam().steps[i];
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    h.replies_ = step.answer;
    h.answer_ = step.status;
    h.printed_.clear();
    h.connects_ = 0;
    const auto connection = h.state_.connection();
    const auto sentOn = h.wires_.back();
    const std::size_t sentBefore = sentOn->snapshot().size();
    // Each cycle comes after the connection before it has lasted a while.
    h.advanceTo(Harness::kStart + Harness::kInterval * static_cast<int>(i + 1));

    EXPECT_EQ(h.printed_, step.printed);
    if (step.reconnects) {
      EXPECT_TRUE(sentOn->shutDown) << "the connection given up is closed";
      EXPECT_EQ(h.connects_, 1);
      ASSERT_NE(h.wires_.back(), sentOn);
      const auto frames = h.wires_.back()->snapshot();
      EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                              [](const std::string& f) { return f[0] == kCommandOp; }),
                1)
          << "the activity goes to the new connection at once";
    } else {
      EXPECT_FALSE(sentOn->shutDown) << "the connection is kept";
      EXPECT_EQ(h.connects_, 0);
      EXPECT_EQ(h.state_.connection(), connection) << "the connection is kept";
      EXPECT_EQ(sentOn->snapshot().size(), sentBefore + 1) << "one activity each cycle";
    }
  }
  std::optional<std::string> shown;
  if (h.state_.shown()) shown = h.state_.shown()->lines.details;
  EXPECT_EQ(shown, GetParam().shown);
  EXPECT_EQ(h.titles_, GetParam().titles);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyWait,
    ::testing::Values(
        ReplyCase{"Accepted", {{status("Ari", 12), Answer::Accepts, kShown12}},
                  "Ari Lv.12", {"vexlan-presence - Ari Lv.12 / Harbor"}},
        ReplyCase{"RefusedIsNotRememberedAndGoesAgainAtTheNextPoll",
                  {{status("Ari", 12), Answer::Refuses, kRefused},
                   {status("Ari", 12), Answer::Refuses, kRefused}},
                  std::nullopt, {}},
        ReplyCase{"RefusedAfterAnAcceptedOneKeepsTheEarlierOne",
                  {{status("Ari", 12), Answer::Accepts, kShown12},
                   {status("Ari", 13), Answer::Refuses, kRefused},
                   {status("Ari", 13), Answer::Accepts, "상태 갱신: Ari Lv.13 / Harbor\n"}},
                  "Ari Lv.13",
                  {"vexlan-presence - Ari Lv.12 / Harbor", "vexlan-presence - Ari Lv.13 / Harbor"}},
        // Awaited until the next poll; then given up, and the activity goes to the new connection.
        ReplyCase{"NoReplyByTheNextCycleIsAFailedSendAndGoesAgain",
                  {{status("Ari", 12), Answer::Silent, ""},
                   {status("Ari", 12), Answer::Accepts,
                    kSendFailed + "Discord's answer: none by the next cycle\n" + kShown12, true}},
                  "Ari Lv.12", {"vexlan-presence - Ari Lv.12 / Harbor"}},
        ReplyCase{"ConnectionEndedWhileTheCommandWaitedIsAFailedSend",
                  {{status("Ari", 12), Answer::Accepts, kShown12},
                   {status("Ari", 13), Answer::Ends,
                    kSendFailed + "Discord ended the connection before answering\n", true}},
                  std::nullopt,
                  // The new connection answers READY, takes the activity and ends too.
                  {"vexlan-presence - Ari Lv.12 / Harbor", "vexlan-presence",
                   "vexlan-presence - Discord 연결 안 됨"}},
        ReplyCase{"ConnectionClosedWithAReasonNamesIt",
                  {{status("Ari", 12), Answer::Closes,
                    kSendFailed + "Discord closed the connection: 1000 Normal Closure\n", true}},
                  std::nullopt, {"vexlan-presence - Discord 연결 안 됨"}},
        ReplyCase{"ALateRefusalIsNotTakenForTheNextReply",
                  {{status("Ari", 12), Answer::Accepts, kShown12},
                   {status("Ari", 13), Answer::LateRefusalThenAccepts,
                    "상태 갱신: Ari Lv.13 / Harbor\n"}},
                  "Ari Lv.13",
                  {"vexlan-presence - Ari Lv.12 / Harbor", "vexlan-presence - Ari Lv.13 / Harbor"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// A Discord that answers late (busy at its start or while it updates) is not a lost one.
TEST(UpdateLoop, ALateAnswerIsPrintedWhenItComesWithoutGivingUpTheConnection) {
  Harness h;
  h.replies_ = Answer::Withheld;
  const Time next = h.advanceTo(Harness::kStart);
  EXPECT_EQ(next, Harness::kStart + Harness::kInterval) << "awaited until the next cycle";
  EXPECT_EQ(h.printed_, "");
  EXPECT_EQ(h.titles_, std::vector<std::string>{}) << "a Discord that answered stays connected";
  const auto connection = h.state_.connection();
  h.advanceTo(Harness::kStart + 5500ms);  // past the limit of a Discord that never answered
  EXPECT_EQ(h.printed_, "");
  EXPECT_EQ(h.state_.connection(), connection);
  h.deliverWithheld();
  h.advanceTo(Harness::kStart + 20s);
  EXPECT_EQ(h.printed_, kShown12);
  EXPECT_EQ(h.state_.connection(), connection);
  EXPECT_EQ(h.connects_, 0);
  EXPECT_EQ(h.titles_, (std::vector<std::string>{"vexlan-presence - Ari Lv.12 / Harbor"}));
}

// Where the reply can outlast a cycle (a schedule shorter than the reply limit), a refusal that
// comes after the next poll is of an activity sent before it: that poll's answer goes at once.
TEST(UpdateLoop, ARefusalThatComesAfterTheNextPollLetsThatPollsAnswerGoAtOnce) {
  Harness h;
  h.runtime_.loopClock.second = 1ms;  // an interval of 45 ms, under the reply limit of 300 ms
  h.replies_ = Answer::Withheld;
  h.advanceTo(Harness::kStart);
  ASSERT_TRUE(h.state_.inFlight());
  h.advanceTo(Harness::kStart + 45ms);
  EXPECT_EQ(h.fetches_, 2);
  ASSERT_TRUE(h.state_.inFlight()) << "still awaited after the next poll";
  h.deliverWithheld(/*refused=*/true);
  h.replies_ = Answer::Accepts;
  h.advanceTo(Harness::kStart + 50ms);
  EXPECT_EQ(h.printed_, kRefused + kShown12);
  EXPECT_EQ(h.fetches_, 2) << "the service is not asked again for it";
  // Refused before any later poll, it waits for the next one.
  h.printed_.clear();
  h.answer_ = status("Ari", 13);
  h.replies_ = Answer::Refuses;
  h.advanceTo(Harness::kStart + 90ms);
  EXPECT_EQ(h.printed_, kRefused);
  h.replies_ = Answer::Accepts;
  h.advanceTo(Harness::kStart + 100ms);
  EXPECT_EQ(h.printed_, kRefused) << "not sent again before the next poll";
  h.advanceTo(Harness::kStart + 135ms);
  EXPECT_EQ(h.printed_, kRefused + "상태 갱신: Ari Lv.13 / Harbor\n");
}

// The end is acted on when the reader task sees it: the loop's wait ends at once, the new Discord
// is sent the activity the service named last, and the service is not asked again for it.
TEST(UpdateLoop, AnEndIsActedOnAtOnceAndTheActivityGoesBackWithoutAskingTheService) {
  Harness h;
  h.advanceTo(Harness::kStart);
  ASSERT_EQ(h.printed_, kShown12);
  h.printed_.clear();
  h.advanceTo(Harness::kStart + 40s);  // between two polls, as the loop waits
  h.endCurrent();
  ASSERT_TRUE(h.news_->waitUntil(std::chrono::steady_clock::now() + testing::kPatience))
      << "the end did not end the loop's wait";
  h.advanceTo(h.clock_);
  EXPECT_EQ(h.printed_, kEnded + kShown12);
  EXPECT_EQ(h.fetches_, 1);
  EXPECT_EQ(h.next_, Harness::kStart + Harness::kInterval) << "the poll keeps its schedule";
}

// While Discord is away its endpoints are tried once a second, whatever the interval: it gets the
// activity within a second of its return, from the last answer, with no request of its own.
TEST(UpdateLoop, WhileDiscordIsAwayItIsTriedEverySecondAndShownAtItsReturn) {
  Harness h;
  h.session_.config.IntervalSec = 600;
  h.advanceTo(Harness::kStart);
  h.printed_.clear();
  h.discordUp_ = false;
  h.endCurrent();
  Time next = h.advanceTo(Harness::kStart + 40s);
  EXPECT_EQ(h.printed_, kEnded);
  std::vector<Time> tries;
  while (next < Harness::kStart + 250s) {
    if (next >= Harness::kStart + 200s) h.discordUp_ = true;
    tries.push_back(next);
    next = h.advanceTo(next);
    if (h.state_.shown()) break;
  }
  EXPECT_EQ(h.printed_, kEnded + kShown12);
  EXPECT_EQ(h.fetches_, 1) << "the service was asked again for Discord's return";
  ASSERT_FALSE(tries.empty());
  EXPECT_LE(h.clock_ - (Harness::kStart + 200s), 1s) << "shown more than a second after its return";
  for (std::size_t i = 1; i < tries.size(); ++i)
    EXPECT_EQ(tries[i] - tries[i - 1], 1s) << "try " << i;
  EXPECT_EQ(h.connects_, static_cast<int>(tries.size()) + 1);
}

// A Discord that answers READY and ends every connection: tries spaced by a pause that doubles to
// a minute, and one line for the whole time.
TEST(UpdateLoop, ADiscordThatEndsEveryConnectionIsTriedLessAndLessAndSaidOnce) {
  Harness h;
  h.session_.config.IntervalSec = 600;
  h.advanceTo(Harness::kStart);
  h.printed_.clear();
  h.connects_ = 0;
  h.endsAfterReady_ = true;
  h.endCurrent();
  Time next = h.advanceTo(Harness::kStart + 60s);  // a connection that had lasted a minute
  std::vector<Time> tries = {Harness::kStart + 60s};  // the try at once after it
  while (next < Harness::kStart + 60s + 10min) {
    // The reader sees each end within moments; the loop is told.
    if (h.state_.connection()) {
      ASSERT_TRUE(testing::eventually([&] { return h.state_.connection()->ended().has_value(); }));
      h.advanceTo(h.clock_);
      continue;
    }
    tries.push_back(next);
    next = h.advanceTo(next);
  }
  EXPECT_EQ(h.printed_, kEnded) << "one line for the whole absence";
  std::vector<std::chrono::seconds> pauses;
  for (std::size_t i = 1; i < tries.size(); ++i)
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(tries[i] - tries[i - 1]));
  ASSERT_GE(pauses.size(), 8u);
  const std::vector<std::chrono::seconds> first(pauses.begin(), pauses.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_LE(h.connects_, 20) << "connections in ten minutes";
  EXPECT_EQ(h.fetches_, 2) << "one request per interval";
}

// The poll keeps the schedule set at start-up, and a connected, idle loop waits for the next poll
// and nothing sooner, however late it wakes.
TEST(UpdateLoop, EachWaitOfAnIdleLoopLastsUntilTheNextPoll) {
  const std::pair<std::int64_t, std::chrono::seconds> cases[] = {
      {14, 45s}, {20, 20s}, {600, 600s}};
  for (const auto& [configured, interval] : cases) {
    SCOPED_TRACE("configured " + std::to_string(configured));
    Harness h;
    h.session_.config.IntervalSec = configured;
    Time next = h.advanceTo(Harness::kStart);
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(next, Harness::kStart + interval * i) << "wait " << i;
      h.answer_ = status("Ari", 12 + i);
      next = h.advanceTo(next + 3ms);  // the loop wakes a little late
    }
    EXPECT_EQ(h.fetches_, 5);
    EXPECT_EQ(h.connects_, 0);
  }
}

// The loop waits for what runDue says, and runs it again when the wait ends.
TEST(UpdateLoop, RunsUntilItsWaitEnds) {
  struct Stop {};
  Harness h;
  std::vector<Time> waits;
  h.runtime_.loopClock.waitUntil = [&](Time deadline) {
    waits.push_back(deadline);
    if (waits.size() >= 2) throw Stop{};
    h.clock_ = deadline;
  };
  h.session_.connection = h.state_.connection();
  h.replies_ = Answer::Silent;  // nothing comes between the waits
  EXPECT_THROW(runUpdateLoop(std::move(h.session_), h.runtime_), Stop);
  EXPECT_EQ(waits, (std::vector<Time>{Harness::kStart + 45s, Harness::kStart + 90s}));
  EXPECT_EQ(h.fetches_, 2);
}

// An output that takes nothing (a stopped terminal, a selection in the console) holds up no request
// and no send: the lines wait for it, in order. Wine's console never holds a write for a selection
// as Windows' classic console does, so a writer that blocks stands in for it here.
TEST(UpdateLoop, AnOutputThatTakesNothingHoldsUpNoRequestAndNoSend) {
  std::mutex mu;
  std::condition_variable moved;
  bool stuck = true;
  std::string shown;
  OutputQueue output(
      [&](std::string_view text) {
        std::unique_lock lock(mu);
        moved.wait(lock, [&] { return !stuck; });
        shown += text;
      },
      [](std::string_view) {});
  ASSERT_TRUE(output.start([](std::function<void()> work) { return startTask(std::move(work)).has_value(); }));
  Harness h;
  h.runtime_.console.write = [&](std::string_view text) { output.write(std::string(text)); };
  for (int level = 12; level <= 14; ++level) {
    h.answer_ = status("Ari", level);
    h.advanceTo(Harness::kStart + Harness::kInterval * (level - 12));
  }
  EXPECT_EQ(h.fetches_, 3);
  ASSERT_TRUE(h.state_.shown());
  EXPECT_EQ(h.state_.shown()->lines.details, "Ari Lv.14") << "every change went out";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shown, "");
    stuck = false;
  }
  moved.notify_all();
  ASSERT_TRUE(output.flushUntil(std::chrono::steady_clock::now() + testing::kPatience));
  EXPECT_EQ(shown, kShown12 + "상태 갱신: Ari Lv.13 / Harbor\n상태 갱신: Ari Lv.14 / Harbor\n");
}

TEST(EffectiveInterval, BelowFifteenMeansFortyFive) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {14, 45}, {15, 15}, {0, 45}, {-5, 45}, {600, 600}, {45, 45},
      {INT64_MIN, 45}, {INT64_MAX, INT64_MAX}};
  for (auto [configured, expected] : cases)
    EXPECT_EQ(effectiveInterval(configured), expected) << "configured " << configured;
}


// --- Endpoints ------------------------------------------------------------------------------------

// Two endpoints, e0 and e1, with what listens at each as the test says, and the loop's clock moved
// by the test; the service names Ari at level 12 at once. Start-up found no Discord.
class TwoEndpoints {
 public:
  enum class Peer {
    absent,
    denied,      // there, with other rights
    silent,      // takes the handshake and answers READY only when the test says (ready())
    ready,       // answers like Discord
    endsAtOnce,  // takes the handshake and ends the connection
  };

  TwoEndpoints() {
    session.config.Token = "tok";
    session.config.ClientID = "777";
    session.config.IntervalSec = 45;
    session.startTime = 1'700'000'000;
    runtime.processId = 4242;
    runtime.nowNanos = [] { return std::int64_t{1'700'000'000'000'000'000}; };
    runtime.loopClock.now = [this] { return clock; };
    runtime.loopClock.wake = [news = news] { news->notify(); };
    runtime.console.write = [this](std::string_view s) { printed += s; };
    runtime.fetchMe = [this](const std::string&) -> Result<Me> {
      ++fetches;
      return status("Ari", 12);
    };
    runtime.discord = testing::fakeDialer({"e0", "e1"}, [this](const std::string& name) { return open(name); });
    runtime.discord.readyLimit = 50ms;
    runtime.discord.replyLimit = 300ms;
    state = firstState(session, runtime);
  }

  ~TwoEndpoints() {
    for (auto& [name, wire] : wires) wire->hangUp();
  }

  // The loop's turns at `when`, and again as long as news keeps coming (while an activity is in
  // flight, its answer is given a second to come); returns when it will look again.
  Time at(Time when) {
    clock = when;
    Time next = runDue(session, state, runtime);
    while (news->waitUntil(std::chrono::steady_clock::now() + (state.inFlight() ? 1000ms : 10ms)))
      next = runDue(session, state, runtime);
    return next;
  }

  // The loop's turns from now on, each when it asked to be woken, until `until`; returns the time
  // of the turn after which `done` held, if one came.
  std::optional<Time> runUntil(Time until, const std::function<bool()>& done) {
    Time next = at(clock);
    while (!done()) {
      if (next > until) return std::nullopt;
      next = at(next);
    }
    return clock;
  }

  // READY on the latest connection to `name`, which from then on answers like Discord: a Discord
  // that answers late.
  void ready(const std::string& name) {
    auto wire = latest(name);
    {
      std::lock_guard lock(wire->mu);
      wire->answer = testing::answerLikeDiscord;
    }
    wire->arrive(testing::readyFrame());
    EXPECT_TRUE(news->waitUntil(std::chrono::steady_clock::now() + testing::kPatience))
        << "the reader did not tell the loop";
  }

  std::shared_ptr<testing::FakePeer> latest(const std::string& name) {
    for (auto it = wires.rbegin(); it != wires.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }

  // The times of the loop's turns at which `name` was opened.
  std::vector<Time> opened(const std::string& name) const {
    std::vector<Time> times;
    for (const auto& [endpoint, when] : opens)
      if (endpoint == name) times.push_back(when);
    return times;
  }

  static constexpr Time kStart = Time(std::chrono::hours(1000));

  std::map<std::string, Peer> peers{{"e0", Peer::absent}, {"e1", Peer::absent}};
  std::map<std::string, std::int64_t> process{{"e0", 100}, {"e1", 101}};  // who listens there
  std::vector<std::pair<std::string, std::shared_ptr<testing::FakePeer>>> wires;
  std::vector<std::pair<std::string, Time>> opens;
  Session session;
  Runtime runtime;
  LoopState state;
  std::shared_ptr<Wakeup> news = std::make_shared<Wakeup>();
  std::string printed;
  int fetches = 0;
  Time clock = kStart;

 private:
  testing::FakeEndpoint open(const std::string& name) {
    opens.emplace_back(name, clock);
    const Peer peer = peers.at(name);
    if (peer == Peer::absent) return std::unexpected(testing::goneFailure(name));
    if (peer == Peer::denied)
      return std::unexpected(platform::OpenFailure{Failure::Code::denied, "open " + name + ": Access is denied",
                                                   "Access is denied"});
    auto wire = std::make_shared<testing::FakePeer>();
    wire->moreToCome = true;
    wire->process = process.at(name);
    testing::FakePeer* raw = wire.get();
    wire->answer = [peer, raw](const Frame& frame) -> std::string {
      if (peer == Peer::endsAtOnce) raw->moreToCome = false;
      return peer == Peer::ready ? testing::answerLikeDiscord(frame) : std::string();
    };
    wires.emplace_back(name, wire);
    return wire;
  }
};

bool shows(const TwoEndpoints& d) { return d.printed.find(kShown12) != std::string::npos; }

// A program that holds endpoint 0 and never answers, and a Discord on endpoint 1 whose READY comes
// later than the limit of a look: the activity goes to endpoint 1 as soon as READY comes, and
// again after Discord restarts there.
TEST(Endpoints, ASilentEndpointDoesNotHideALateReadyBehindIt) {
  using Peer = TwoEndpoints::Peer;
  TwoEndpoints d;
  d.peers = {{"e0", Peer::silent}, {"e1", Peer::silent}};
  d.at(TwoEndpoints::kStart);
  d.at(TwoEndpoints::kStart + 1s);
  ASSERT_NE(d.latest("e1"), nullptr) << "endpoint 1 tried in the same look";
  EXPECT_EQ(d.printed, "");
  d.ready("e1");  // within the watch, which lasts the reply limit (here 300 ms)
  d.at(TwoEndpoints::kStart + 1200ms);
  EXPECT_EQ(d.printed, kShown12);
  ASSERT_TRUE(d.state.link);
  EXPECT_EQ(d.state.link->endpoint, "e1");
  EXPECT_TRUE(d.latest("e0")->shutDown) << "the silent one let go";

  // Discord restarts on endpoint 1, late again; endpoint 0 still holds its place in silence.
  d.printed.clear();
  d.latest("e1")->quit();
  ASSERT_TRUE(testing::eventually([&] { return d.state.connection()->ended().has_value(); }));
  const Time restarted = TwoEndpoints::kStart + 10s;
  d.at(restarted);
  EXPECT_EQ(d.printed, kEnded);
  const auto back = d.runUntil(restarted + 5s, [&] {
    auto e1 = d.latest("e1");
    if (e1 && !e1->shutDown && e1->snapshot().size() == 1 && !d.state.connection()->answered()) d.ready("e1");
    return shows(d);
  });
  ASSERT_TRUE(back) << d.printed;
  EXPECT_LE(*back - restarted, 2s);
  EXPECT_EQ(d.state.link->endpoint, "e1");
}

// Endpoint 0 refuses (a Discord run with other rights) while the real one on endpoint 1 is away:
// however far endpoint 0's pause has grown, a Discord back on endpoint 1 is found within 2 s.
TEST(Endpoints, ABlockedEndpointHoldsUpNoOther) {
  using Peer = TwoEndpoints::Peer;
  for (std::chrono::milliseconds away : {500ms, 20000ms, 110000ms}) {
    SCOPED_TRACE("back after " + std::to_string(away.count()) + " ms");
    TwoEndpoints d;
    d.peers = {{"e0", Peer::denied}, {"e1", Peer::ready}};
    d.at(TwoEndpoints::kStart);
    ASSERT_TRUE(d.runUntil(TwoEndpoints::kStart + 3s, [&] { return shows(d); }));
    d.printed.clear();
    d.peers["e1"] = Peer::absent;
    d.latest("e1")->quit();
    ASSERT_TRUE(testing::eventually([&] { return d.state.connection()->ended().has_value(); }));
    const Time gone = d.clock + 40s;  // the connection had settled
    d.at(gone);
    EXPECT_TRUE(d.runUntil(gone + away, [] { return false; }) == std::nullopt);
    d.peers["e1"] = Peer::ready;
    const Time back = gone + away;
    const auto shown = d.runUntil(back + 5s, [&] { return shows(d); });
    ASSERT_TRUE(shown) << d.printed;
    EXPECT_LE(*shown - back, 2s);
    // Endpoint 0 was tried less and less meanwhile, and named once.
    if (away >= 20s) {
      EXPECT_LT(d.opened("e0").size(), d.opened("e1").size());
    }
    EXPECT_EQ(d.printed,
              kEnded +
                  "[!] e0: Access is denied - Discord 와 같은 권한으로 실행하세요 (둘 다 관리자, 또는 둘 다 아님)\n" +
                  kShown12);
  }
}

// The gaps between the looks that opened `name`, in whole seconds.
std::vector<std::chrono::seconds> gaps(const std::vector<Time>& times) {
  std::vector<std::chrono::seconds> out;
  for (std::size_t i = 1; i < times.size(); ++i)
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(times[i] - times[i - 1]));
  return out;
}

// An endpoint that ends every connection waits longer each time; a new process there, or a
// connection that lasted, starts the pause again from a second.
TEST(Endpoints, ThePauseOfAnEndpointStartsAgainForANewDiscordOrAConnectionThatLasted) {
  using Peer = TwoEndpoints::Peer;
  TwoEndpoints d;
  d.peers["e0"] = Peer::endsAtOnce;
  d.at(TwoEndpoints::kStart);
  d.runUntil(TwoEndpoints::kStart + 16s, [] { return false; });
  EXPECT_EQ(gaps(d.opened("e0")), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(gaps(d.opened("e1")).front(), 1s) << "the other endpoint is tried every second";

  // Another Discord process listens there now: from the try that meets it, at the end of the
  // pause that had grown, the pauses start from a second again.
  d.opens.clear();
  d.process["e0"] = 200;
  ASSERT_TRUE(d.runUntil(d.clock + 17s, [&] { return !d.opened("e0").empty(); }));
  d.runUntil(d.clock + 15s, [] { return false; });
  EXPECT_EQ(gaps(d.opened("e0")), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s}));

  // A Discord that stays a minute, then goes: the pause starts from a second again.
  d.peers["e0"] = Peer::ready;
  ASSERT_TRUE(d.runUntil(d.clock + 20s, [&] { return shows(d); }));
  d.peers["e0"] = Peer::endsAtOnce;
  d.latest("e0")->quit();
  ASSERT_TRUE(testing::eventually([&] { return d.state.connection()->ended().has_value(); }));
  d.opens.clear();
  d.at(d.clock + 60s);
  d.runUntil(d.clock + 4s, [] { return false; });
  EXPECT_EQ(gaps(d.opened("e0")), (std::vector<std::chrono::seconds>{1s, 2s}));
}

// An activity sent to a connection that never answered is given up at the reply limit, long
// before the next poll.
TEST(Endpoints, ASendToAConnectionThatNeverAnsweredIsGivenUpAtItsLimit) {
  using Peer = TwoEndpoints::Peer;
  TwoEndpoints d;
  d.peers["e0"] = Peer::silent;
  d.at(TwoEndpoints::kStart);
  d.at(TwoEndpoints::kStart + 1s);
  ASSERT_TRUE(d.state.link);
  d.at(TwoEndpoints::kStart + 45s);  // the poll: sent, as the only connection there is
  ASSERT_NE(d.state.inFlight(), nullptr);
  const auto sentTo = d.latest("e0");
  d.at(TwoEndpoints::kStart + 45s + 250ms);
  EXPECT_NE(d.state.inFlight(), nullptr);
  d.at(TwoEndpoints::kStart + 45s + 300ms);
  EXPECT_EQ(d.state.inFlight(), nullptr) << "given up at the limit";
  EXPECT_TRUE(sentTo->shutDown);
}

// The service hangs while Discord restarts: the loop acts on Discord as usual, and asks the service
// again only once the request on its way has come back.
TEST(Endpoints, ARequestThatHangsHoldsUpNothingElse) {
  using Peer = TwoEndpoints::Peer;
  TwoEndpoints d;
  d.session.config.IntervalSec = 15;
  d.peers["e0"] = Peer::ready;
  std::mutex mu;
  std::condition_variable released;
  bool hang = false, release = false;
  std::vector<std::thread> requests;
  // However the test ends, the requests are let go and their tasks joined.
  auto letGo = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    released.notify_all();
    for (auto& request : requests) request.join();
    requests.clear();
  };
  struct Ending {
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{letGo};
  int asked = 0;  // requests started, counted as the loop starts them
  d.runtime.runRequest = [&](std::function<void()> request) {
    ++asked;
    requests.emplace_back(std::move(request));
  };
  d.runtime.fetchMe = [&](const std::string&) -> Result<Me> {
    std::unique_lock lock(mu);
    ++d.fetches;
    if (hang) released.wait(lock, [&] { return release; });
    return status("Ari", 12);
  };
  ASSERT_TRUE(d.runUntil(TwoEndpoints::kStart + 3s, [&] { return shows(d); }));
  {
    std::lock_guard lock(mu);
    hang = true;
  }
  d.printed.clear();
  d.at(TwoEndpoints::kStart + 15s);  // the request that hangs
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return d.fetches == 2;
  }));
  d.latest("e0")->quit();
  ASSERT_TRUE(testing::eventually([&] { return d.state.connection()->ended().has_value(); }));
  d.peers["e0"] = Peer::absent;
  d.at(TwoEndpoints::kStart + 16s);
  EXPECT_EQ(d.printed, kEnded) << "the end is acted on while the service is asked";
  d.peers["e0"] = Peer::ready;
  const Time back = TwoEndpoints::kStart + 17s;
  d.at(back);
  const auto shown = d.runUntil(back + 5s, [&] { return shows(d); });
  ASSERT_TRUE(shown) << d.printed;
  EXPECT_LE(*shown - back, 2s);
  d.runUntil(TwoEndpoints::kStart + 40s, [] { return false; });  // two polls are due meanwhile
  EXPECT_EQ(asked, 2) << "no second request while one is on its way";
  letGo();
  d.at(TwoEndpoints::kStart + 41s);  // the answer is in: the next poll follows the schedule
  d.runUntil(TwoEndpoints::kStart + 46s, [] { return false; });
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace presence
