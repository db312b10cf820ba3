// The text of a JSON reader's failure as the program shows it, shared by every module that reads JSON.
#pragma once

#include <string>
#include <string_view>

namespace presence {

/// "json: " and the reader's message `what` without the library's "[json.exception.…] " tag, with
/// any invalid UTF-8 replaced (the message quotes the bytes read last, which may end inside a
/// multi-byte character).
std::string jsonFailureText(std::string_view what);

}  // namespace presence
