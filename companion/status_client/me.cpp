// Decodes the status service's JSON answer into a Me record. No I/O: the request is fetchMe's.
#include "status_client/me.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/json_text.h"
#include "common/text.h"

namespace presence {
namespace {

enum class Field { None, OK, Char, Level, MapNameKO, MapNameJA, Online };

struct FieldName {
  std::string_view key;
  Field field;
};

constexpr FieldName kFields[] = {
    {"ok", Field::OK},
    {"char", Field::Char},
    {"level", Field::Level},
    {"map_name_ko", Field::MapNameKO},
    {"map_name_ja", Field::MapNameJA},
    {"online", Field::Online},
};

// Reads the events of the first JSON value into a Me; any other event ends the reading with a
// failure text. null leaves a field at its zero value.
class MeReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Me me;
  std::optional<std::string> failure;

  bool null() override { return scalar("null", [] { return true; }); }
  bool boolean(bool value) override {
    return scalar("a boolean", [&] {
      if (current_ == Field::OK) me.OK = value;
      else if (current_ == Field::Online) me.Online = value;
      else return false;
      return true;
    });
  }
  bool number_integer(number_integer_t value) override {
    return scalar("a number", [&] { return setLevel(value); });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar("a number", [&] {
      constexpr auto kMax = static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
      if (value > kMax && current_ == Field::Level)
        return reject("json: level " + std::to_string(value) + " does not fit in 64 bits");
      return value <= kMax && setLevel(static_cast<std::int64_t>(value));
    });
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("the number " + text, [&] {
      if (current_ == Field::Level && text.find_first_of(".eE") == std::string::npos)
        return reject("json: level " + text + " does not fit in 64 bits");
      return false;
    });
  }
  bool string(string_t& value) override {
    return scalar("a string", [&] {
      if (current_ == Field::Char) me.Char = std::move(value);
      else if (current_ == Field::MapNameKO) me.MapNameKO = std::move(value);
      else if (current_ == Field::MapNameJA) me.MapNameJA = std::move(value);
      else return false;
      return true;
    });
  }
  bool binary(binary_t&) override { return scalar("binary data", [] { return false; }); }

  bool start_object(std::size_t) override { return open("an object"); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return reject("json: the answer is an array, not an object");
    return open("an array");
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    current_ = Field::None;
    currentName_ = name;
    for (const auto& f : kFields)
      if (equalsIgnoringCase(name, f.key)) current_ = f.field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    return reject(jsonFailureText(error.what()));
  }

 private:
  int depth_ = 0;
  Field current_ = Field::None;
  std::string currentName_;

  template <class Assign>
  bool scalar(const std::string& kind, Assign assign) {
    if (depth_ == 0) return reject("json: the answer is " + kind + ", not an object");
    if (depth_ > 1 || current_ == Field::None) return true;
    if (kind == "null") return true;
    if (assign()) return true;
    return failure ? false : wrongType(kind);
  }

  // An object or array begins: the wrong type for a field, else one level deeper.
  bool open(const std::string& kind) {
    if (depth_ == 1 && current_ != Field::None) return wrongType(kind);
    ++depth_;
    return true;
  }

  bool close() { --depth_; return true; }

  bool setLevel(std::int64_t value) {
    if (current_ != Field::Level) return false;
    me.Level = value;
    return true;
  }

  bool wrongType(const std::string& kind) {
    std::string expected = current_ == Field::Level                            ? "an integer"
                           : current_ == Field::OK || current_ == Field::Online ? "a boolean"
                                                                               : "a string";
    return reject("json: \"" + currentName_ + "\" should be " + expected + ", not " + kind);
  }

  bool reject(std::string text) {
    failure = std::move(text);
    return false;
  }
};

}  // namespace

Result<Me> decodeMe(std::string_view body) {
  MeReader reader;
  try {
    bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, false);
    if (!ok || reader.failure) return fail(reader.failure.value_or("json: cannot read the answer"));
  } catch (const std::exception& e) {
    return fail(jsonFailureText(e.what()));
  }
  return std::move(reader.me);
}

}  // namespace presence
