// Tests for the masked line of the access-code prompt: what is kept and what the console shows.
#include "platform/console.h"

#include <gtest/gtest.h>

namespace presence::platform {
namespace {

struct MaskCase {
  const char* name;
  std::string keys;  // bytes as they arrive from the keyboard
  std::string text;  // the line when it ended (or when the keys ran out)
  std::string shown;
  bool done;
};

class MaskedLineTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedLineTest, KeepsTheTypedTextAndShowsOnlyStars) {
  MaskedLine line;
  std::string shown;
  bool done = false;
  for (char key : GetParam().keys) {
    ASSERT_FALSE(done) << "a key after the end of the line";
    MaskedLine::Step step = line.feed(key);
    shown += step.echo;
    done = step.done;
  }
  EXPECT_EQ(line.text(), GetParam().text);
  EXPECT_EQ(shown, GetParam().shown);
  EXPECT_EQ(done, GetParam().done);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MaskedLineTest,
    ::testing::Values(
        MaskCase{"EnterAsCarriageReturn", "s3cret\r", "s3cret", "******\n", true},
        MaskCase{"EnterAsLineFeed", "ab\n", "ab", "**\n", true},
        MaskCase{"NotEndedYet", " a b ", " a b ", "*****", false},
        MaskCase{"EmptyLine", "\r", "", "\n", true},
        // One star per character, not per byte: three Hangul syllables are nine bytes.
        MaskCase{"HangulIsOneStarPerSyllable", "한글키\r", "한글키", "***\n", true},
        MaskCase{"FourByteCharacter", "a\xF0\x9F\x94\x91" "b\r", "a\xF0\x9F\x94\x91" "b", "***\n",
                 true},
        MaskCase{"DeleteKeyTakesBackOneCharacter", "abx\x7F" "c\r", "abc", "***\b \b*\n", true},
        MaskCase{"CtrlHTakesBackOneCharacter", "abx\x08" "c\r", "abc", "***\b \b*\n", true},
        MaskCase{"BackspaceTakesAWholeSyllable", "a한\x7F\x7F" "b\r", "b", "**\b \b\b \b*\n", true},
        MaskCase{"BackspaceOnEmptyLineShowsNothing", "\x7F\x7F" "a\r", "a", "*\n", true},
        MaskCase{"OtherControlKeysAreIgnored", "a\x1B\x01\x15" "b\r", "ab", "**\n", true},
        // A pasted code arrives as one run of bytes; its line break ends the line.
        MaskCase{"PasteWithLineBreak", "live-\xEC\xBD\x94\xEB\x93\x9C\r", "live-코드",
                 "*******\n", true}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace presence::platform
