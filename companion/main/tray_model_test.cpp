// Tests for what the tray program shows: tooltip, menu, notices, recent lines and the Run value.
#include "main/tray_model.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"

namespace presence::tray {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Texts fitted to a WCHAR field: at most its units, whole code points only, "…" when cut. A name
// in Hangul is one unit a syllable but three bytes; an emoji is two units and four bytes.
TEST(FitToUtf16, KeepsWholeCodePointsWithinTheUnits) {
  const struct {
    const char* what;
    std::string text;
    std::size_t units;
    std::string fitted;
  } cases[] = {
      {"fits as it is", "아리 Lv.12", 127, "아리 Lv.12"},
      {"exactly the limit", repeat("가", 127), 127, repeat("가", 127)},
      {"one over: cut with the ellipsis", repeat("가", 128), 127, repeat("가", 126) + "…"},
      {"bytes are not units: 127 syllables are 381 bytes", repeat("항", 200), 127, repeat("항", 126) + "…"},
      {"a surrogate pair that would straddle the cut goes whole",
       repeat("a", 125) + "\U0001F600" + "b", 127, repeat("a", 125) + "…"},
      {"a surrogate pair that fits before the ellipsis stays",
       repeat("a", 124) + "\U0001F600" + "bc", 127, repeat("a", 124) + "\U0001F600" + "…"},
      {"invalid bytes count as the U+FFFD they become", "a\xff" "b", 3, "a\uFFFDb"},
      {"no room", "abc", 0, ""},
      {"room for the ellipsis alone", "abc", 1, "…"},
  };
  for (const auto& c : cases) {
    const std::string fitted = fitToUtf16(c.text, c.units);
    EXPECT_EQ(fitted, c.fitted) << c.what;
    EXPECT_LE(utf16Length(fitted), c.units) << c.what;
    EXPECT_EQ(toValidUtf8(fitted), fitted) << c.what << ": a sequence was split";
  }
}

// The core's window titles, as the status item and the tooltip say them.
TEST(TrayStatus, ComesFromTheCoresTitle) {
  const struct {
    std::string title;
    std::string status;
  } cases[] = {
      {"vexlan-presence", "Discord 연결됨, 표시할 상태 없음"},
      {"vexlan-presence - Ari Lv.12 / Harbor", "Ari Lv.12 / Harbor"},
      {"vexlan-presence - Discord 연결 안 됨", "Discord 연결 안 됨"},
      {"vexlan-presence - 상태 숨김: 오프라인", "상태 숨김: 오프라인"},
      {"vexlan-presence - a - b", "a - b"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusForTitle(c.title), c.status) << c.title;
}

TEST(TrayTooltip, NamesTheProgramOverTheStatusWithinTheLimit) {
  EXPECT_EQ(tooltipFor("Ari Lv.12 / Harbor"), "vexlan-presence\nAri Lv.12 / Harbor");
  // Details and state of up to 128 units each, as Discord takes them: the tooltip is cut.
  const std::string longest = repeat("아", 128) + " / " + repeat("리", 128);
  const std::string tip = tooltipFor(longest);
  EXPECT_EQ(utf16Length(tip), kTooltipUnits);
  EXPECT_TRUE(tip.starts_with("vexlan-presence\n아아"));
  EXPECT_TRUE(tip.ends_with("아…"));
}

// The menu in each state: which items are greyed and ticked, and names with "&" shown as typed.
TEST(TrayMenu, LabelsTicksAndGreyedItemsFollowTheState) {
  // The flags of MenuState: running, hideWhenOffline, startsWithWindows, askingForCode.
  const struct {
    const char* what;
    bool running, hide, starts, asking;
    std::vector<Command> greyed;
    std::vector<Command> ticked;
  } cases[] = {
      {"starting: the loop takes no requests yet", false, false, false, false,
       {Command::status, Command::hideWhenOffline, Command::newAccessCode}, {}},
      {"running", true, false, false, false, {Command::status}, {}},
      {"running, both ticked", true, true, true, false, {Command::status},
       {Command::hideWhenOffline, Command::startWithWindows}},
      {"the code dialog open", true, false, false, true, {Command::status, Command::newAccessCode}, {}},
      {"start with Windows is there before the loop runs", false, false, true, false,
       {Command::status, Command::hideWhenOffline, Command::newAccessCode}, {Command::startWithWindows}},
  };
  const std::vector<std::pair<Command, std::string>> labels = {
      {Command::recentLines, "최근 기록 보기"},       {Command::webPage, "게임 웹 페이지 열기"},
      {Command::hideWhenOffline, "플레이 중일 때만 표시"}, {Command::startWithWindows, "Windows 시작 시 실행"},
      {Command::newAccessCode, "새 access code 입력..."}, {Command::quit, "종료"},
  };
  for (const auto& c : cases) {
    MenuState state;
    state.status = "Ari Lv.12 / Harbor";
    state.running = c.running;
    state.hideWhenOffline = c.hide;
    state.startsWithWindows = c.starts;
    state.askingForCode = c.asking;
    const auto menu = menuFor(state);
    ASSERT_EQ(menu.size(), 7u) << c.what;
    EXPECT_EQ(menu[0].command, Command::status) << c.what;
    EXPECT_EQ(menu[0].label, state.status) << c.what;
    EXPECT_EQ(menu.back().command, Command::quit) << c.what;
    for (const auto& item : menu) {
      const bool greyed = std::ranges::find(c.greyed, item.command) != c.greyed.end();
      const bool ticked = std::ranges::find(c.ticked, item.command) != c.ticked.end();
      EXPECT_EQ(item.greyed, greyed) << c.what << ": item " << static_cast<unsigned>(item.command);
      EXPECT_EQ(item.ticked, ticked) << c.what << ": item " << static_cast<unsigned>(item.command);
    }
    for (const auto& [command, label] : labels) {
      auto item = std::ranges::find(menu, command, &MenuItem::command);
      ASSERT_NE(item, menu.end()) << c.what;
      EXPECT_EQ(item->label, label) << c.what;
    }
  }
  MenuState named;
  named.status = "Tom & Jerry Lv.3 / A&&B";
  EXPECT_EQ(menuFor(named)[0].label, "Tom && Jerry Lv.3 / A&&&&B");
}

// One notice per cause in a run, with the line written just before it; other causes still come.
TEST(TrayNotices, OnePerCauseWithTheLineBeforeIt) {
  Notices notices;
  notices.wrote("[!] api status 401\n");
  auto first = notices.take(Attention::accessCodeRefused);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "[!] api status 401");
  EXPECT_FALSE(first->title.empty());
  notices.wrote("[!] api status 403\n");
  EXPECT_FALSE(notices.take(Attention::accessCodeRefused)) << "a second notice for the same cause";
  notices.wrote("[!] 설정 저장 실패: disk full\n");
  auto settings = notices.take(Attention::settingsFile);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->text, "[!] 설정 저장 실패: disk full");
  EXPECT_TRUE(notices.take(Attention::temporaryFolder));
  EXPECT_TRUE(notices.take(Attention::applicationRefused));
  EXPECT_FALSE(notices.take(Attention::settingsFile));
  // A line longer than a balloon holds is cut to szInfo's room.
  Notices longer;
  longer.wrote(repeat("가", 400) + "\n");
  auto cut = longer.take(Attention::temporaryFolder);
  ASSERT_TRUE(cut);
  EXPECT_EQ(utf16Length(cut->text), kNoticeTextUnits);
}

