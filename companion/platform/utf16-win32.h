// UTF-8 <-> UTF-16 conversion for the Windows implementation files only (private to platform/).
#pragma once

#include <string>
#include <string_view>

namespace presence::platform {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

}  // namespace presence::platform
