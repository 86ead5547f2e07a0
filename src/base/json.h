// The one JSON encoder of kelvo, so that every byte-exact output (vault
// plaintext, audit lines, admin replies, config files) is written the same
// way:
//   - compact, no white space;
//   - object keys in the order the value holds them: records are built as
//     OJson (insertion order, the documented key order), generic maps as Json
//     (std::map, ascending byte order);
//   - strings escaped as a Go program escapes them: \" \\ \n \r \t \b \f,
//     other control characters as \u00XX, invalid UTF-8 as \ufffd, U+2028 and
//     U+2029 as \u2028 \u2029; with htmlSafe also < > & as \u003c \u003e
//     \u0026;
//   - floats in the shortest form that reads back to the same double, plain
//     decimal unless the exponent is below -6 or at least 21 (1e+21, 1e-7);
//     whole numbers without a fraction.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace kelvo::base {

using Json = nlohmann::json;          // generic values, keys sorted
using OJson = nlohmann::ordered_json;  // records, keys in insertion order

std::string encodeJSON(const Json& v, bool htmlSafe = false);
std::string encodeJSON(const OJson& v, bool htmlSafe = false);

// Appends s to out as encodeJSON writes a string: quoted and escaped.
void appendJSONString(std::string& out, std::string_view s, bool htmlSafe = false);

// A float as the encoder writes it. Throws base::Error for NaN and infinity.
std::string formatFloat(double f);

// Parses JSON text; throws base::Error (InvalidInput) with the parser's
// reason, or when the text is nested deeper than kMaxJSONDepth, so that no
// value held in memory is deep enough to exhaust the stack of the recursive
// code that copies and encodes it.
Json parseJSON(std::string_view text);
OJson parseOrderedJSON(std::string_view text);
// The first JSON value of the text, ignoring whatever follows it, as a
// stream decoder reads a request body.
Json parseFirstJSON(std::string_view text);

// The member of an object whose key equals name, else the first whose key
// equals it ignoring ASCII case (as a Go decoder matches fields); null when
// absent or when obj is not an object.
const Json* findMember(const Json& obj, std::string_view name);

// Decoding one member of an object as a Go decoder fills a field: an absent
// or null member leaves a text, number, boolean or time alone, while null
// empties a list. A value of another type throws
// "json: cannot unmarshal <type> into field "<key>" of type <want>".
void decodeMember(const Json& obj, const char* key, std::string& out);
void decodeMember(const Json& obj, const char* key, bool& out);
void decodeMember(const Json& obj, const char* key, int& out);
void decodeMember(const Json& obj, const char* key, double& out);
void decodeMember(const Json& obj, const char* key, Time& out);
void decodeMember(const Json& obj, const char* key, std::vector<std::string>& out);
// The member when present and not null, else null.
const Json* presentMember(const Json& obj, const char* key);
[[noreturn]] void wrongJSONType(const char* key, const Json& v, const char* want);

// A value as %v prints it: texts as they are, true/false, numbers as the
// encoder writes them, null as <nil>, arrays as [a b], objects as
// map[k:v k2:v2] with sorted keys.
std::string formatV(const Json& v);

// The JSON type name used in decode errors ("string", "number", "object", ...).
std::string jsonTypeName(const Json& v);

}  // namespace kelvo::base
