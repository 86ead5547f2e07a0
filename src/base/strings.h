// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::base {

// s with ASCII white space removed from both ends.
std::string_view trimSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// The valid UTF-8 sequence at s[i]: its length in bytes, with its code point
// in cp; 0 when the bytes there are not valid UTF-8 (overlong forms and
// surrogates included).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& cp);
// Whether every byte of s belongs to a valid UTF-8 sequence.
bool validUTF8(std::string_view s);
// Code points as a UTF-8 decoder counts them: each byte of an invalid
// sequence counts as one.
std::size_t runeCount(std::string_view s);
// Whether runeCount(s) >= n, reading no further than the nth code point.
bool atLeastRunes(std::string_view s, std::size_t n);

// %q of a Go program: the text in double quotes with \a \b \f \n \r \t \v
// \\ \" escapes, printable Unicode kept, other runes as \uXXXX or \UXXXXXXXX,
// and bytes that are not UTF-8 as \xXX.
std::string quote(std::string_view s);

// Whether s holds a control character (C0, DEL or C1: what a terminal may
// act on) or a byte that is not UTF-8.
bool hasControls(std::string_view s);
// s for a terminal: control characters and bytes that are not UTF-8
// escaped as %q escapes them (\n, \x1b, \u009b), everything else as it is,
// so stored text can neither hide nor fake lines of a table.
std::string escapeControls(std::string_view s);

// The first n bytes of s followed by "…" when s is longer than n bytes.
std::string cutText(std::string_view s, std::size_t n);

// Lower-case hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);

}  // namespace kelvo::base
