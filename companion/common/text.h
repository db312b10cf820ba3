// UTF-8 text helpers shared by the modules: repair of invalid sequences, case folding, trimming.
#pragma once

#include <string>
#include <utility>
#include <string_view>

namespace presence {

/// Decodes the UTF-8 sequence that starts at `pos`: its code point and its length in bytes, or
/// length 0 when the bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> decodeUtf8At(std::string_view text, std::size_t pos);

/// `text` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// `text` without leading and trailing white space (ASCII and Unicode white space); invalid UTF-8
/// is repaired first.
std::string trimSpace(std::string_view text);

/// `text` made safe to show on a console or terminal, which would act on control characters
/// (clear the screen, set the window title, move the cursor back over a line): U+0000-U+001F and
/// U+007F become their visible control pictures (ESC as U+241B "␛", CR as U+240D "␍", DEL as U+2421
/// "␡"), U+0080-U+009F become U+FFFD, and so does every byte that is not valid UTF-8. A line feed
/// that ends the text is its line's end and stays; everything else is unchanged.
std::string consoleSafe(std::string_view text);

}  // namespace presence
