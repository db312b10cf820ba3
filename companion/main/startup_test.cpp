// Tests for start-up: switches, the token and application ID, the web page, Discord, the banner.
#include "main/startup.h"

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/fake_discord.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

namespace presence {
namespace {

using testing::TempDir;
using testing::writeBytes;

const BuildSettings kBuild{"https://status.example.test:8443", "1234567890123456789"};
constexpr std::string_view kPrompt = "vexlan server brimvaleon - access code (token) 를 입력하세요: ";
constexpr std::string_view kBanner = "실행 중... (Discord 프레즌스 갱신). 종료: Ctrl+C\n";

// A runtime that records everything start-up does, in order, and fakes Discord's endpoints.
struct Recorder {
  std::string output;
  std::vector<std::string> events;
  std::vector<std::string> typed;  // lines the user types, in order
  bool interrupted = false;         // Ctrl+C ends the read of the prompt instead
  bool discordRunning = true;
  std::map<std::string, platform::OpenFailure> refusing;  // endpoints there that will not open
  bool readerFails = false;
  std::string closeWith;  // when set, Discord answers the handshake with this CLOSE and ends
  std::shared_ptr<testing::FakePeer> wire = std::make_shared<testing::FakePeer>();
  std::int64_t clock = 1'700'000'000'123'456'789;

  std::vector<Attention> attentions;  // asked for after the lines written
  std::string path;            // the settings file
  std::string fileAtConfirmation;  // its bytes when the prompt's save was confirmed

  // Ends the wire, so that no reader task outlives the test.
  ~Recorder() { wire->hangUp(); }

  Runtime runtime() {
    wire->onWrite = [this](const std::string& frame) {
      events.push_back("frame op " + std::to_string(static_cast<unsigned char>(frame.at(0))));
    };
    // Discord answers the handshake with READY; its reader task runs.
    wire->moreToCome = true;
    wire->answer = [this](const Frame& frame) {
      if (frame.op != kHandshakeOp) return std::string();
      if (!closeWith.empty()) {
        wire->moreToCome = false;  // called under the wire's lock
        return encodeFrame(kCloseOp, closeWith);
      }
      return testing::readyFrame();
    };
    Runtime r;
    r.console.write = [this](std::string_view s) {
      output += s;
      if (s.starts_with("저장했습니다: ")) fileAtConfirmation = testing::slurp(path);
    };
    r.console.attention = [this](Attention why) { attentions.push_back(why); };
    r.console.readLine = [this]() -> std::optional<std::string> {
      events.push_back("read line");
      if (interrupted) return std::nullopt;
      if (typed.empty()) return std::string();
      auto line = typed.front();
      typed.erase(typed.begin());
      return line;
    };
    r.openBrowser = [this](const std::string& url) { events.push_back("open " + url); };
    r.discord = testing::fakeDialer(
        {"discord-ipc-0", "discord-ipc-9"}, [this](const std::string& name) -> testing::FakeEndpoint {
          events.push_back("connect " + name);
          if (auto refused = refusing.find(name); refused != refusing.end())
            return std::unexpected(refused->second);
          if (!discordRunning) return std::unexpected(testing::goneFailure(name));
          return wire;
        });
    r.discord.startTask = [this](std::function<void()> task) -> Status {
      if (readerFails) {
        events.push_back("reader failed");
        return fail("Resource temporarily unavailable");
      }
      events.push_back("reader started");
      return startTask(std::move(task));
    };
    r.startUpPause = [this](std::chrono::milliseconds d) {
      events.push_back("pause " + std::to_string(d.count()) + " ms");
      clock += d.count() * 1'000'000;
    };
    r.nowNanos = [this] {
      events.push_back("clock");
      return clock;
    };
    return r;
  }
};

int count(const std::string& haystack, std::string_view needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
    ++n;
  return n;
}

// After a failed start the window of a double-clicked program would vanish with the failure
// line; only a console that belongs to the program alone waits for Enter.
TEST(CloseAfterFailure, WaitsForEnterOnlyInAConsoleOfItsOwn) {
  struct Case {
    int processes;  // processes attached to the console, this one included
    bool inputIsConsole;
    bool window;    // the console has a window
    bool waits;
  };
  const Case cases[] = {
      {1, true, true, true},    // double-clicked: the window closes with the program
      {2, true, true, false},   // started from cmd or PowerShell: the shell keeps the window
      {3, true, true, false},
      {1, false, true, false},  // input from a pipe or a file: nobody can press Enter
      {0, false, false, false}, // no console at all (or a system without the notion)
      {0, true, true, false},
      {1, true, false, false},  // started hidden (a scheduled task, CREATE_NO_WINDOW): nobody sees it
  };
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.processes) + (c.inputIsConsole ? " console" : " pipe") +
                              (c.window ? " window" : " no window");
    EXPECT_EQ(waitsBeforeClosing(c.processes, c.inputIsConsole, c.window), c.waits) << where;
    Recorder r;
    Runtime rt = r.runtime();
    EXPECT_EQ(closeAfterFailure(1, c.processes, c.inputIsConsole, c.window, rt.console), 1) << where;
    EXPECT_EQ(r.output, c.waits ? "Enter 를 누르면 창이 닫힙니다.\n" : "") << where;
    EXPECT_EQ(r.events, c.waits ? std::vector<std::string>{"read line"} : std::vector<std::string>{})
        << where;
  }
}

