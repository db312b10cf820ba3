// Console input and output in UTF-8, whatever the Windows console code page is.
#pragma once

#include <string>
#include <string_view>

namespace presence::platform {

/// Writes UTF-8 text to standard output at once (no buffering survives the call). On a Windows
/// console the text is shown through the wide-character API so Hangul is right in any code page;
/// redirected output receives the UTF-8 bytes unchanged. Failures are ignored: there is nowhere
/// else to report them.
void writeOut(std::string_view utf8);

/// Reads one line from standard input: everything up to and including the next line feed, or up to
/// the end of input. Returns the empty string at end of input or on a read error. Text typed at a
/// Windows console is returned as UTF-8; redirected input is returned byte for byte.
std::string readLine();

}  // namespace presence::platform
