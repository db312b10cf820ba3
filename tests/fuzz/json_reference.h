// Reference readings for the fuzz targets, built from the JSON library's ordinary document parser
// rather than the product's event readers, so that the two can be compared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"

namespace presence::fuzz {

/// Collects the keys of the top-level object in document order, duplicates included (the document
/// parser keeps only one of two equal keys, the product's readers see both).
class TopLevelKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> keys;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) keys.push_back(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  /// Whether two top-level keys are equal when ASCII letter case is ignored.
  bool anyRepeated() const {
    for (std::size_t i = 0; i < keys.size(); ++i)
      for (std::size_t j = i + 1; j < keys.size(); ++j)
        if (equalsAsciiNoCase(keys[i], keys[j])) return true;
    return false;
  }

 private:
  int depth_ = 0;
};

/// The first JSON value of `text` as a document; `strict` also demands that nothing follows it.
/// Discarded when the text is not JSON.
inline nlohmann::json documentOf(std::string_view text, bool strict) {
  nlohmann::json result;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(result, false);
  if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, strict))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return result;
}

/// The top-level keys of `text`'s first value (those before a syntax error, if there is one).
inline TopLevelKeys topLevelKeysOf(std::string_view text, bool strict) {
  TopLevelKeys keys;
  nlohmann::json::sax_parse(text, &keys, nlohmann::json::input_format_t::json, strict);
  return keys;
}

}  // namespace presence::fuzz
