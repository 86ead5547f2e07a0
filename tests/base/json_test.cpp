/*
 * Pins the exact text that encoding and formatting produce, and the values and errors that
 * decoding gives. Encoding tests compare whole strings, because escapes, float spelling and member
 * order are all part of the result. Decoding tests compare parsed values, and one goes through
 * both directions. The two value types differ in member order: Json sorts by key, OJson keeps the
 * order of insertion.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kelvo::base {
namespace {

TEST(JsonEncode, StringsEscapedLikeGo) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"q\"b\\", false, R"("q\"b\\")"},
      {"\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), false, "\"\\u0001\\u001f\x7f\""},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"line\u2028sep\u2029", false, R"("line\u2028sep\u2029")"},
      {"Привет €", false, "\"Привет €\""},
      {"bad\xff\xfe", false, R"("bad\ufffd\ufffd")"},
      {"\xe2\x82", false, R"("\ufffd\ufffd")"},           // truncated sequence
      {"\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {std::string("nul\0x", 5), false, R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJSON(Json(c.in), c.html), c.want) << c.in;
  }
}

TEST(JsonEncode, FloatsInShortestRoundTripForm) {
  struct Case {
    double in;
    std::string want;
  };
  // 1e20 is still written out in 21 digits while 1e21 takes an exponent; at the small end 0.000001
  // is written out and 1e-7 is not.
  const Case cases[] = {
      {0.0, "0"},          {1.0, "1"},          {-2.5, "-2.5"},       {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},            {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {1.5e300, "1.5e+300"}, {0.000001, "0.000001"}, {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"}, {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.in;
  // JSON has no spelling for infinity, so there is no text to return.
  EXPECT_THROW(formatFloat(std::numeric_limits<double>::infinity()), Error);
}

TEST(JsonEncode, RecordsKeepOrderGenericMapsSortKeys) {
  OJson rec = OJson::object();
  rec["zeta"] = 1;
  rec["alpha"] = nullptr;
  rec["mid"] = OJson::array({true, 2.5, "x"});
  EXPECT_EQ(encodeJSON(rec), R"({"zeta":1,"alpha":null,"mid":[true,2.5,"x"]})");

  Json generic = Json::object();
  // Inserted as b, B, a and written as B, a, b: keys sort by byte value, where capitals come
  // first, and the nested map is sorted too.
  generic["b"] = 1;
  generic["B"] = 2;
  generic["a"] = Json::object({{"y", 1}, {"x", 2}});
  EXPECT_EQ(encodeJSON(generic), R"({"B":2,"a":{"x":2,"y":1},"b":1})");
  // The largest unsigned 64-bit value would lose its last digits in a double, so it has to stay an
  // integer.
  EXPECT_EQ(encodeJSON(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

TEST(JsonDecode, FindMemberPrefersExactThenIgnoresCase) {
  // "Name" comes first in the text and also sorts before "name", so taking the first match that
  // ignores case would give "upper".
  Json j = parseJSON(R"({"Name":"upper","name":"exact","ID":"x"})");
  EXPECT_EQ(findMember(j, "name")->get<std::string>(), "exact");
  EXPECT_EQ(findMember(j, "id")->get<std::string>(), "x");
  EXPECT_EQ(findMember(j, "missing"), nullptr);
  EXPECT_EQ(findMember(Json::array(), "x"), nullptr);
}

// Half a surrogate pair escaped on its own is JSON (JavaScript writes it
// when it cuts text inside an emoji): read as U+FFFD, as Go reads it.
TEST(JsonDecode, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const Json v = parseJSON(
      R"({"cut":"cut \ud83d","low":"\ude00x","pair":"\ud83d\ude00","twice":"\ud83d\ud83d\ude00","then":"\ud83d\u0041",)"
      R"("text":"\\ud83d","upper":"\uD83D!"})");
  EXPECT_EQ(v["cut"], "cut \uFFFD");
  EXPECT_EQ(v["low"], "\uFFFDx");
  EXPECT_EQ(v["pair"], "\U0001F600");
  EXPECT_EQ(v["twice"], "\uFFFD\U0001F600");
  EXPECT_EQ(v["then"], "\uFFFDA");
  EXPECT_EQ(v["text"], "\\ud83d");  // an escaped backslash, then letters
  EXPECT_EQ(v["upper"], "\uFFFD!");
  EXPECT_EQ(parseOrderedJSON(R"(["\udfff"])")[0], "\uFFFD");
  // An escaped backslash before "ud83d" is no escape: what is written reads
  // back the same.
  EXPECT_EQ(parseJSON(R"("\\ud83d\u00e9")"), "\\ud83d\u00e9");
  EXPECT_EQ(parseJSON(encodeJSON(parseJSON(R"("x \\ud83d\ude00")"))), "x \\ud83d\uFFFD");
}

TEST(JsonDecode, BadInputIsAnError) {
  using namespace std::string_literals;
  // The decoder stops at a NUL byte as at the end of the text: what follows
  // it must not be ignored.
  for (const std::string& bad : {""s, "{"s, "{\"a\":}"s, "[1,]"s, "nul"s, "[1]\0junk"s, "{\"a\":\"x\0\"}"s}) {
    // The s suffix keeps the bytes after \0 in the string; from a plain literal only [1] would
    // arrive, which is valid.
    EXPECT_THROW(parseJSON(bad), Error) << bad;
    EXPECT_THROW(parseOrderedJSON(bad), Error) << bad;
  }
  try {
    parseJSON("{x");
    FAIL();
  } catch (const Error& e) {
    // rfind from position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u) << e.what();
  }
}

TEST(FormatV, PrintsValuesAsPercentV) {
  // Members print in key order and strings without quotes. The exponent has two digits here,
  // 1e-05, unlike formatFloat, which writes 1e-7.
  Json v = parseJSON(R"({"b":[1,"two",true,null],"a":{"k":1.5},"c":3,"d":0.00001,"e":"x y"})");
  EXPECT_EQ(formatV(v), "map[a:map[k:1.5] b:[1 two true <nil>] c:3 d:1e-05 e:x y]");
  EXPECT_EQ(formatV(Json(nullptr)), "<nil>");
  EXPECT_EQ(formatV(Json(3.0)), "3");
}

}  // namespace
}  // namespace kelvo::base
