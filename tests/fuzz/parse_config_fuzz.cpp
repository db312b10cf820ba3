// Fuzz target: the bytes of the settings file through presence::parseConfig.
//
// Properties, whatever the bytes:
//  - toValidUtf8 gives valid UTF-8, keeps every well-formed sequence, changes valid text not at all
//    and is idempotent;
//  - the problem text, when there is one, starts with "json: " and is valid UTF-8 (it is shown on
//    the console);
//  - serializeConfig of the result is valid UTF-8 JSON that parseConfig reads back to the same
//    Config without a problem, and serialising that again gives the same bytes;
//  - compared with the JSON library's document parser over the same text: text that is not one
//    JSON value always has a problem, a value that is not an object gives the defaults and a
//    problem, and an object without repeated keys (ignoring ASCII case) gives exactly the fields
//    whose values have the right type, and a problem exactly when a known key has a value of the
//    wrong type (null is no problem).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "fuzz_support.h"
#include "json_reference.h"
#include "settings/settings.h"

namespace {

using namespace presence;
using namespace presence::fuzz;

void checkValidUtf8(std::string_view bytes) {
  const std::string valid = toValidUtf8(bytes);
  FUZZ_CHECK(isValidUtf8(valid), "toValidUtf8 gives valid UTF-8");
  FUZZ_CHECK(keptBytes(valid) == keptBytes(bytes), "toValidUtf8 keeps every well-formed sequence");
  if (isValidUtf8(bytes)) FUZZ_CHECK(valid == bytes, "toValidUtf8 leaves valid text alone");
  FUZZ_CHECK(toValidUtf8(valid) == valid, "toValidUtf8 is idempotent");
}

// What the settings reader should make of a text that the document parser reads as `doc`, a
// top-level object with no repeated keys.
struct Expected {
  Config config;
  bool problem = false;
};

Expected expectedFrom(const nlohmann::json& doc) {
  Expected e;
  for (const auto& [key, value] : doc.items()) {
    auto is = [&](std::string_view name) { return equalsAsciiNoCase(key, name); };
    if (value.is_null()) continue;
    if (is("token") || is("client_id") || is("lang")) {
      if (!value.is_string()) {
        e.problem = true;
        continue;
      }
      auto text = value.get<std::string>();
      (is("token") ? e.config.Token : is("client_id") ? e.config.ClientID : e.config.Lang) = text;
    } else if (is("open_game")) {
      if (value.is_boolean()) e.config.OpenGame = value.get<bool>();
      else e.problem = true;
    } else if (is("interval_sec")) {
      if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          e.config.IntervalSec = static_cast<std::int64_t>(v);
        else
          e.problem = true;
      } else if (value.is_number_integer()) {
        e.config.IntervalSec = value.get<std::int64_t>();
      } else {
        e.problem = true;
      }
    }
  }
  return e;
}

void checkAgainstDocumentParser(std::string_view bytes, const ParsedConfig& parsed) {
  const std::string valid = toValidUtf8(bytes);
  const nlohmann::json doc = documentOf(valid, /*strict=*/true);
  if (doc.is_discarded()) {
    FUZZ_CHECK(parsed.problem, "text that is not one JSON value has a problem");
    return;
  }
  if (!doc.is_object()) {
    FUZZ_CHECK(parsed.problem, "a value that is not an object has a problem");
    FUZZ_CHECK(parsed.config == Config{}, "a value that is not an object gives the defaults");
    return;
  }
  if (topLevelKeysOf(valid, true).anyRepeated()) return;  // the document parser merges them
  Expected e = expectedFrom(doc);
  FUZZ_CHECK(parsed.config == e.config, "every field of the right type is read");
  FUZZ_CHECK(parsed.problem.has_value() == e.problem, "a problem exactly for a value of the wrong type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkValidUtf8(bytes);

  const ParsedConfig parsed = parseConfig(bytes);
  if (parsed.problem) {
    FUZZ_CHECK(parsed.problem->starts_with("json: "), "the problem text starts with \"json: \"");
    FUZZ_CHECK(isValidUtf8(*parsed.problem), "the problem text is valid UTF-8");
  }
  for (const std::string* text : {&parsed.config.Token, &parsed.config.ClientID, &parsed.config.Lang})
    FUZZ_CHECK(isValidUtf8(*text), "every text read is valid UTF-8");

  // Round trip through the file format.
  const std::string file = serializeConfig(parsed.config);
  FUZZ_CHECK(isValidUtf8(file), "serializeConfig gives valid UTF-8");
  FUZZ_CHECK(nlohmann::json::accept(file), "serializeConfig gives JSON");
  const ParsedConfig again = parseConfig(file);
  FUZZ_CHECK(!again.problem, "a saved file reads back without a problem");
  FUZZ_CHECK(again.config == parsed.config, "a saved file reads back to the same settings");
  FUZZ_CHECK(serializeConfig(again.config) == file, "saving what was read back gives the same bytes");

  checkAgainstDocumentParser(bytes, parsed);
  return 0;
}
