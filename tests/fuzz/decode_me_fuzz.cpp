// Fuzz target: the body of the status service's answer through presence::decodeMe.
//
// Properties, whatever the body:
//  - a failure's text starts with "json: " and is valid UTF-8;
//  - a decoded Me holds valid UTF-8 texts, and the Me written back as JSON with the service's keys
//    decodes to the same Me;
//  - compared with the JSON library's document parser reading the first value the same lenient
//    way: a body whose first value is not JSON fails, a first value that is not an object fails,
//    and an object without repeated keys (ignoring ASCII case) decodes exactly when every known key
//    holds null or a value of its type (an integer in 64 bits for "level"), to those values.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json_reference.h"
#include "status_client/me.h"

namespace {

using namespace presence;
using namespace presence::fuzz;

// What decodeMe should make of a first value that the document parser reads as `doc`, an object
// with no repeated keys; `decodes` is false when a known key holds a value of the wrong type.
struct Expected {
  Me me;
  bool decodes = true;
};

Expected expectedFrom(const nlohmann::json& doc) {
  Expected e;
  for (const auto& [key, value] : doc.items()) {
    auto is = [&](std::string_view name) { return equalsAsciiNoCase(key, name); };
    bool known = is("ok") || is("online") || is("char") || is("map_name_ko") || is("map_name_ja") || is("level");
    if (!known || value.is_null()) continue;
    if (is("ok") || is("online")) {
      if (!value.is_boolean()) e.decodes = false;
      else (is("ok") ? e.me.OK : e.me.Online) = value.get<bool>();
    } else if (is("level")) {
      if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) e.decodes = false;
        else e.me.Level = static_cast<std::int64_t>(v);
      } else if (value.is_number_integer()) {
        e.me.Level = value.get<std::int64_t>();
      } else {
        e.decodes = false;
      }
    } else {
      if (!value.is_string()) e.decodes = false;
      else (is("char") ? e.me.Char : is("map_name_ko") ? e.me.MapNameKO : e.me.MapNameJA) = value.get<std::string>();
    }
  }
  return e;
}

void checkAgainstDocumentParser(std::string_view body, const Result<Me>& me) {
  const nlohmann::json doc = documentOf(body, /*strict=*/false);
  if (doc.is_discarded()) {
    FUZZ_CHECK(!me, "a body whose first value is not JSON fails");
    return;
  }
  if (!doc.is_object()) {
    FUZZ_CHECK(!me, "a first value that is not an object fails");
    return;
  }
  if (topLevelKeysOf(body, false).anyRepeated()) return;  // the document parser merges them
  Expected e = expectedFrom(doc);
  FUZZ_CHECK(me.has_value() == e.decodes, "decodes exactly when every known key has its type");
  if (me) FUZZ_CHECK(*me == e.me, "decodes to the values of the known keys");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Result<Me> me = decodeMe(body);

  if (!me) {
    FUZZ_CHECK(me.error().text.starts_with("json: "), "a failure's text starts with \"json: \"");
    FUZZ_CHECK(isValidUtf8(me.error().text), "a failure's text is valid UTF-8");
  } else {
    for (const std::string* text : {&me->Char, &me->MapNameKO, &me->MapNameJA})
      FUZZ_CHECK(isValidUtf8(*text), "every decoded text is valid UTF-8");
    // Written back with the service's keys, the Me decodes to itself.
    const nlohmann::json answer = {{"ok", me->OK},
                                   {"char", me->Char},
                                   {"level", me->Level},
                                   {"map_name_ko", me->MapNameKO},
                                   {"map_name_ja", me->MapNameJA},
                                   {"online", me->Online}};
    const std::string text = answer.dump();
    const Result<Me> again = decodeMe(text);
    FUZZ_CHECK(again.has_value(), "a decoded Me written back decodes");
    FUZZ_CHECK(*again == *me, "a decoded Me written back decodes to itself");
  }

  checkAgainstDocumentParser(body, me);
  return 0;
}