TEST(TrayRecentLines, KeepsTheLastLinesWithTheirTimes) {
  RecentLines lines(3);
  lines.add("10:00:00", "vexlan server brimvaleon - access code (token) 를 입력하세요: ");
  lines.add("10:00:05", "저장했습니다: C:\\Games\\presence.json\n");
  lines.add("10:00:06", "실행 중... (Discord 프레즌스 갱신). 종료: Ctrl+C\n");
  EXPECT_EQ(lines.joined("\r\n"),
            "10:00:00 vexlan server brimvaleon - access code (token) 를 입력하세요: \r\n"
            "10:00:05 저장했습니다: C:\\Games\\presence.json\r\n"
            "10:00:06 실행 중... (Discord 프레즌스 갱신). 종료: Ctrl+C");
  lines.add("10:00:50", "상태 갱신: Ari Lv.12 / Harbor\n");
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines.joined("\n").starts_with("10:00:05 저장했습니다")) << "the oldest goes first";
  EXPECT_TRUE(lines.joined("\n").ends_with("10:00:50 상태 갱신: Ari Lv.12 / Harbor"));
  RecentLines two;
  two.add("t", "a\nb\n");
  EXPECT_EQ(two.joined("|"), "t a|t b");
  for (int i = 0; i < 1000; ++i) two.add("t", "x\n");
  EXPECT_EQ(two.size(), kRecentLinesKept);
}

bool asciiCaseless(std::string_view a, std::string_view b) { return equalsIgnoringCase(a, b); }

TEST(TrayRunValue, IsTheQuotedPath) {
  EXPECT_EQ(runValueFor("C:\\Program Files\\vexlan\\vexlan-presence-tray.exe"),
            "\"C:\\Program Files\\vexlan\\vexlan-presence-tray.exe\"");
}

// The tick: the Run value names this very exe, however the path was written; a moved exe or
// another program's path leaves it unticked.
TEST(TrayRunValue, NamesThisExeOnly) {
  const std::string exe = "C:\\Games\\vexlan presence\\vexlan-presence-tray.exe";
  const struct {
    const char* what;
    std::string data;
    bool names;
  } cases[] = {
      {"as written", runValueFor(exe), true},
      {"other case", "\"c:\\games\\VEXLAN PRESENCE\\Vexlan-Presence-Tray.EXE\"", true},
      {"with arguments after the quotes", "\"" + exe + "\" --wait-for-discord", true},
      {"leading blanks", "  \"" + exe + "\"", true},
      {"unquoted, the path ends at the blank", exe, false},
      {"unquoted path without blanks", "C:\\Games\\vexlan-presence-tray.exe", false},
      {"the exe moved", "\"D:\\Old\\vexlan presence\\vexlan-presence-tray.exe\"", false},
      {"the console program", "\"C:\\Games\\vexlan presence\\vexlan-presence.exe\"", false},
      {"a longer path that begins the same", "\"" + exe + ".old\"", false},
      {"an open quote", "\"" + exe, false},
      {"empty quotes", "\"\"", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runValueNames(c.data, exe, asciiCaseless), c.names) << c.what;
  EXPECT_TRUE(runValueNames("C:\\Games\\t.exe", "C:\\Games\\t.exe", asciiCaseless));
}

}  // namespace
}  // namespace presence::tray