TEST(StartUp, FirstRunWithoutDiscordPromptsSavesTwiceAndExitsWithOne) {
  TempDir dir;
  Recorder rec;
  rec.typed = {"  my-code \n"};
  rec.discordRunning = false;
  const std::string path = dir.file("presence.json");
  rec.path = path;
  auto rt = rec.runtime();

  auto result = startUp({}, dir.path().string(), kBuild, rt);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), 1);
  EXPECT_EQ(rec.output, std::string(kPrompt) + "저장했습니다: " + path + "\n" +
                            "[!] discord ipc not found (Discord 실행 중인지 확인): " +
                            platform::notFoundDetail(rt.discord.endpoints, "open discord-ipc-9: gone") +
                            "\n");
  // First the prompt's save, with no application yet; then the default application is filled in.
  EXPECT_EQ(rec.fileAtConfirmation,
            "{\n  \"token\": \"my-code\",\n  \"client_id\": \"\",\n"
            "  \"lang\": \"ko\",\n  \"open_game\": false,\n  \"interval_sec\": 45\n}");
  EXPECT_EQ(testing::slurp(path),
            "{\n  \"token\": \"my-code\",\n  \"client_id\": \"1234567890123456789\",\n"
            "  \"lang\": \"ko\",\n  \"open_game\": false,\n  \"interval_sec\": 45\n}");
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"read line", "connect discord-ipc-0", "connect discord-ipc-9"}));
}

