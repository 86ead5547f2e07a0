/*
 * Checks the helpers that treat JSON as text: measuring nesting, cutting out a member or element
 * as written, decoding one string token, validating, and rewriting strings in place. Many expected
 * values are raw text, so a change in spacing, member order or number digits fails a test. Deep
 * inputs come from one nesting helper and serve both the depth limit and the scan past values the
 * parser refuses. The validator has no table of verdicts: it is compared with the parser on each
 * input, so the two must change together.
 */
#include "base/json_raw.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace kelvo::base {
namespace {

// nested(2) is [[1]]. The default inner value adds no level of its own, so the depth argument
// equals the expected jsonDepth.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  EXPECT_EQ(jsonDepth("1"), 0u);
  // The outer object is level 1, the array level 2 and the object holding b level 3; the deepest
  // level reached is the result.
  EXPECT_EQ(jsonDepth(R"({"a":[1,{"b":2}]})"), 3u);
  // The five opening brackets sit inside a string that the escaped quote does not end, so only the
  // outer array counts.
  EXPECT_EQ(jsonDepth(R"(["[[[{{\"]"])"), 1u);
  EXPECT_EQ(jsonDepth(nested(80000)), 80000u);
}

TEST(JsonDepth, ParsingRefusesTooDeepInputAtAnyDepth) {
  EXPECT_NO_THROW(parseJSON(nested(kMaxJSONDepth)));
  // One past the limit shows that the bound is exact; 80000 shows that far deeper input still ends
  // in an ordinary Error and not in a stack overflow.
  for (std::size_t depth : {kMaxJSONDepth + 1, std::size_t(80000)}) {
    try {
      parseJSON(nested(depth));
      FAIL() << depth;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "JSON nested deeper than 256 levels");
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
  }
  // Objects count as well as arrays.
  std::string deepObject;
  for (int i = 0; i < 1000; ++i) deepObject += "{\"a\":";
  // The text is well formed, with 1000 braces closing 1000 objects, so depth alone can make the
  // ordered parser throw.
  deepObject += "1" + std::string(1000, '}');
  EXPECT_THROW(parseOrderedJSON(deepObject), Error);
}

TEST(JsonParse, ErrorsLeaveOutTheTextTheParserQuotes) {
  try {
    // The unquoted word makes the parser fail right at the text that must not show up in the
    // message.
    parseJSON(R"({"token": sk-secret-value})");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos) << e.what();
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  }
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  // The brace inside the string must not end the object, and the unbalanced one after the value
  // must not cause an error.
  EXPECT_EQ(parseFirstJSON(R"( {"a":[1,"}"]} trailing {)"), Json::parse(R"({"a":[1,"}"]})"));
  EXPECT_THROW(parseFirstJSON(R"({"a":)"), Error);
}

TEST(RawMember, FindsTheValueTextAsWritten) {
  // The 30-digit number and 1.10 would change if they were decoded to a double and written again,
  // and b stands before a, so sorting would show too.
  const std::string obj = R"( {"id": 7, "params" : {"name":"x","arguments":{"b":123456789012345678901234567890,"a":1.10}} } )";
  auto params = rawMember(obj, "params");
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, R"({"name":"x","arguments":{"b":123456789012345678901234567890,"a":1.10}})");
  auto args = rawMember(*params, "arguments");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, R"({"b":123456789012345678901234567890,"a":1.10})");
  EXPECT_EQ(*rawMember(obj, "id"), "7");
  // A name that is absent, a text that is not an object and an object cut off before its value all
  // give the same empty result.
  EXPECT_FALSE(rawMember(obj, "missing"));
  EXPECT_FALSE(rawMember("[1,2]", "id"));
  EXPECT_FALSE(rawMember(R"({"a":)", "a"));
  // Escaped names are compared by their value; the last duplicate wins.
  EXPECT_EQ(*rawMember(R"({"\u0069d":1,"id":2})", "id"), "2");
  // A member after a value too deep to parse is still found.
  EXPECT_EQ(*rawMember(R"({"result":)" + nested(80000) + R"(,"id":"q"})", "id"), R"("q")");
}

