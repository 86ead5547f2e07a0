#include "corpus.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace kelvo::bench {
namespace fs = std::filesystem;

namespace {

// Where the real text comes from; scripts/bootstrap installs the packages.
const char* const kCodeDirs[] = {"/usr/include/c++/12", "/usr/include/c++"};
const char* const kRussianDirs[] = {"/usr/share/games/fortunes/ru", "/usr/share/developers-reference/ru/_sources"};
const char* const kDocDir = "/usr/share/doc";
const char* const kLogFiles[] = {"/var/log/dpkg.log", "/var/log/apt/history.log", "/var/log/alternatives.log"};

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || b == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Regular files under dir (symbolic links skipped, so nothing is read
// twice), in name order, that pass keep.
template <typename Keep>
std::vector<fs::path> filesUnder(const fs::path& dir, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (keep(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The UTF-8 files' text, up to bytes in all.
std::string gather(const std::vector<fs::path>& files, std::size_t bytes) {
  std::string all;
  for (const auto& f : files) {
    if (all.size() >= bytes) break;
    std::string text = readFile(f);
    if (text.empty() || !validUtf8(text)) continue;
    all += text;
    if (all.back() != '\n') all += '\n';
  }
  return all;
}

// Messages of 2 to 6 KB cut at line ends.
std::vector<std::string> split(const std::string& text, std::mt19937& rng) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t target = 2048 + std::uniform_int_distribution<std::size_t>(0, 4096)(rng);
    std::size_t end = pos + target >= text.size() ? text.size() : text.find('\n', pos + target);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string codeText(std::size_t bytes) {
  for (const char* dir : kCodeDirs) {
    auto files = filesUnder(dir, [](const fs::path&) { return true; });
    if (!files.empty()) return gather(files, bytes);
  }
  return {};
}

std::string russianText(std::size_t bytes) {
  std::string all;
  for (const char* dir : kRussianDirs) {
    auto files = filesUnder(dir, [](const fs::path& p) { return p.extension() != ".dat"; });
    all += gather(files, bytes - std::min(bytes, all.size()));
  }
  return all;
}

std::string docText(std::size_t bytes) {
  auto files = filesUnder(kDocDir, [](const fs::path& p) {
    const std::string name = p.filename().string();
    const std::string ext = p.extension().string();
    return name == "copyright" || name.starts_with("README") || name == "NEWS" || name == "TODO" || ext == ".md" ||
           ext == ".txt";
  });
  return gather(files, bytes);
}

std::string logText(std::size_t bytes) {
  std::vector<fs::path> files(std::begin(kLogFiles), std::end(kLogFiles));
  return gather(files, bytes);
}

// Lines of real prose, for the sentences between generated data.
std::vector<std::string> proseLines(std::size_t bytes) {
  std::vector<std::string> lines;
  for (const std::string& text : {russianText(bytes / 2), docText(bytes / 2)}) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() >= 20 && line.size() <= 200) lines.push_back(line);
    }
  }
  return lines;
}

// Generated personal data.

std::uint32_t next(std::uint32_t& s) {
  // xorshift32: small, fast and the same everywhere.
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

template <typename T, std::size_t N>
const T& pick(const T (&arr)[N], std::uint32_t& s) {
  return arr[next(s) % N];
}

std::string digits(std::size_t n, std::uint32_t& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + next(s) % 10);
  return out;
}

std::string alnum(std::size_t n, std::uint32_t& s, std::string_view extra = "") {
  static const std::string base = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string set = base + std::string(extra);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += set[next(s) % set.size()];
  return out;
}

int innDigit(const std::string& d, std::initializer_list<int> weights) {
  int sum = 0, i = 0;
  for (int w : weights) sum += (d[static_cast<std::size_t>(i++)] - '0') * w;
  return sum % 11 % 10;
}

std::string inn(std::uint32_t& s) {
  if (next(s) % 3 == 0) {
    std::string d = digits(10, s);
    d += static_cast<char>('0' + innDigit(d, {7, 2, 4, 10, 3, 5, 9, 4, 6, 8}));
    d += static_cast<char>('0' + innDigit(d, {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8}));
    return d;
  }
  std::string d = digits(9, s);
  return d + static_cast<char>('0' + innDigit(d, {2, 4, 10, 3, 5, 9, 4, 6, 8}));
}

std::string snils(std::uint32_t& s) {
  std::string d = digits(9, s);
  int sum = 0;
  for (int i = 0; i < 9; ++i) sum += (d[static_cast<std::size_t>(i)] - '0') * (9 - i);
  int control = sum < 100 ? sum : sum <= 101 ? 0 : sum % 101 == 100 ? 0 : sum % 101;
  const char two[3] = {static_cast<char>('0' + control / 10), static_cast<char>('0' + control % 10), 0};
  return d + two;
}

std::string card(std::uint32_t& s) {
  static const char* const kBins[] = {"4276", "5469", "2202", "4111", "5536", "4817"};
  std::string d = pick(kBins, s) + digits(11, s);
  int total = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    int v = d[d.size() - 1 - i] - '0';
    if (i % 2 == 0) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    total += v;
  }
  return d + static_cast<char>('0' + (10 - total % 10) % 10);
}

std::string grouped(const std::string& d) {
  std::string out;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += d[i];
  }
  return out;
}