// Run from a temporary folder (Explorer's copy out of a zip, another unpacker's folder), the
// program says so before anything else, and then starts as it would anywhere: the settings are
// still read and saved there.
TEST(StartUp, ATemporaryFolderIsNamedFirstAndStartUpGoesOn) {
  const std::string warning =
      "[!] zip 파일 안이나 임시 폴더에서 실행 중이어서 설정이 남지 않습니다. zip 을 전용 폴더(예: "
      "C:\\Games\\vexlan-presence)에 압축을 풀고 거기서 실행하세요.\n";
  const struct {
    const char* name;
    bool temporary;
    std::optional<std::string> settings;  // the file before start-up
    std::string next;                     // what follows the warning, or starts the output
  } cases[] = {
      {"first start in a temporary folder", true, std::nullopt, std::string(kPrompt)},
      {"damaged settings in a temporary folder", true, R"({"token":"abc","interval_sec":"x"})",
       "[!] 설정 파일을 읽을 수 없어 기본값을 사용합니다: "},
      {"first start elsewhere", false, std::nullopt, std::string(kPrompt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("presence.json");
    if (c.settings) writeBytes(path, *c.settings);
    Recorder rec;
    rec.typed = {"code\n"};
    rec.discordRunning = false;
    rec.path = path;
    auto rt = rec.runtime();
    std::vector<std::string> asked;
    rt.inTemporaryFolder = [&](const std::string& folder) {
      asked.push_back(folder);
      return c.temporary;
    };

    (void)startUp({}, dir.path().string(), kBuild, rt);

    EXPECT_EQ(asked, std::vector<std::string>{dir.path().string()});
    EXPECT_EQ(count(rec.output, warning), c.temporary ? 1 : 0) << rec.output;
    EXPECT_TRUE(rec.output.starts_with((c.temporary ? warning : "") + c.next)) << rec.output;
    EXPECT_EQ(loadConfig(path).config.Token, c.settings ? "abc" : "code") << "saved all the same";
  }
}

// Ctrl+C at the prompt (Ctrl+Break too) is not an answer: start-up ends there, with the file as
// the switches left it, no page opened, no Discord looked for and nothing printed after the
// prompt, and main ends the program as the keys would have.
TEST(StartUp, AnInterruptedPromptEndsStartUpWithoutSaving) {
  TempDir dir;
  const std::string path = dir.file("presence.json");
  writeBytes(path, R"({"token":"old","client_id":"","open_game":true})");
  Recorder rec;
  rec.interrupted = true;
  auto rt = rec.runtime();

  auto result = startUp(std::vector<std::string>{"-reset", "-open"}, dir.path().string(), kBuild, rt);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kInterrupted);
  EXPECT_EQ(rec.output, kPrompt);
  EXPECT_EQ(rec.events, std::vector<std::string>{"read line"});
  EXPECT_EQ(testing::slurp(path),
            "{\n  \"token\": \"\",\n  \"client_id\": \"\",\n  \"lang\": \"ko\",\n"
            "  \"open_game\": true,\n  \"interval_sec\": 45\n}")
      << "only the reset's save, and no application ID filled in";
}

// Discord running with other rights (as administrator, or as another user): its endpoint is there
// but refuses, the rest do not exist, and the not-found line says only where it looked (or, on
// Windows, why the last pipe did not open). The line after it names the first endpoint that would not open, with the system's
// reason, and only a refusal of access gets the advice about rights: a busy pipe or a process out
// of handles is named as it is. (Wine grants every pipe's access, so Windows' answer comes through
// the opener here.)
TEST(StartUp, WithoutDiscordTheFirstEndpointThatRefusedIsNamedWithItsReason) {
  using platform::OpenFailure;
  using Kind = OpenFailure::Kind;
  const OpenFailure denied0{Kind::denied, "open discord-ipc-0: Access is denied", "Access is denied"};
  const OpenFailure busy1{Kind::other, "open discord-ipc-1: All pipe instances are busy",
                          "All pipe instances are busy"};
  const OpenFailure denied9{Kind::denied, "open discord-ipc-9: Access is denied", "Access is denied"};
  const OpenFailure tooLong0{Kind::absent, "connect discord-ipc-0: File name too long",
                             "File name too long"};
  const OpenFailure files0{Kind::other, "connect discord-ipc-0: Too many open files",
                           "Too many open files"};
  const std::vector<std::string> endpoints = {"discord-ipc-0", "discord-ipc-1", "discord-ipc-9"};
  // The not-found line after the last endpoint tried failed so.
  auto notFound = [&endpoints](const std::string& lastFailure) {
    return "[!] discord ipc not found (Discord 실행 중인지 확인): " +
           platform::notFoundDetail(endpoints, lastFailure) + "\n";
  };
  const std::string gone = "open discord-ipc-9: gone";
  const std::string advice = " - Discord 와 같은 권한으로 실행하세요 (둘 다 관리자, 또는 둘 다 아님)\n";
  const struct {
    const char* name;
    std::map<std::string, OpenFailure> refusing;
    std::string printed;
  } cases[] = {
      {"none refuses", {}, notFound(gone)},
      {"the first refuses",
       {{"discord-ipc-0", denied0}},
       notFound(gone) + "[!] discord-ipc-0: Access is denied" + advice},
      {"the last refuses",
       {{"discord-ipc-9", denied9}},
       notFound(denied9.text) + "[!] discord-ipc-9: Access is denied" + advice},
      {"a busy pipe before a refusing one is named without the advice",
       {{"discord-ipc-1", busy1}, {"discord-ipc-9", denied9}},
       notFound(denied9.text) + "[!] discord-ipc-1: All pipe instances are busy\n"},
      {"a name too long is nothing there", {{"discord-ipc-0", tooLong0}}, notFound(gone)},
      {"another failure is named without the advice", {{"discord-ipc-0", files0}},
       notFound(gone) + "[!] discord-ipc-0: Too many open files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeBytes(dir.file("presence.json"), R"({"token":"tok","client_id":"42"})");
    Recorder rec;
    rec.discordRunning = false;
    rec.refusing = c.refusing;
    auto rt = rec.runtime();
    rt.discord.endpoints = endpoints;

    auto result = startUp({}, dir.path().string(), kBuild, rt);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), 1);
    EXPECT_EQ(rec.output, c.printed);
  }
}