TEST(RawElements, SplitsAnArray) {
  // Only commas at the array's own level split it: those in [1,2] and in "x,y" stay inside their
  // elements. Spaces around an element are not part of its text.
  auto els = rawElements(R"([ {"a":[1,2]}, "x,y" ,3 ])");
  ASSERT_TRUE(els);
  EXPECT_EQ(*els, (std::vector<std::string_view>{R"({"a":[1,2]})", R"("x,y")", "3"}));
  // An empty array is a result with no elements, while a non-array or a cut-off array gives no
  // result at all.
  EXPECT_EQ(rawElements("[]")->size(), 0u);
  EXPECT_FALSE(rawElements("{}"));
  EXPECT_FALSE(rawElements("[1,"));
}

TEST(DecodeJSONString, Escapes) {
  struct Case {
    std::string token, want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\n\r\t\b\f")", "\n\r\t\b\f"},
      {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},  // lone high half
      {R"("\ude00")", "\xEF\xBF\xBD"},    // lone low half
  };
  for (const auto& c : cases) EXPECT_EQ(decodeJSONString(c.token), c.want) << c.token;
}

// The quick check says yes exactly where the decoder does.
TEST(ValidJSON, AgreesWithTheDecoder) {
  // The strings built with an explicit length keep their NUL byte, 256 and 257 brackets lie on
  // either side of the depth limit, and 2.5e910 fits the grammar but not a double.
  const std::string cases[] = {
      "{}", " [ ] ", "0", "-0.5e+10", "1E3", R"({"a":[1,{"b":null}],"c":"\u00e9\ud83d\ude00"})", "\"\xC3\xA9\"",
      "", " ", "{", "[1,]", "{\"a\"}", "{\"a\":1,}", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul", "[1 2]",
      "{\"a\":1}x", "\"\x01\"", "\"\\x\"", "\"\\u12\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\xC3\"",
      R"(["\ud83d\u0041", "\udc00\udc00", "\\ud83d", "\ud83d\ud83d\ude00"])",
      "\"\xED\xA0\x80\"", "\"abc", "[\"a\\\"]", "[\"a\\\\\"]", std::string("[0]\0", 4), std::string("\"a\0\"", 4),
      std::string(256, '[') + std::string(256, ']'), std::string(257, '[') + std::string(257, ']'),
      "[2.5e910]", "-1E400", "1e-400", "[1.7976931348623157e308]", std::string(400, '9'), "0." + std::string(400, '1'),
  };
  for (const auto& text : cases) {
    bool decodes = true;
    try {
      parseJSON(text);
    } catch (const Error&) {
      decodes = false;
    }
    EXPECT_EQ(validJSON(text), decodes) << text;
  }
}

TEST(MapJSONStrings, ReplacesOnlyTheStringsAskedFor) {
  const std::string text = R"({"n":18446744073709551617,"z":1,"a":["keep","s\u0065cret", {"secret":"x"}]})";
  // Returning nullopt keeps a string as written. With the last argument left at its default,
  // member names are offered too, so the key changes as well.
  std::string out = mapJSONStrings(text, [](const std::string& s) -> std::optional<std::string> {
    if (s == "secret") return std::string("{{SECRET_1}}");
    return std::nullopt;
  });
  EXPECT_EQ(out, R"({"n":18446744073709551617,"z":1,"a":["keep","{{SECRET_1}}", {"{{SECRET_1}}":"x"}]})");
  // Nothing replaced: the very same text.
  EXPECT_EQ(mapJSONStrings(text, [](const std::string&) { return std::optional<std::string>(); }), text);
  // A replacement is escaped again.
  EXPECT_EQ(mapJSONStrings(R"(["a"])", [](const std::string&) { return std::optional<std::string>("q\"<"); }),
            R"(["q\"<"])");
  // Member names left alone, however they are spaced: only values change.
  auto secretOnly = [](const std::string& s) -> std::optional<std::string> {
    if (s == "secret") return std::string("{{SECRET_1}}");
    return std::nullopt;
  };
  EXPECT_EQ(mapJSONStrings(R"({"secret" : "secret", "l":["secret"], "o":{"secret":{"secret":"secret"}}})", secretOnly,
                           false),
            R"({"secret" : "{{SECRET_1}}", "l":["{{SECRET_1}}"], "o":{"secret":{"secret":"{{SECRET_1}}"}}})");
}

}  // namespace
}  // namespace kelvo::base
