// Tests for the decoding of the status service's answer into a Me.
#include "status_client/me.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "support/print_me.h"

namespace presence {
namespace {

const Me kExample{true, "Ari", 12, "Harbor", "", true};

bool isValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

TEST(DecodeMe, ReadsTheFirstObject) {
  struct Case {
    const char* what;
    std::string body;
    Me expected;
  };
  const Case cases[] = {
      {"example", R"({"ok":true,"char":"Ari","level":12,"map_name_ko":"Harbor"})", kExample},
      {"every field, keys in any case",
       R"({"OK":true,"Char":"Ari","LEVEL":-3,"Map_Name_KO":"항구","MAP_NAME_JA":"港","oNlInE":true})",
       {true, "Ari", -3, "항구", "港", true}},
      {"absent keys: online, as the example answers omit it", "{}", {}},
      {"offline", R"({"ok":true,"char":"Ari","online":false})", {true, "Ari", 0, "", "", false}},
      {"null values", R"({"ok":null,"char":null,"level":null,"online":null})", {}},
      {"unknown keys, nested known names ignored",
       R"({"guild":{"char":"Nope","level":"x","ok":[1,{"ok":"no"}]},"tags":["a",{"level":1.5}],)"
       R"("x":null,"y":2.5,"char":"Ari"})",
       {false, "Ari", 0, "", "", true}},
      {"escapes", R"({"char":"A\u00e9\ud83d\ude00\"\\\n"})", {false, "A\xC3\xA9\xF0\x9F\x98\x80\"\\\n", 0, "", "", true}},
      {"smallest level", R"({"level":-9223372036854775808})", {false, "", std::numeric_limits<std::int64_t>::min(), "", "", true}},
      {"largest level", R"({"level":9223372036854775807})", {false, "", std::numeric_limits<std::int64_t>::max(), "", "", true}},
      {"whitespace around", " \r\n\t{ \"level\" : 7 }\n", {false, "", 7, "", "", true}},
      {"anything after the object", "{\"level\":1} {\"level\":2} not json \xFF", {false, "", 1, "", "", true}},
      {"unfinished after the object", R"({"ok":true}{"ok":)", {true, "", 0, "", "", true}},
  };
  for (const auto& c : cases) {
    auto me = decodeMe(c.body);
    ASSERT_TRUE(me) << c.what << ": " << me.error().text;
    EXPECT_EQ(*me, c.expected) << c.what;
  }
}

TEST(DecodeMe, RefusesWhatIsNotAStatusObject) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"",
       "json: parse error at line 1, column 1: "
       "syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {" \n ",
       "json: parse error at line 2, column 2: "
       "syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"not json",
       "json: parse error at line 1, column 2: "
       "syntax error while parsing value - invalid literal; last read: 'no'"},
      {"<html>502 Bad Gateway</html>",
       "json: parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'"},
      {"[1,2]", "json: the answer is an array, not an object"},
      {R"("text")", "json: the answer is a string, not an object"},
      {"12", "json: the answer is a number, not an object"},
      {"true", "json: the answer is a boolean, not an object"},
      {"null", "json: the answer is null, not an object"},
      {R"({"ok":true)",
       "json: parse error at line 1, column 11: "
       "syntax error while parsing object - unexpected end of input; expected '}'"},
      {R"({"ok":true,})",
       "json: parse error at line 1, column 12: "
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
      {R"({"level":"12"})", "json: \"level\" should be an integer, not a string"},
      {R"({"level":12.0})", "json: \"level\" should be an integer, not the number 12.0"},
      {R"({"level":1e3})", "json: \"level\" should be an integer, not the number 1e3"},
      {R"({"level":true})", "json: \"level\" should be an integer, not a boolean"},
      {R"({"level":9223372036854775808})",
       "json: level 9223372036854775808 does not fit in 64 bits"},
      {R"({"level":-9223372036854775809})",
       "json: level -9223372036854775809 does not fit in 64 bits"},
      {R"({"level":99999999999999999999})",
       "json: level 99999999999999999999 does not fit in 64 bits"},
      {R"({"LeVeL":[12]})", "json: \"LeVeL\" should be an integer, not an array"},
      {R"({"ok":"true"})", "json: \"ok\" should be a boolean, not a string"},
      {R"({"ok":1})", "json: \"ok\" should be a boolean, not a number"},
      {R"({"online":"yes"})", "json: \"online\" should be a boolean, not a string"},
      {R"({"char":12})", "json: \"char\" should be a string, not a number"},
      {R"({"char":{"name":"Ari"}})", "json: \"char\" should be a string, not an object"},
      {R"({"map_name_ko":["Harbor"]})", "json: \"map_name_ko\" should be a string, not an array"},
      {R"({"map_name_ja":false})", "json: \"map_name_ja\" should be a string, not a boolean"},
      {"{\"char\":\"\xFF\"}",
       "json: parse error at line 1, column 10: "
       "syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'"},
      {"{\"unknown\":\"\xC3\x28\"}",
       "json: parse error at line 1, column 14: "
       "syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD('"},
      {"{\"char\":\"\xED\xA0\x80\"}",
       "json: parse error at line 1, column 11: "
       "syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    auto me = decodeMe(c.body);
    ASSERT_FALSE(me) << c.body;
    const auto& text = me.error().text;
    EXPECT_EQ(text, c.text) << c.body;
    EXPECT_TRUE(isValidUtf8(text)) << c.body;
  }
}

}  // namespace
}  // namespace presence