TEST(StartUp, WithDiscordStartsReaderThenHandshakesThenPausesThenReadsTheClock) {
  TempDir dir;
  writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"12345","interval_sec":14})");
  Recorder rec;
  auto rt = rec.runtime();

  auto session = startUp({}, dir.path().string(), kBuild, rt);

  ASSERT_TRUE(session);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"connect discord-ipc-0", "reader started",
                                                  "frame op 0", "pause 500 ms", "clock"}));
  auto frames = rec.wire->snapshot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], testing::kHandshake12345);
  EXPECT_EQ(rec.output, kBanner);
  EXPECT_EQ(session->config.IntervalSec, 14) << "the loop makes 45 of it";
  EXPECT_EQ(session->startTime, 1'700'000'000) << "whole seconds after the half-second pause";
  EXPECT_EQ(session->config.Token, "t");
  EXPECT_EQ(testing::slurp(dir.file("presence.json")),
            R"({"token":"t","client_id":"12345","interval_sec":14})")
      << "nothing to fill in, so the file is not written";
}

TEST(StartUp, ReaderThatCannotStartGivesUpTheConnectionButNotTheProgram) {
  TempDir dir;
  writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"12345"})");
  Recorder rec;
  rec.readerFails = true;
  auto rt = rec.runtime();

  auto session = startUp({}, dir.path().string(), kBuild, rt);

  ASSERT_TRUE(session) << "only a missing Discord ends start-up";
  EXPECT_EQ(session->connection, nullptr) << "the loop must try again";
  EXPECT_TRUE(rec.wire->shutDown) << "the given-up connection is closed";
  EXPECT_TRUE(rec.wire->snapshot().empty()) << "no handshake on a connection nobody reads";
  EXPECT_EQ(rec.output, "[!] start reader task: Resource temporarily unavailable\n" +
                            std::string(kBanner));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"connect discord-ipc-0", "reader failed",
                                                  "pause 500 ms", "clock"}));
}

// Discord takes the connection and closes it: an application it does not know ends start-up with
// the reason and what to check; any other reason leaves the loop to try again.
TEST(StartUp, DiscordThatClosesTheConnectionAtOnce) {
  struct Case {
    std::string close;
    std::string output;
    bool exits;
  };
  const Case cases[] = {
      {R"({"code":4000,"message":"Invalid Client ID"})",
       "[!] Discord closed the connection: 4000 Invalid Client ID - presence.json 의 client_id 가 "
       "Discord 에 등록된 애플리케이션 ID 인지 확인하세요\n",
       true},
      {R"({"code":1000,"message":"Normal Closure"})",
       "[!] discord 연결 끊김, 재연결 시도: Discord closed the connection: 1000 Normal Closure\n" +
           std::string(kBanner),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    TempDir dir;
    writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"12345"})");
    Recorder rec;
    rec.closeWith = c.close;
    auto rt = rec.runtime();

    auto session = startUp({}, dir.path().string(), kBuild, rt);

    EXPECT_EQ(rec.output, c.output);
    EXPECT_TRUE(rec.wire->shutDown) << "the ended connection is closed";
    if (c.exits) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), 1);
    } else {
      ASSERT_TRUE(session);
      EXPECT_EQ(session->connection, nullptr) << "a connection Discord ended is no connection";
    }
  }
}

