// Asks the game status service for the character's status and decodes its JSON answer.
#include "status_client/status_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

#include "platform/https.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace presence {
namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (vexlan-presence)";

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

  bool start_object(std::size_t) override {
    if (depth_ == 1 && current_ != Field::None) return wrongType("an object");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return reject("json: the answer is an array, not an object");
    if (depth_ == 1 && current_ != Field::None) return wrongType("an array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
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

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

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

Result<Me> fetchMe(const StatusService& service, const std::string& token) {
  std::string encoded = percentEncode(token);
  platform::HttpsRequest request;
  request.url = service.origin + "/api/me?token=" + encoded;
  request.userAgent = kUserAgent;
  request.timeLimit = service.timeLimit;
  request.caFile = service.caFile;

  auto masked = [&](std::string text) {
    replaceAll(text, encoded, "***");
    replaceAll(text, token, "***");
    return fail(std::move(text));
  };

  auto response = platform::httpsGet(request);
  if (!response) return masked(std::move(response.error().text));
  if (response->status != 200) return fail("api status " + std::to_string(response->status));
  auto me = decodeMe(response->body);
  if (!me) return masked(std::move(me.error().text));
  return me;
}

}  // namespace presence
