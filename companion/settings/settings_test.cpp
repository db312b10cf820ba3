// Tests for the settings file, its reading and writing, and the access-code prompt.
#include "settings/settings.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

namespace presence {

// How a failed comparison shows a Config.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{Token \"" << c.Token << "\", ClientID \"" << c.ClientID << "\", Lang \"" << c.Lang
      << "\", OpenGame " << c.OpenGame << ", IntervalSec " << c.IntervalSec << "}";
}

namespace {

using testing::slurp;
using testing::TempDir;
using testing::writeBytes;

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::u8path(path)); }

const SaveBlock kNoBlock;

TEST(SaveConfig, WritesFiveKeysInOrderWithTwoSpacesAndNoFinalLineBreak) {
  TempDir dir;
  const auto path = dir.file("presence.json");
  ASSERT_TRUE(saveConfig(path, Config{}, kNoBlock));
  EXPECT_EQ(slurp(path),
            "{\n  \"token\": \"\",\n  \"client_id\": \"\",\n  \"lang\": \"ko\",\n"
            "  \"open_game\": false,\n  \"interval_sec\": 45\n}");

  Config custom{.Token = "a\"b\\c", .ClientID = "1234567890123456789", .Lang = "한국",
                .OpenGame = true, .IntervalSec = -7};
  ASSERT_TRUE(saveConfig(path, custom, kNoBlock));
  EXPECT_EQ(slurp(path),
            "{\n  \"token\": \"a\\\"b\\\\c\",\n  \"client_id\": \"1234567890123456789\",\n"
            "  \"lang\": \"한국\",\n  \"open_game\": true,\n  \"interval_sec\": -7\n}");
  auto back = loadConfig(path);
  EXPECT_TRUE(back.warnings.empty());
  EXPECT_EQ(back.config, custom);
}

// Files of earlier versions, which never held the key, are written as they were until it is set.
TEST(SaveConfig, WritesHideWhenOfflineLastAndOnlyWhenItIsSet) {
  TempDir dir;
  const auto path = dir.file("presence.json");
  Config hiding{.Token = "t", .HideWhenOffline = true};
  ASSERT_TRUE(saveConfig(path, hiding, kNoBlock));
  EXPECT_EQ(slurp(path),
            "{\n  \"token\": \"t\",\n  \"client_id\": \"\",\n  \"lang\": \"ko\",\n"
            "  \"open_game\": false,\n  \"interval_sec\": 45,\n  \"hide_when_offline\": true\n}");
  EXPECT_EQ(loadConfig(path).config, hiding);
  hiding.HideWhenOffline = false;
  ASSERT_TRUE(saveConfig(path, hiding, kNoBlock));
  EXPECT_EQ(slurp(path).find("hide_when_offline"), std::string::npos);
}

// Whatever stood at the file's place or at the temporary file's place, the saved file is the
// owner's alone. The temporary file is named after this process, so one left by an earlier run
// with the same id is reused.
struct OwnerOnlyCase {
  const char* name;
  const char* openBefore;  // where a world-accessible file stands: "", "target" or "temporary"
};

class SaveConfigOwnerOnlyTest : public ::testing::TestWithParam<OwnerOnlyCase> {};

TEST_P(SaveConfigOwnerOnlyTest, LeavesOnlyTheOwnerWithAccess) {
  TempDir dir;
  const auto path = dir.file("presence.json");
  const std::string before = GetParam().openBefore;
  if (!before.empty()) {
    const auto open =
        before == "target" ? path : path + ".tmp-" + std::to_string(platform::processId());
    writeBytes(open, "{}");
    ASSERT_TRUE(testing::makeWorldAccessible(open));
    ASSERT_NE(testing::ownerOnlyProblem(open), "") << "the fixture should start world-accessible";
  }
  ASSERT_TRUE(saveConfig(path, Config{.Token = "secret"}, kNoBlock));
  EXPECT_EQ(testing::ownerOnlyProblem(path), "");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"presence.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, SaveConfigOwnerOnlyTest,
    ::testing::Values(OwnerOnlyCase{"NewFile", ""}, OwnerOnlyCase{"OverAnOpenFile", "target"},
                      OwnerOnlyCase{"OverAnOpenTemporaryFile", "temporary"}),
    [](const ::testing::TestParamInfo<OwnerOnlyCase>& info) { return std::string(info.param.name); });