// Waiting for Discord, a start without it goes on to the loop, which looks for Discord; one that
// Discord refuses for the application ID too, since its loop says so at its first try.
TEST(StartUp, WaitingForDiscordGoesOnWithoutIt) {
  const std::string waiting = "Discord 를 기다리는 중... (Discord 가 실행되면 자동으로 연결합니다)\n";
  struct Case {
    std::vector<std::string> args;
    bool discordRunning;
    std::string close;  // Discord's CLOSE for the handshake, when it sends one
    std::string output;
  };
  const Case cases[] = {
      {{"--wait-for-discord"}, false, "", waiting + std::string(kBanner)},
      {{"-wait-for-discord", "--wait-for-discord"}, false, "", waiting + std::string(kBanner)},
      {{"--wait-for-discord"}, true, R"({"code":4000,"message":"Invalid Client ID"})",
       std::string(kBanner)},
      {{"--wait-for-discord"}, true, "", std::string(kBanner)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.close);
    TempDir dir;
    writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"12345"})");
    Recorder rec;
    rec.discordRunning = c.discordRunning;
    rec.closeWith = c.close;
    auto rt = rec.runtime();

    auto session = startUp(c.args, dir.path().string(), kBuild, rt);

    ASSERT_TRUE(session);
    EXPECT_EQ(rec.output, c.output);
    EXPECT_EQ(session->connection != nullptr, c.discordRunning && c.close.empty());
    EXPECT_TRUE(rec.attentions.empty());
  }
  // Switches are matched exactly.
  TempDir dir;
  writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"12345"})");
  Recorder rec;
  rec.discordRunning = false;
  auto rt = rec.runtime();
  auto session = startUp(std::vector<std::string>{"--Wait-For-Discord", "/wait-for-discord"},
                         dir.path().string(), kBuild, rt);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), 1);
}

TEST(StartUp, LinesThePlayerMustActOnAskForAttention) {
  struct Case {
    const char* what;
    std::function<void(TempDir&, Recorder&)> arrange;
    std::vector<Attention> expected;
  };
  const Case cases[] = {
      {"a damaged file",
       [](TempDir& dir, Recorder&) { writeBytes(dir.file("presence.json"), R"({"token":"t","lang":1})"); },
       {Attention::settingsFile}},
      {"a file that cannot be saved",
       [](TempDir& dir, Recorder&) {
         writeBytes(dir.file("presence.json"), R"({"token":"t"})");
         // The replacement cannot be moved onto a folder.
         std::filesystem::remove(std::filesystem::u8path(dir.file("presence.json")));
         std::filesystem::create_directory(std::filesystem::u8path(dir.file("presence.json")));
       },
       {Attention::settingsFile}},
      {"an application Discord does not know",
       [](TempDir& dir, Recorder& rec) {
         writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"1"})");
         rec.closeWith = R"({"code":4000,"message":"Invalid Client ID"})";
       },
       {Attention::applicationRefused}},
      {"settings that are fine", [](TempDir& dir, Recorder&) {
         writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"1"})");
       }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Recorder rec;
    c.arrange(dir, rec);
    auto rt = rec.runtime();
    rt.inTemporaryFolder = [](const std::string&) { return false; };
    (void)startUp({}, dir.path().string(), kBuild, rt);
    EXPECT_EQ(rec.attentions, c.expected) << rec.output;
  }
  TempDir dir;
  writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"1"})");
  Recorder rec;
  auto rt = rec.runtime();
  rt.inTemporaryFolder = [](const std::string&) { return true; };
  (void)startUp({}, dir.path().string(), kBuild, rt);
  EXPECT_EQ(rec.attentions, std::vector<Attention>{Attention::temporaryFolder}) << rec.output;
}

