// Tests for the text helpers: what reaches the console of text from outside the program.
#include "common/text.h"

#include <gtest/gtest.h>

namespace presence {
namespace {

// Names, maps and messages from the service and from Discord, as a terminal would otherwise act on
// them: clear the screen, set the title, go back to the start of the line, start a C1 sequence.
TEST(ConsoleSafe, ShowsControlCharactersAsMarksAndKeepsTheRest) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain Hangul and a line end", "상태 갱신: 아리 Lv.3 / 항구\n", "상태 갱신: 아리 Lv.3 / 항구\n"},
      {"clear the screen", "A\x1b[2J\n", "A\u241B[2J\n"},
      {"set the title", "\x1b]0;owned\x07 Harbor\n", "\u241B]0;owned\u2407 Harbor\n"},
      {"carriage return over the line", "Ari\rfake line\n", "Ari\u240Dfake line\n"},
      {"a line feed inside is not the line's end", "a\nb\n", "a\u240Ab\n"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\u2409b\u2400c\u2421"},
      {"C1 CSI and NEL", "x\u009B2Jy\u0085z", "x\uFFFD2Jy\uFFFDz"},
      {"a raw C1 byte is not UTF-8", "x\x9b" "2J\n", "x\uFFFD2J\n"},
      {"no line end, as a window title", "vexlan-presence - A\x1b[2J", "vexlan-presence - A\u241B[2J"},
      {"the characters around the controls stay", "\u00A0\u00FF\u2028\U0001F600", "\u00A0\u00FF\u2028\U0001F600"},
      {"empty", "", ""},
      {"a line end alone", "\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleSafe(c.text), c.shown) << c.what;
}

}  // namespace
}  // namespace presence
