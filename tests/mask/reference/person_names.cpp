// The word lists of the person-name detector. Plain constant arrays, so they
// are ready before any code runs and never change.
#include "mask/reference/person.h"

namespace kelvo::mask::reference::person {

namespace {

// Russian male and female names, with the "е" spelling next to the "ё" one
// where people write both, then Tatar and Bashkir, then Caucasian names.
// Names that do not decline are left out: their generated forms would be
// nonsense.
constexpr std::string_view kFirstNames = R"(
александр алексей анатолий андрей антон аркадий арсений артем артём богдан
борис вадим валентин валерий василий виктор виталий владимир владислав
вячеслав геннадий георгий герман глеб григорий даниил денис дмитрий евгений
егор захар иван игорь илья кирилл константин лев леонид максим марк матвей
михаил никита николай олег павел петр пётр роман семен семён сергей станислав
степан тимофей федор фёдор филипп эдуард юрий яков ярослав

александра алена алёна алина алла анастасия анна антонина валентина валерия
варвара вера вероника виктория галина дарья диана ева екатерина елена
елизавета жанна зоя инна ирина карина кристина ксения лариса лидия любовь
людмила маргарита марина мария надежда наталья нина оксана олеся ольга полина
светлана софья тамара татьяна ульяна юлия яна

айдар азат айрат булат ильдар ильнур марат наиль рамиль ренат ринат рустам
салават тимур фарид эльдар
гульнара айгуль альфия гузель динара зульфия резеда эльвира эльмира

арсен ашот давид заур магомед мурад руслан тигран шамиль
зарина лейла мадина фатима
)";

// Genitive, dative, instrumental, prepositional.
constexpr IrregularName kIrregular[] = {
    {"лев", {"льва", "льву", "львом", "льве"}},
    {"павел", {"павла", "павлу", "павлом", "павле"}},
    {"пётр", {"петра", "петру", "петром", "петре"}},
    {"петр", {"петра", "петру", "петром", "петре"}},
    {"фёдор", {"фёдора", "фёдору", "фёдором", "фёдоре"}},
    {"федор", {"федора", "федору", "федором", "федоре"}},
};

constexpr std::string_view kPatronymicCaseEndings[] = {"а", "у", "ем", "е", "ы", "ой"};
constexpr std::string_view kPatronymicSuffixes[] = {"ович", "евич", "ьич", "ич", "овна", "евна", "ична", "инична"};

constexpr std::string_view kSurnameAdjectiveEndings[] = {
    "ский", "ская", "ского", "скому", "ским", "ском", "ской", "скую",
    "цкий", "цкая", "цкого", "цкому", "цким", "цком", "цкой", "цкую",
};
constexpr std::string_view kSurnameInvariableEndings[] = {"енко", "чук", "юк", "ук", "ян", "дзе", "швили"};
constexpr std::string_view kSurnameCaseEndings[] = {"а", "у", "ым", "ом", "е", "ой", "ых", "ы"};
constexpr std::string_view kSurnameBaseSuffixes[] = {"ов", "ев", "ёв", "ин", "ын"};

constexpr std::string_view kNeverSurnames[] = {
    "магазин", "магазина", "причина", "машина", "картина", "половина", "середина", "вершина",
    "мужчина", "витрина",  "лавина",  "глубина", "ширина",  "долина",   "малина",   "рябина",
    "пружина", "основа",   "голова",  "корова",  "остров",  "готов",    "основ",    "слова",
    "слов",    "дрова",    "дров",    "кабина",  "резина",  "тишина",   "вина",     "новое",
    "новый",   "новая",    "готова",  "пиво",    "мерседес",
};

constexpr std::string_view kContextWords[] = {
    "поэт",   "писател",  "композитор", "художник", "президент", "министр", "актёр",  "актер",
    "актрис", "режиссёр", "режиссер",   "царь",     "император", "улица",   "ул.",    "проспект",
    "площадь", "имени",   "им.",        "памятник", "музей",     "театр",   "станция", "метро",
};

}  // namespace

std::string_view firstNameText() { return kFirstNames; }
std::span<const IrregularName> irregularNames() { return kIrregular; }
std::span<const std::string_view> patronymicCaseEndings() { return kPatronymicCaseEndings; }
std::span<const std::string_view> patronymicSuffixes() { return kPatronymicSuffixes; }
std::span<const std::string_view> surnameAdjectiveEndings() { return kSurnameAdjectiveEndings; }
std::span<const std::string_view> surnameInvariableEndings() { return kSurnameInvariableEndings; }
std::span<const std::string_view> surnameCaseEndings() { return kSurnameCaseEndings; }
std::span<const std::string_view> surnameBaseSuffixes() { return kSurnameBaseSuffixes; }
std::span<const std::string_view> neverSurnames() { return kNeverSurnames; }
std::span<const std::string_view> contextWords() { return kContextWords; }

}  // namespace kelvo::mask::reference::person