TEST(StartUp, EmptyClientIdGetsTheDefaultWrittenBack) {
  TempDir dir;
  writeBytes(dir.file("presence.json"), R"({"token":"t","client_id":"","lang":"ja","interval_sec":20})");
  Recorder rec;
  auto rt = rec.runtime();
  auto session = startUp({}, dir.path().string(), kBuild, rt);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->config.ClientID, kBuild.defaultClientID);
  EXPECT_EQ(session->config.IntervalSec, 20);
  EXPECT_EQ(testing::slurp(dir.file("presence.json")),
            "{\n  \"token\": \"t\",\n  \"client_id\": \"1234567890123456789\",\n"
            "  \"lang\": \"ja\",\n  \"open_game\": false,\n  \"interval_sec\": 20\n}");
  auto frames = rec.wire->snapshot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(testing::payloadOf(frames[0]), R"({"client_id":"1234567890123456789","v":1})");
}

struct SwitchCase {
  const char* name;
  std::vector<std::string> args;
  bool openGame;
  int pagesOpened;
  int prompts;
  int failedSaves;  // saves are counted through a settings folder that refuses them
};

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, OpensThePageAtMostOnceAndResetsPerOccurrence) {
  const SwitchCase& c = GetParam();
  TempDir dir;
  // The file is readable, but a folder stands where the save's temporary file would go, so every
  // save fails and reports itself once.
  const std::string path = dir.file("presence.json");
  writeBytes(path, std::string(R"({"token":"old","client_id":"42","open_game":)") +
                       (c.openGame ? "true" : "false") + "}");
  std::filesystem::create_directory(std::filesystem::u8path(
      path + ".tmp-" + std::to_string(platform::processId())));
  Recorder rec;
  rec.typed = {"new\n"};
  rec.discordRunning = false;
  auto rt = rec.runtime();

  auto result = startUp(c.args, dir.path().string(), kBuild, rt);

  ASSERT_FALSE(result);
  int opened = 0;
  for (const auto& e : rec.events) {
    if (e.starts_with("open ")) {
      ++opened;
      EXPECT_EQ(e, "open https://status.example.test:8443/");
    }
  }
  EXPECT_EQ(opened, c.pagesOpened);
  EXPECT_EQ(count(rec.output, kPrompt), c.prompts);
  EXPECT_EQ(count(rec.output, "[!] 설정 저장 실패: "), c.failedSaves) << rec.output;
  // The page opens before Discord is looked for.
  if (c.pagesOpened > 0) {
    EXPECT_LT(std::find(rec.events.begin(), rec.events.end(), "open https://status.example.test:8443/"),
              std::find(rec.events.begin(), rec.events.end(), "connect discord-ipc-0"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, SwitchTest,
    ::testing::Values(
        SwitchCase{"None", {}, false, 0, 0, 0},
        SwitchCase{"Open", {"-open"}, false, 1, 0, 0},
        SwitchCase{"DoubleDashOpen", {"--open"}, false, 1, 0, 0},
        SwitchCase{"OpenGameSetting", {}, true, 1, 0, 0},
        SwitchCase{"OpenSwitchAndSettingOpenOnce", {"--open", "-open"}, true, 1, 0, 0},
        SwitchCase{"CaseAndPrefixMustMatch", {"-Open", "/open", "open", "---open", "-RESET", "/reset"},
                   false, 0, 0, 0},
        SwitchCase{"Reset", {"-reset"}, false, 0, 1, 2},
        SwitchCase{"ResetTwiceSavesTwicePromptsOnce", {"-reset", "--reset"}, false, 0, 1, 3},
        SwitchCase{"ResetAndOpen", {"x", "--reset", "--open"}, false, 1, 1, 2}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST(StartUp, ResetKeepsEveryOtherSettingAndSavesTheNewToken) {
  TempDir dir;
  const std::string path = dir.file("presence.json");
  writeBytes(path, R"({"token":"old","client_id":"42","lang":"ja","open_game":false,"interval_sec":30})");
  Recorder rec;
  rec.typed = {"fresh\n"};
  auto rt = rec.runtime();
  auto session = startUp(std::vector<std::string>{"-reset"}, dir.path().string(), kBuild, rt);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->config.Token, "fresh");
  EXPECT_EQ(testing::slurp(path),
            "{\n  \"token\": \"fresh\",\n  \"client_id\": \"42\",\n  \"lang\": \"ja\",\n"
            "  \"open_game\": false,\n  \"interval_sec\": 30\n}");
}

TEST(StartUp, DamagedSettingsAreReportedBackedUpAndStillUsed) {
  TempDir dir;
  const std::string path = dir.file("presence.json");
  const std::string damaged = R"({"token":"abc","client_id":"42","interval_sec":"60"})";
  writeBytes(path, damaged);
  Recorder rec;
  auto rt = rec.runtime();
  auto session = startUp({}, dir.path().string(), kBuild, rt);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->config.Token, "abc") << "no prompt: the token was read";
  EXPECT_TRUE(rec.output.starts_with("[!] 설정 파일을 읽을 수 없어 기본값을 사용합니다: json: "))
      << rec.output;
  EXPECT_EQ(count(rec.output, kPrompt), 0);
  EXPECT_EQ(testing::slurp(path + ".bak"), damaged);
}

// Settings that exist but cannot be read: with "-reset" start-up saves three times. Moved aside,
// all three saves go ahead; when the file cannot be moved (a folder holds the backup name), each
// save is reported as failed, nothing claims to have saved, and the file keeps its bytes.
struct UnreadableStartCase {
  const char* name;
  bool backupNameTaken;
};

class UnreadableStartTest : public ::testing::TestWithParam<UnreadableStartCase> {};

TEST_P(UnreadableStartTest, EverySaveIsAllowedOrRefusedTogether) {
  const UnreadableStartCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("presence.json");
  const std::string original = R"({"token":"old","client_id":"42","lang":"ja","interval_sec":30})";
  writeBytes(path, original);
  if (c.backupNameTaken) std::filesystem::create_directory(std::filesystem::u8path(path + ".bak"));
  Recorder rec;
  rec.typed = {"new\n"};
  rec.discordRunning = false;
  auto rt = rec.runtime();
  {
    testing::UnreadableFile unreadable(path);
    ASSERT_EQ(unreadable.problem(), "");
    ASSERT_FALSE(startUp(std::vector<std::string>{"-reset"}, dir.path().string(), kBuild, rt));
  }

  EXPECT_TRUE(rec.output.starts_with("[!] 설정 파일을 읽을 수 없어 기본값을 사용합니다: ")) << rec.output;
  EXPECT_EQ(count(rec.output, kPrompt), 1);
  if (c.backupNameTaken) {
    EXPECT_EQ(count(rec.output, "[!] 설정 저장 실패: write " + path + ": "), 3) << rec.output;
    EXPECT_EQ(count(rec.output, "저장했습니다"), 0) << rec.output;
    EXPECT_EQ(testing::slurp(path), original);
  } else {
    EXPECT_EQ(count(rec.output, "[!] 읽지 못한 설정 파일을 옮겨 두었습니다: " + path + ".bak\n"), 1)
        << rec.output;
    EXPECT_EQ(count(rec.output, "저장했습니다: " + path + "\n"), 1) << rec.output;
    EXPECT_EQ(count(rec.output, "설정 저장 실패"), 0) << rec.output;
    EXPECT_EQ(testing::slurp(path + ".bak"), original);
    EXPECT_EQ(testing::slurp(path),
              "{\n  \"token\": \"new\",\n  \"client_id\": \"1234567890123456789\",\n"
              "  \"lang\": \"ko\",\n  \"open_game\": false,\n  \"interval_sec\": 45\n}");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UnreadableStartTest,
    ::testing::Values(UnreadableStartCase{"MovedAside", false},
                      UnreadableStartCase{"CannotBeMoved", true}),
    [](const ::testing::TestParamInfo<UnreadableStartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace presence