// A save that fails before anything was written (the folder is missing) and one that fails at the
// last step, the rename, after the temporary file was written and flushed (a folder holds the
// file's name). Either way the failure names the path and leaves nothing of its own behind.
struct SaveFailureCase {
  const char* name;
  const char* file;    // inside the test's folder
  bool folderAtPath;   // a folder with a file in it stands where the file goes
};

class SaveConfigFailureTest : public ::testing::TestWithParam<SaveFailureCase> {};

TEST_P(SaveConfigFailureTest, NamesThePathAndLeavesNoFile) {
  const SaveFailureCase& c = GetParam();
  TempDir dir;
  const auto path = dir.file(c.file);
  if (c.folderAtPath) {
    std::filesystem::create_directory(std::filesystem::u8path(path));
    writeBytes(path + "/kept", "x");
  }
  auto saved = saveConfig(path, Config{.Token = "secret"}, kNoBlock);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text.starts_with("write " + path + ": ")) << saved.error().text;
  EXPECT_GT(saved.error().text.size(), ("write " + path + ": ").size())
      << "the system's reason is missing";
  EXPECT_EQ(saveFailureLine(saved.error()), "[!] 설정 저장 실패: " + saved.error().text);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, c.folderAtPath ? std::vector<std::string>{c.file} : std::vector<std::string>{})
      << "the temporary file must be removed";
  if (c.folderAtPath) {
    EXPECT_EQ(slurp(path + "/kept"), "x");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SaveConfigFailureTest,
    ::testing::Values(SaveFailureCase{"MissingFolder", "missing-folder/presence.json", false},
                      SaveFailureCase{"RenameOntoAFolder", "presence.json", true}),
    [](const ::testing::TestParamInfo<SaveFailureCase>& info) { return std::string(info.param.name); });

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  Config expected;
  bool warns;
};

class LoadConfigTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfigTest, ReadsWhatItCanAndKeepsUnreadableFiles) {
  const LoadCase& c = GetParam();
  TempDir dir;
  const auto path = dir.file("presence.json");
  if (c.file) writeBytes(path, *c.file);

  LoadedConfig loaded = loadConfig(path);

  EXPECT_EQ(loaded.config, c.expected);
  if (c.warns) {
    ASSERT_EQ(loaded.warnings.size(), 1u);
    EXPECT_TRUE(loaded.warnings[0].starts_with("[!] 설정 파일을 읽을 수 없어 기본값을 사용합니다: json: "))
        << loaded.warnings[0];
    EXPECT_EQ(slurp(path + ".bak"), *c.file) << "the unreadable bytes must be kept";
    EXPECT_EQ(testing::ownerOnlyProblem(path + ".bak"), "");
  } else {
    EXPECT_TRUE(loaded.warnings.empty()) << loaded.warnings[0];
    EXPECT_FALSE(exists(path + ".bak"));
  }
  if (c.file) {
    EXPECT_EQ(slurp(path), *c.file) << "loading must not change the file";
  }
}

const Config kDefaults{};

