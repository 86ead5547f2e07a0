#include "corpus.h"

#include <random>

namespace kelvo::bench {
namespace {

const char* const kCode[] = {
    "func (s *Store) Update(fn func(*State) error) error {\n\ts.mu.Lock()\n\tdefer s.mu.Unlock()\n",
    "for (std::size_t i = 0; i < items.size(); ++i) {\n  total += items[i].weight * scale;\n}\n",
    "const result = await fetch(`${base}/v1/messages`, { method: 'POST', headers, body });\n",
    "def parse_args(argv):\n    parser = argparse.ArgumentParser(prog='tool')\n    return parser.parse_args(argv)\n",
    "SELECT id, created_at, status FROM orders WHERE status = 'open' ORDER BY created_at DESC LIMIT 50;\n",
    "    if err != nil {\n        return fmt.Errorf(\"open config: %w\", err)\n    }\n",
};
const char* const kLogs[] = {
    "2025-03-01T10:15:30.512Z INFO  http: GET /api/v2/items?page=3 200 12.4ms bytes=18422\n",
    "2025-03-01T10:15:31.004Z WARN  cache: eviction pressure high, size=81920 limit=65536\n",
    "2025-03-01T10:15:31.220Z ERROR worker[7]: job 4411 failed after 3 retries: deadline exceeded\n",
    "[build] compiling src/mask/masker.cpp (42/118) -O2 -g\n",
};
const char* const kProseEn[] = {
    "The migration finished without errors, but the report still shows stale totals for last week. ",
    "Please refactor the parser so that it streams the input instead of loading the whole file. ",
    "We agreed to keep the old endpoint for one more release and log a deprecation warning. ",
    "Tests pass locally; the failure in CI looks like a race in the fixture teardown. ",
};
const char* const kProseRu[] = {
    "Миграция прошла без ошибок, но в отчёте всё ещё старые итоги за прошлую неделю. ",
    "Нужно переписать разбор входных данных, чтобы не читать весь файл в память. ",
    "Договорились оставить старый метод ещё на один релиз и писать предупреждение в журнал. ",
    "Локально тесты проходят, а в сборке падает тест из-за гонки при очистке. ",
};
const char* const kPii[] = {
    "Напишите Ивану Петрову на ivan.petrov@corp-mail.ru или позвоните +7 (916) 555-12-34. ",
    "Contact alice.smith@acme-corp.io, phone +44 20 7946 0958, about the invoice. ",
    "ИНН организации 7707083893, СНИЛС сотрудника 112-233-445 95. ",
    "Оплата картой 4276 3800 1234 5679, паспорт серии 45 12 345678. ",
    "Передал задачу Марии Ивановне Сидоровой, она ответит завтра. ",
    "export ANTHROPIC_API_KEY=sk-ant-api03-Zq8Xr2LmNp4Kt7Vw1Yb5Hc9Jd3Fg6Ss0Qa-EXAMPLEkeyAA\n",
    "password: Hunter2-Long-Passphrase-77 ",
};

template <std::size_t N>
const char* pick(const char* const (&arr)[N], std::mt19937& rng) {
  return arr[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

}  // namespace

std::vector<std::string> corpus(std::size_t bytes, Kind kind, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  std::size_t total = 0;
  while (total < bytes) {
    std::string msg;
    const std::size_t target = 2048 + std::uniform_int_distribution<std::size_t>(0, 4096)(rng);
    while (msg.size() < target) {
      const int last = kind == Kind::Clean ? 2 : kind == Kind::Mixed ? 3 : 5;
      switch (std::uniform_int_distribution<int>(0, last)(rng)) {
        case 0: msg += pick(kCode, rng); break;
        case 1: msg += pick(kLogs, rng); break;
        case 2: msg += pick(kProseEn, rng); break;
        case 3: msg += pick(kProseRu, rng); break;
        default: msg += pick(kPii, rng); break;
      }
    }
    total += msg.size();
    out.push_back(std::move(msg));
  }
  return out;
}

std::size_t totalSize(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

}  // namespace kelvo::bench
