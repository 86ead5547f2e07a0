// Internals of the person-name detector: the name data (person_names.cpp)
// and the word rules (person.cpp), visible here so that tests can reach them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvo::mask::reference::person {

// Name data. All words are lower case.

// The first-name dictionary: names separated by white space.
std::string_view firstNameText();

// A name whose genitive, dative, instrumental and prepositional forms do not
// follow the ending rules.
struct IrregularName {
  std::string_view name;
  std::array<std::string_view, 4> forms;
};
std::span<const IrregularName> irregularNames();

std::span<const std::string_view> patronymicCaseEndings();
std::span<const std::string_view> patronymicSuffixes();
std::span<const std::string_view> surnameAdjectiveEndings();
std::span<const std::string_view> surnameInvariableEndings();
std::span<const std::string_view> surnameCaseEndings();
std::span<const std::string_view> surnameBaseSuffixes();
// Words that look like surnames by their endings but are common nouns.
std::span<const std::string_view> neverSurnames();
// Words shortly before a name that make it a street, a monument, a public
// figure and the like rather than a private person.
std::span<const std::string_view> contextWords();

// Word rules.

// One Cyrillic word of a text: bytes [s, e).
struct Word {
  std::size_t s = 0;
  std::size_t e = 0;
  std::string lower;
  bool upper = false;  // the first letter was a capital
  bool first = false;  // a known first name
  bool patr = false;   // looks like a patronymic
  bool sur = false;    // looks like a surname
};

// The case forms of a dictionary name by its ending (the name itself is not
// included).
std::vector<std::string> declineName(std::string_view name);
// Every dictionary name with its case forms.
std::unordered_set<std::string> buildFirstNames();
// The set of buildFirstNames, built on first use and shared.
const std::unordered_set<std::string>& firstNames();

// The words of at least two Russian letters, lower-cased; a hyphen between
// letters stays inside a word.
std::vector<Word> cyrWords(std::string_view text);
// word, then word without each of the endings it ends with, in list order.
std::vector<std::string_view> trimAny(std::string_view word, std::span<const std::string_view> endings);
bool isPatronymic(std::string_view word);
bool isSurname(std::string_view word);
// Whether only one to three bytes of spaces and no-break spaces separate the
// two words.
bool adjacent(std::string_view text, const Word& word, const Word& next);
// How many classified words starting at words[i] form a name: 0, 2 or 3.
std::size_t matchName(std::string_view text, const std::vector<Word>& words, std::size_t i);

}  // namespace kelvo::mask::reference::person