std::string phone(std::uint32_t& s) {
  const std::string code = "9" + digits(2, s), a = digits(3, s), b = digits(2, s), c = digits(2, s);
  switch (next(s) % 6) {
    case 0: return "+7 (" + code + ") " + a + "-" + b + "-" + c;
    case 1: return "8 " + code + " " + a + " " + b + " " + c;
    case 2: return "+7 " + code + " " + a + "-" + b + "-" + c;
    case 3: return "тел. 8" + code + a + b + c;
    case 4: return "+44 20 " + digits(4, s) + " " + digits(4, s);
    default: return "+1 (" + digits(3, s) + ") " + digits(3, s) + "-" + digits(4, s);
  }
}

// Names in four cases: nominative, genitive, dative, instrumental.
using Forms = std::array<const char*, 4>;
const Forms kMale[] = {
    {"Иван", "Ивана", "Ивану", "Иваном"},         {"Сергей", "Сергея", "Сергею", "Сергеем"},
    {"Андрей", "Андрея", "Андрею", "Андреем"},    {"Алексей", "Алексея", "Алексею", "Алексеем"},
    {"Дмитрий", "Дмитрия", "Дмитрию", "Дмитрием"}, {"Михаил", "Михаила", "Михаилу", "Михаилом"},
    {"Николай", "Николая", "Николаю", "Николаем"}, {"Олег", "Олега", "Олегу", "Олегом"},
    {"Максим", "Максима", "Максиму", "Максимом"},  {"Артём", "Артёма", "Артёму", "Артёмом"},
    {"Роман", "Романа", "Роману", "Романом"},      {"Денис", "Дениса", "Денису", "Денисом"},
    {"Егор", "Егора", "Егору", "Егором"},          {"Кирилл", "Кирилла", "Кириллу", "Кириллом"},
    {"Павел", "Павла", "Павлу", "Павлом"},         {"Лев", "Льва", "Льву", "Львом"},
    {"Игорь", "Игоря", "Игорю", "Игорем"},         {"Тимур", "Тимура", "Тимуру", "Тимуром"},
    {"Ярослав", "Ярослава", "Ярославу", "Ярославом"}, {"Руслан", "Руслана", "Руслану", "Русланом"},
};
const Forms kFemale[] = {
    {"Анна", "Анны", "Анне", "Анной"},                 {"Мария", "Марии", "Марии", "Марией"},
    {"Елена", "Елены", "Елене", "Еленой"},             {"Ольга", "Ольги", "Ольге", "Ольгой"},
    {"Наталья", "Натальи", "Наталье", "Натальей"},     {"Татьяна", "Татьяны", "Татьяне", "Татьяной"},
    {"Ирина", "Ирины", "Ирине", "Ириной"},             {"Светлана", "Светланы", "Светлане", "Светланой"},
    {"Юлия", "Юлии", "Юлии", "Юлией"},                 {"Дарья", "Дарьи", "Дарье", "Дарьей"},
    {"Екатерина", "Екатерины", "Екатерине", "Екатериной"}, {"Ксения", "Ксении", "Ксении", "Ксенией"},
    {"Гульнара", "Гульнары", "Гульнаре", "Гульнарой"}, {"Алина", "Алины", "Алине", "Алиной"},
};
// Patronymic stems: + ович/овна, and so on by case.
const char* const kFathers[] = {"Иванов", "Сергеев", "Андреев", "Петров", "Михайлов", "Николаев",
                                "Дмитриев", "Александров", "Владимиров", "Юрьев", "Олегов", "Викторов"};
