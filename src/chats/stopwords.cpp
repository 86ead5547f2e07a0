// The Snowball project's English and Russian stop-word lists
// (snowballstem.org, algorithms/english/stop.txt and algorithms/russian/stop.txt),
// words only.
#include <string>
#include <string_view>
#include <unordered_set>

#include "chats/words.h"
#include "chats/words_internal.h"

namespace kelvo::chats::detail {
namespace {

// Decides whether a word is a stop word by exact lookup in one hash set that holds the English and
// Russian lists together, so the caller need not know the word's language. The set is built on the
// first lookup, with each entry passed through normalize, and is only read after that. Callers
// must therefore pass words that normalize has already processed, since the lookup itself changes
// nothing in its argument.
constexpr std::string_view English[] = {
    "i", "me", "my", "myself", "we", "our", "ours", "ourselves", "you", "your", "yours", "yourself",
    "yourselves", "he", "him", "his", "himself", "she", "her", "hers", "herself", "it", "its", "itself",
    "they", "them", "their", "theirs", "themselves", "what", "which", "who", "whom", "this", "that",
    "these", "those", "am", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had",
    "having", "do", "does", "did", "doing", "would", "should", "could", "ought", "i'm", "you're",
    "he's", "she's", "it's", "we're", "they're", "i've", "you've", "we've", "they've", "i'd", "you'd",
    "he'd", "she'd", "we'd", "they'd", "i'll", "you'll", "he'll", "she'll", "we'll", "they'll",
    "isn't", "aren't", "wasn't", "weren't", "hasn't", "haven't", "hadn't", "doesn't", "don't",
    "didn't", "won't", "wouldn't", "shan't", "shouldn't", "can't", "cannot", "couldn't", "mustn't",
    "let's", "that's", "who's", "what's", "here's", "there's", "when's", "where's", "why's", "how's",
    "a", "an", "the", "and", "but", "if", "or", "because", "as", "until", "while", "of", "at", "by",
    "for", "with", "about", "against", "between", "into", "through", "during", "before", "after",
    "above", "below", "to", "from", "up", "down", "in", "out", "on", "off", "over", "under", "again",
    "further", "then", "once", "here", "there", "when", "where", "why", "how", "all", "any", "both",
    "each", "few", "more", "most", "other", "some", "such", "no", "nor", "not", "only", "own", "same",
    "so", "than", "too", "very",
};

// The lookup compares whole words and does no stemming of its own, so inflected forms such as
// "был", "была", "было" and "были" each have an entry.
constexpr std::string_view Russian[] = {
    "и", "в", "во", "не", "что", "он", "на", "я", "с", "со", "как", "а", "то", "все", "она", "так",
    "его", "но", "да", "ты", "к", "у", "же", "вы", "за", "бы", "по", "только", "ее", "мне", "было",
    "вот", "от", "меня", "еще", "нет", "о", "из", "ему", "теперь", "когда", "даже", "ну", "вдруг",
    "ли", "если", "уже", "или", "ни", "быть", "был", "него", "до", "вас", "нибудь", "опять", "уж",
    "вам", "сказал", "ведь", "там", "потом", "себя", "ничего", "ей", "может", "они", "тут", "где",
    "есть", "надо", "ней", "для", "мы", "тебя", "их", "чем", "была", "сам", "чтоб", "без", "будто",
    "человек", "чего", "раз", "тоже", "себе", "под", "жизнь", "будет", "ж", "тогда", "кто", "этот",
    "говорил", "того", "потому", "этого", "какой", "совсем", "ним", "здесь", "этом", "один", "почти",
    "мой", "тем", "чтобы", "нее", "кажется", "сейчас", "были", "куда", "зачем", "сказать", "всех",
    "никогда", "сегодня", "можно", "при", "наконец", "два", "об", "другой", "хоть", "после", "над",
    "больше", "тот", "через", "эти", "нас", "про", "всего", "них", "какая", "много", "разве",
    "сказала", "три", "эту", "моя", "впрочем", "хорошо", "свою", "этой", "перед", "иногда", "лучше",
    "чуть", "том", "нельзя", "такой", "им", "более", "всегда", "конечно", "всю", "между",
};

const std::unordered_set<std::string>& stopWords() {
  // Initialization of a local static runs once even when several threads make the first call
  // together, and later calls read the set without a lock. The set is never deleted, so no
  // destructor runs at exit while another thread may still be looking words up.
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string>();
    // Entries go in as normalize returns them, so a change to normalize reaches both sides of the
    // comparison. Entries that come out equal collapse into one.
    for (std::string_view w : English) s->insert(normalize(w));
    for (std::string_view w : Russian) s->insert(normalize(w));
    return s;
  }();
  return *set;
}

}  // namespace

bool isStopWordNormalized(std::string_view word) {
  // The set is keyed by std::string with the default hash, which can't look up a string_view
  // directly, hence the temporary copy.
  return stopWords().count(std::string(word)) != 0;
}

}  // namespace kelvo::chats::detail
