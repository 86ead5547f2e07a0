// How the archive sees text: words of letters and digits, lower-cased, "ё"
// folded to "е", reduced to a Snowball stem when purely Russian or English.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo::chats {

// Calls visit for every word of text in order, with its byte offsets; stops
// as soon as visit returns false.
void Words(std::string_view text,
           const std::function<bool(std::string_view word, std::size_t start, std::size_t end)>& visit);

// The stem of a word; safe to call from many threads at once.
std::string Stem(std::string_view word);

bool isStopWord(std::string_view word);
std::string normalize(std::string_view word);
bool isWordRune(char32_t c);

}  // namespace kelvo::chats
