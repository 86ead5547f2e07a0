// JSON text as a peer wrote it, looked at and changed without building a
// tree, so that what passes through (tool arguments and results, proxied
// bodies) keeps its numbers, key order and spacing byte for byte. Nothing
// here recurses on the depth of the input: any text, however deep or
// malformed, is safe to give to these functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::base {

// The deepest nesting of objects and arrays that kelvo accepts from outside;
// real tool schemas and results stay far below it.
inline constexpr std::size_t kMaxJSONDepth = 256;

// The nesting depth of the JSON text: 0 for a scalar, 1 for a flat object or
// array. Brackets inside strings do not count; the text is not otherwise
// checked.
std::size_t jsonDepth(std::string_view text);

// Throws base::Error (InvalidInput) "JSON nested deeper than 256 levels" when
// the text is nested deeper than kMaxJSONDepth.
void checkJSONDepth(std::string_view text);

// Whether the text is exactly one JSON value (RFC 8259, white space around
// it allowed, strings valid UTF-8) nested no deeper than kMaxJSONDepth: what
// the decoder would accept, checked without building anything.
bool validJSON(std::string_view text);

// The text of the value of member key in the JSON object text (surrounding
// white space removed); nullopt when text is not an object or has no such
// member. With several members of that name, the last one (as a decoder
// keeps it).
std::optional<std::string_view> rawMember(std::string_view object, std::string_view key);

// The texts of the elements of a JSON array text; nullopt when it is not an
// array.
std::optional<std::vector<std::string_view>> rawElements(std::string_view array);

// The length of the first JSON value in text, leading white space included;
// nullopt when no complete value starts there.
std::optional<std::size_t> firstValueLength(std::string_view text);

// The text without surrounding JSON white space.
std::string_view trimJSONSpace(std::string_view text);

// The value of a JSON string token (with its quotes): escapes decoded, \u
// pairs joined; broken surrogates become U+FFFD.
std::string decodeJSONString(std::string_view token);

// Calls fn with the decoded value of every string in the JSON text (member
// names too, unless memberNames is false); where fn returns a replacement,
// that string is written anew (plainly escaped), and everything else stays
// as it was. Returns the text unchanged when fn replaces nothing.
std::string mapJSONStrings(std::string_view text,
                           const std::function<std::optional<std::string>(const std::string&)>& fn,
                           bool memberNames = true);

}  // namespace kelvo::base
