// The text of a JSON reader's failure as the program shows it.
#include "common/json_text.h"

#include "common/text.h"

namespace presence {

std::string jsonFailureText(std::string_view what) {
  constexpr std::string_view kTag = "[json.exception.";
  if (auto end = what.find("] "); what.starts_with(kTag) && end != std::string_view::npos)
    what.remove_prefix(end + 2);
  return "json: " + toValidUtf8(what);
}

}  // namespace presence