const Forms kPatrMale = {"ич", "ича", "ичу", "ичем"};
const Forms kPatrFemale = {"на", "ны", "не", "ной"};
// Surnames ending in -ов, -ев, -ин, -ёв.
const char* const kSurnames[] = {
    "Смирнов", "Кузнецов", "Попов",   "Васильев", "Соколов",  "Новиков", "Фёдоров", "Морозов",  "Волков",
    "Лебедев", "Семёнов",  "Егоров",  "Козлов",   "Степанов", "Орлов",   "Макаров", "Никитин",  "Захаров",
    "Зайцев",  "Соловьёв", "Борисов", "Яковлев",  "Романов",  "Ильин",   "Гусев",   "Титов",    "Кудрявцев",
    "Баранов", "Куликов",  "Беляев",  "Тарасов",  "Белов",    "Комаров", "Киселёв", "Абрамов",  "Сорокин",
};
const Forms kSurMale = {"", "а", "у", "ым"};
const Forms kSurFemale = {"а", "ой", "ой", "ой"};
const char* const kFrames[4][2] = {
    {"Звонил ", ", просил перезвонить."},
    {"Жду ответа от ", " до пятницы."},
    {"Передайте ", " документы по договору."},
    {"Вчера договорились с ", " о встрече."},
};

std::string personName(std::uint32_t& s, int& grammaticalCase) {
  const bool male = next(s) % 2 == 0;
  const auto c = static_cast<std::size_t>(grammaticalCase = static_cast<int>(next(s) % 4));
  const std::string first = male ? pick(kMale, s)[c] : pick(kFemale, s)[c];
  const std::string patr = std::string(pick(kFathers, s)) + (male ? kPatrMale[c] : kPatrFemale[c]);
  const std::string sur = std::string(pick(kSurnames, s)) + (male ? kSurMale[c] : kSurFemale[c]);
  switch (next(s) % 4) {
    case 0: return first + " " + sur;
    case 1: return sur + " " + first + " " + patr;
    case 2: return first + " " + patr;
    default: return first + " " + patr + " " + sur;
  }
}

std::string email(std::uint32_t& s) {
  static const char* const kLocal[] = {"ivan", "petrov", "a.smirnova", "olga", "dm.volkov", "k.egorov", "anna.k",
                                       "sergey", "m.ivanova", "alex", "team.lead", "dev"};
  static const char* const kDomains[] = {"mail.ru", "yandex.ru", "gmail.com", "corp-mail.ru", "acme-corp.io",
                                         "bk.ru", "outlook.com", "company.org"};
  return std::string(pick(kLocal, s)) + "." + digits(1 + next(s) % 4, s) + "@" + pick(kDomains, s);
}

std::string secret(std::uint32_t& s) {
  switch (next(s) % 5) {
    case 0: return "export ANTHROPIC_API_KEY=sk-ant-api03-" + alnum(48, s, "_-");
    case 1: return "token: ghp_" + alnum(36, s);
    case 2: return "password: " + alnum(6, s) + digits(4, s) + alnum(10, s);
    case 3: return "aws_access_key_id = AKIA" + digits(8, s) + "QWERTYUI";
    default: return "Authorization: Bearer " + alnum(40, s, "-_");
  }
}

}  // namespace