INSTANTIATE_TEST_SUITE_P(
    Files, LoadConfigTest,
    ::testing::Values(
        LoadCase{"Missing", std::nullopt, kDefaults, false},
        LoadCase{"OnlyInterval", R"({"interval_sec":60})", {.IntervalSec = 60}, false},
        LoadCase{"KeysInAnyCase", R"({"LANG":"ja","Token":" t ","Client_ID":"9","OPEN_GAME":true})",
                 {.Token = " t ", .ClientID = "9", .Lang = "ja", .OpenGame = true}, false},
        LoadCase{"UnknownAndNestedKeysIgnored",
                 R"({"extra":{"token":"no","list":[1,{"lang":"x"}]},"token":"yes"})",
                 {.Token = "yes"}, false},
        LoadCase{"HideWhenOfflineInAnyCase", R"({"Hide_When_Offline":true})",
                 {.HideWhenOffline = true}, false},
        LoadCase{"HideWhenOfflineOfTheWrongType", R"({"hide_when_offline":"yes","token":"a"})",
                 {.Token = "a"}, true},
        LoadCase{"NullKeepsDefault", R"({"lang":null,"token":"a"})", {.Token = "a"}, false},
        LoadCase{"WhitespaceAndOrderFree", "\n\t{ \"interval_sec\" : 15 ,\r\n \"token\":\"z\" }\n",
                 {.Token = "z", .IntervalSec = 15}, false},
        LoadCase{"InvalidUtf8BecomesReplacement", "{\"token\":\"a\xff" "b\"}",
                 {.Token = "a\xEF\xBF\xBD" "b"}, false},
        LoadCase{"WrongTypeKeepsOtherFields", R"({"token":"abc","interval_sec":"60"})",
                 {.Token = "abc"}, true},
        LoadCase{"FractionalInterval", R"({"interval_sec":1.5,"lang":"ja"})", {.Lang = "ja"}, true},
        LoadCase{"IntervalOutOfRange", R"({"interval_sec":9223372036854775808})", kDefaults, true},
        LoadCase{"ObjectForString", R"({"token":{"a":1},"lang":"ja"})", {.Lang = "ja"}, true},
        LoadCase{"CutOffKeepsWhatWasRead", R"({"token":"abc","lang":"j)", {.Token = "abc"}, true},
        LoadCase{"NotJson", "token=abc", kDefaults, true},
        LoadCase{"Empty", "", kDefaults, true},
        LoadCase{"ArrayAtTop", R"([{"token":"abc"}])", kDefaults, true},
        LoadCase{"TrailingData", R"({"token":"abc"} {"token":"def"})", {.Token = "abc"}, true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(LoadConfig, ReplacesAnOlderBackup) {
  TempDir dir;
  const auto path = dir.file("presence.json");
  writeBytes(path + ".bak", "old backup");
  writeBytes(path, "{broken");
  loadConfig(path);
  EXPECT_EQ(slurp(path + ".bak"), "{broken");
}

// A settings file that exists but cannot be read: its content was never seen, so it is moved to
// the backup name before anything is saved over it, and when it cannot be moved (here a folder
// holds the backup name) every save of the run is refused and the file is left as it was.
struct UnreadableCase {
  const char* name;
  bool backupNameTaken;
};

class UnreadableSettingsTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableSettingsTest, TheUnreadContentSurvives) {
  const UnreadableCase& c = GetParam();
  TempDir dir;
  const auto path = dir.file("presence.json");
  const std::string original = R"({"token":"mine","client_id":"42","lang":"ja","interval_sec":90})";
  writeBytes(path, original);
  if (c.backupNameTaken) {
    std::filesystem::create_directory(std::filesystem::u8path(path + ".bak"));
    writeBytes(path + ".bak/kept", "x");
  }
  std::string output;
  Console console{[&](std::string_view s) { output += s; }, [] { return std::string("typed\n"); }};
  Config config;
  LoadedConfig loaded;
  {
    testing::UnreadableFile unreadable(path);
    ASSERT_EQ(unreadable.problem(), "");
    loaded = loadConfig(path);
    config = loaded.config;
    ensureToken(config, path, loaded.saveBlock, console);
    config.ClientID = "1234567890123456789";
    auto again = saveConfig(path, config, loaded.saveBlock);
    EXPECT_EQ(again.has_value(), !c.backupNameTaken);
  }

  EXPECT_EQ(loaded.config.Token, "") << "nothing of the file was read";
  ASSERT_GE(loaded.warnings.size(), 1u);
  EXPECT_TRUE(loaded.warnings[0].starts_with("[!] 설정 파일을 읽을 수 없어 기본값을 사용합니다: read "))
      << loaded.warnings[0];
  const std::string prompt = "vexlan server brimvaleon - access code (token) 를 입력하세요: ";
  if (c.backupNameTaken) {
    EXPECT_EQ(loaded.warnings.size(), 1u);
    ASSERT_TRUE(loaded.saveBlock);
    EXPECT_TRUE(loaded.saveBlock->text.starts_with("write " + path + ": ")) << loaded.saveBlock->text;
    EXPECT_EQ(output, prompt + saveFailureLine(*loaded.saveBlock) + "\n");
    EXPECT_EQ(slurp(path), original) << "the unread file must stay as it was";
    EXPECT_EQ(slurp(path + ".bak/kept"), "x");
  } else {
    EXPECT_EQ(loaded.warnings,
              (std::vector<std::string>{loaded.warnings[0],
                                        "[!] 읽지 못한 설정 파일을 옮겨 두었습니다: " + path + ".bak"}));
    EXPECT_FALSE(loaded.saveBlock);
    EXPECT_EQ(output, prompt + "저장했습니다: " + path + "\n");
    EXPECT_EQ(slurp(path + ".bak"), original) << "the backup must hold the unread bytes";
    EXPECT_EQ(slurp(path), serializeConfig(config));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableSettingsTest,
    ::testing::Values(UnreadableCase{"MovedAsideThenSaved", false},
                      UnreadableCase{"CannotBeMovedSoNothingIsSaved", true}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

// Found by fuzzing (tests/fuzz, parse_config): the reader's text quotes the bytes it read last, and
// it may stop inside a multi-byte character, so the problem shown on the console held half of one.
TEST(ParseConfig, ProblemTextIsValidUtf8WhereverTheReaderStops) {
  const std::string cases[] = {
      "\xFF",                                   // becomes U+FFFD, which the reader takes for a bad BOM
      "{\"open_game\":tr\xC3\xA9}",              // a literal cut inside "é"
      "{\"token\":\"a\" \xE6\xB8\xAF}",           // a character where a comma belongs
      "{\"interval_sec\":1\xF0\x9F\x98\x80}",      // a number followed by an emoji
  };
  for (const auto& bytes : cases) {
    ParsedConfig parsed = parseConfig(bytes);
    ASSERT_TRUE(parsed.problem) << bytes;
    EXPECT_TRUE(parsed.problem->starts_with("json: ")) << *parsed.problem;
    EXPECT_EQ(parsed.problem->find("[json.exception"), std::string::npos) << *parsed.problem;
    EXPECT_NO_THROW((void)nlohmann::json(*parsed.problem).dump()) << "not valid UTF-8: " << *parsed.problem;
  }
}


// The first problem is the one shown, named by the key as the file spells it.
TEST(ParseConfig, ProblemTextNamesTheFirstProblem) {
  const struct {
    std::string bytes;
    std::string problem;
  } cases[] = {
      {R"("abc")", "json: the settings file is a string, not an object"},
      {"5", "json: the settings file is a number, not an object"},
      {"[]", "json: the settings file is an array, not an object"},
      {R"({"Token":5})", "json: \"Token\" should be a string, not a number"},
      {R"({"open_game":"yes"})", "json: \"open_game\" should be a boolean, not a string"},
      {R"({"interval_sec":1.5})", "json: \"interval_sec\" should be an integer, not the number 1.5"},
      {R"({"interval_sec":9223372036854775808})",
       "json: interval_sec 9223372036854775808 does not fit in 64 bits"},
      {R"({"lang":["ja"],"token":{}})", "json: \"lang\" should be a string, not an array"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConfig(c.bytes).problem, c.problem) << c.bytes;
}
constexpr std::string_view kHangulWarning =
    "[!] 입력한 access code 에 한글이 들어 있습니다. 한글 입력 모드였을 수 있습니다: 한/영 키로 영문으로 "
    "바꾸고 -reset 으로 실행해 다시 입력하세요.\n";

struct PromptCase {
  const char* name;
  std::string stored;
  std::string typed;   // what standard input delivers for the line
  bool prompts;
  std::string token;   // the token afterwards
  bool hangul = false;  // the line about Hangul follows the confirmation
};

class EnsureTokenTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(EnsureTokenTest, PromptsOnlyForBlankTokensAndSavesTheTrimmedAnswer) {
  const PromptCase& c = GetParam();
  TempDir dir;
  const auto path = dir.file("presence.json");
  std::string output;
  int reads = 0;
  Console console{[&](std::string_view s) { output += s; },
                  [&] { ++reads; return c.typed; }};
  Config config{.Token = c.stored};

  EXPECT_TRUE(ensureToken(config, path, kNoBlock, console));

  EXPECT_EQ(config.Token, c.token);
  if (c.prompts) {
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(output, "vexlan server brimvaleon - access code (token) 를 입력하세요: 저장했습니다: " +
                          path + "\n" + std::string(c.hangul ? kHangulWarning : ""));
    EXPECT_EQ(loadConfig(path).config.Token, c.token);
  } else {
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(output, "");
    EXPECT_FALSE(exists(path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EnsureTokenTest,
    ::testing::Values(
        PromptCase{"StoredTokenKeptWithItsBlanks", " abc ", "", false, " abc "},
        PromptCase{"BlankStoredTokenCountsAsMissing", "   ", "code\n", true, "code"},
        PromptCase{"TypedBlanksAndCrLfRemoved", "", "  \tcode 1 \r\n", true, "code 1"},
        PromptCase{"UnicodeSpacesRemoved", "", "\u3000\u00a0code\u2003\u0085\n", true, "code"},
        PromptCase{"EmptyLineSavesEmptyToken", "", "\n", true, ""},
        PromptCase{"EndOfInputSavesEmptyToken", "", "", true, ""},
        PromptCase{"LineWithoutLineFeedAtEndOfInput", "", " last", true, "last"},
        PromptCase{"InvalidUtf8Replaced", "", "a\xc3(\xff" "b\n", true,
                   "a\xEF\xBF\xBD(\xEF\xBF\xBD" "b"},
        // "live-code" typed in 한글 mode: kept as typed, and the line says why it will fail.
        PromptCase{"HangulKeptAsTypedAndNamed", "", " ㅣㅑㅍㄷ-챙ㄷ\r\n", true, "ㅣㅑㅍㄷ-챙ㄷ", true},
        PromptCase{"OneSyllableAmongLatinLetters", "", "abc한def\n", true, "abc한def", true},
        PromptCase{"StoredHangulTokenIsNotTyped", "챙ㄷ", "", false, "챙ㄷ"},
        PromptCase{"OtherScriptsAreNotHangul", "", "ｃｏｄｅ-コード-代码-é\n", true, "ｃｏｄｅ-コード-代码-é"}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

// Ctrl+C or Ctrl+Break at a Windows console ends the pending read with nothing and
// ERROR_OPERATION_ABORTED while the control handler ends the program on another thread. Under Wine
// the keys take the whole console down, so the reader here answers as the console's reader does
// then (console_test-win32 gives that reader the console's answers). What was typed is no code:
// nothing is stored, saved or printed after the prompt.
TEST(EnsureToken, AnInterruptedPromptSavesNothing) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // the settings file before the prompt
  } cases[] = {
      {"first start", std::nullopt},
      {"after -reset", R"({"token":"","client_id":"42","lang":"ja"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("presence.json");
    if (c.file) writeBytes(path, *c.file);
    std::string output;
    Console console{[&](std::string_view s) { output += s; },
                    []() -> std::optional<std::string> { return std::nullopt; }};
    Config config{.ClientID = "42"};

    EXPECT_FALSE(ensureToken(config, path, kNoBlock, console));

    EXPECT_EQ(config.Token, "");
    EXPECT_EQ(output, "vexlan server brimvaleon - access code (token) 를 입력하세요: ");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.file ? std::vector<std::string>{"presence.json"} : std::vector<std::string>{})
        << "no temporary file either";
    if (c.file) {
      EXPECT_EQ(slurp(path), *c.file);
    }
  }
}

// The UTF-8 bytes of `c`.
std::string utf8(char32_t c) {
  auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (c < 0x80) return {byte(c)};
  if (c < 0x800) return {byte(0xC0 | (c >> 6)), byte(0x80 | (c & 0x3F))};
  if (c < 0x10000) return {byte(0xE0 | (c >> 12)), byte(0x80 | ((c >> 6) & 0x3F)), byte(0x80 | (c & 0x3F))};
  return {byte(0xF0 | (c >> 18)), byte(0x80 | ((c >> 12) & 0x3F)), byte(0x80 | ((c >> 6) & 0x3F)),
          byte(0x80 | (c & 0x3F))};
}

// Each block of Hangul letters from its first code point to its last, and the code points just
// outside each.
TEST(ContainsHangul, FindsEveryBlockOfHangulLetters) {
  const struct {
    char32_t c;
    bool hangul;
  } cases[] = {
      {0x10FF, false}, {0x1100, true},  {0x11FF, true},  {0x1200, false},  // jamo
      {0x312F, false}, {0x3130, true},  {0x318F, true},  {0x3190, false},  // compatibility jamo
      {0xA95F, false}, {0xA960, true},  {0xA97F, true},  {0xA980, false},  // jamo extended A
      {0xABFF, false}, {0xAC00, true},  {0xD7A3, true},  {0xD7A4, false},  // syllables
      {0xD7AF, false}, {0xD7B0, true},  {0xD7FF, true},                    // jamo extended B
      {0xFF9F, false}, {0xFFA0, true},  {0xFFDC, true},  {0xFFDD, false},  // half-width jamo
      {U'a', false},   {0x3042, false}, {0x4E00, false}, {0x1F600, false},
  };
  for (const auto& c : cases) {
    const std::string text = "code-" + utf8(c.c) + "-1";
    EXPECT_EQ(containsHangul(text), c.hangul) << std::hex << "U+" << static_cast<unsigned>(c.c);
  }
  EXPECT_FALSE(containsHangul(""));
  EXPECT_FALSE(containsHangul("\xea\xb0")) << "a syllable's first two bytes are no letter";
  EXPECT_TRUE(containsHangul("\xff\xea\xb0\x80")) << "a syllable after a byte that is no UTF-8";
}

// A typed answer that holds Hangul is named after the save, whether or not the save went ahead.
TEST(EnsureToken, NamesHangulAfterAFailedSaveToo) {
  TempDir dir;
  const auto path = dir.file("no-such-folder/presence.json");
  std::string output;
  Console console{[&](std::string_view s) { output += s; }, [] { return std::string("챙ㄷ\n"); }};
  Config config;
  ensureToken(config, path, kNoBlock, console);
  EXPECT_EQ(config.Token, "챙ㄷ");
  EXPECT_TRUE(output.starts_with("vexlan server brimvaleon - access code (token) 를 입력하세요: "
                                 "[!] 설정 저장 실패: "))
      << output;
  EXPECT_TRUE(output.ends_with(kHangulWarning)) << output;
}

TEST(EnsureToken, ReportsAFailedSaveInsteadOfConfirming) {
  TempDir dir;
  const auto path = dir.file("no-such-folder/presence.json");
  std::string output;
  Console console{[&](std::string_view s) { output += s; }, [] { return std::string("tok\n"); }};
  Config config;
  ensureToken(config, path, kNoBlock, console);
  EXPECT_EQ(config.Token, "tok") << "the run goes on with the typed token";
  EXPECT_TRUE(output.starts_with("vexlan server brimvaleon - access code (token) 를 입력하세요: "
                                 "[!] 설정 저장 실패: "))
      << output;
  EXPECT_EQ(output.find("저장했습니다"), std::string::npos);
}

}  // namespace
}  // namespace presence