std::string piiLine(std::uint32_t& s) {
  switch (next(s) % 9) {
    case 0:
    case 1: {
      int c = 0;
      std::string name = personName(s, c);
      return kFrames[c][0] + name + kFrames[c][1];
    }
    case 2: return "Контакт: " + email(s) + ", " + phone(s) + ".";
    case 3: return "Contact " + email(s) + " or call " + phone(s) + " about the invoice.";
    case 4: return (next(s) % 2 ? "ИНН организации " : "Taxpayer INN: ") + inn(s) + ".";
    case 5: {
      std::string d = snils(s);
      return next(s) % 2 ? "СНИЛС сотрудника " + d + "."
                         : d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6, 3) + " " + d.substr(9) + " — страховой номер.";
    }
    case 6: {
      std::string d = card(s);
      return next(s) % 2 ? "Оплата картой " + grouped(d) + "." : "card number " + d;
    }
    case 7: return "паспорт серии " + digits(2, s) + " " + digits(2, s) + " " + digits(6, s) + ", выдан ОВД.";
    default: return secret(s);
  }
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Code: return "code";
    case Kind::Russian: return "russian";
    case Kind::English: return "english";
    case Kind::Dense: return "dense";
    case Kind::Mixed: return "mixed";
  }
  return "?";
}

std::vector<std::string> corpus(Kind kind, std::size_t bytes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  switch (kind) {
    case Kind::Code: return split(codeText(bytes), rng);
    case Kind::Russian: return split(russianText(bytes), rng);
    case Kind::English: {
      // Three parts documentation, one part logs.
      auto docs = split(docText(bytes * 3 / 4), rng);
      auto logs = split(logText(bytes / 4), rng);
      std::vector<std::string> out;
      for (std::size_t i = 0; i < std::max(docs.size(), logs.size() * 3); ++i) {
        if (i < docs.size()) out.push_back(std::move(docs[i]));
        if (i % 3 == 2 && i / 3 < logs.size()) out.push_back(std::move(logs[i / 3]));
      }
      return out;
    }
    case Kind::Dense: {
      const auto lines = proseLines(bytes);
      std::uint32_t s = seed | 1;
      std::vector<std::string> out;
      std::size_t total = 0;
      while (total < bytes) {
        std::string msg;
        const std::size_t target = 2048 + std::uniform_int_distribution<std::size_t>(0, 4096)(rng);
        while (msg.size() < target) {
          if (!lines.empty()) msg += lines[next(s) % lines.size()] + "\n";
          msg += piiLine(s) + "\n";
        }
        total += msg.size();
        out.push_back(std::move(msg));
      }
      return out;
    }
    case Kind::Mixed: {
      std::vector<std::vector<std::string>> parts;
      for (Kind k : {Kind::Code, Kind::Russian, Kind::English, Kind::Dense}) parts.push_back(corpus(k, bytes / 4, seed));
      std::vector<std::string> out;
      for (std::size_t i = 0; std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return i < p.size(); });
           ++i) {
        for (auto& p : parts) {
          if (i < p.size()) out.push_back(std::move(p[i]));
        }
      }
      return out;
    }
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> tableValues(std::size_t n, std::uint32_t seed) {
  std::uint32_t s = seed | 1;
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::pair<std::string, std::string>> out;
  while (out.size() < n) {
    std::pair<std::string, std::string> v;
    switch (next(s) % 10) {
      case 0: case 1: case 2: case 3: {
        int c = 0;
        v = {"PERSON", personName(s, c)};
        break;
      }
      case 4: case 5: v = {"EMAIL", email(s)}; break;
      case 6: v = {"PHONE", phone(s)}; break;
      case 7: v = {"INN", inn(s)}; break;
      case 8: v = {"CARD", grouped(card(s))}; break;
      default: v = {"SECRET", "sk-ant-api03-" + alnum(40, s, "_-")}; break;
    }
    if (v.second.starts_with("тел. ")) v.second.erase(0, std::string_view("тел. ").size());
    if (seen.insert(v).second) out.push_back(std::move(v));
  }
  return out;
}

std::size_t totalSize(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

}  // namespace kelvo::bench
