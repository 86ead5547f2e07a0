#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <re2/re2.h>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mask/detectors.h"

namespace kelvo::mask {

// Readable failure messages.
void PrintTo(const Span& s, std::ostream* os) {
  *os << "{" << s.Start << ", " << s.End << ", " << s.Type << ", " << s.Priority << "}";
}

namespace {

// Fake tokens are assembled from pieces so that no literal looks like a key.
std::string rep(std::string_view unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

std::vector<Span> detect(std::string_view text) {
  Scan scan{text, {}};
  std::vector<Span> spans;
  secretDetector()->Detect(scan, spans);
  return spans;
}

// Findings with duplicates dropped (two rows or two keywords may find the
// same bytes; the masker keeps one).
std::vector<Span> distinct(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.Start, a.End, a.Priority) < std::tie(b.Start, b.End, b.Priority);
  });
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

// A value the keyword rule accepts: 17 distinct bytes, three classes.
const std::string kValue = std::string("fAkE") + "0123456789" + "xYz";

TEST(SecretVendor, EveryPrefixRowMasksTheWholeToken) {
  struct Case {
    const char* name;
    std::string token;
  };
  const std::string hex = rep("0123456789abcdef", 48);
  const std::string pemBody = "\n" + rep("FAKEKEYDATA", 64) + "\n" + rep("QUJD", 40) + "\n";
  const Case cases[] = {
      {"anthropic", "sk-ant-" + std::string("api03-") + std::string(80, 'A') + "-" + std::string(6, 'B')},
      {"openai legacy", "sk-" + std::string(48, 'F')},
      {"openai project", "sk-" + std::string("proj-") + rep("Fake_Key-", 60)},
      {"openai service account", "sk-" + std::string("svcacct-") + std::string(32, 'F')},
      {"openai admin", "sk-" + std::string("admin-") + std::string(40, 'F')},
      {"github personal", "gh" + std::string("p_") + rep("FAKE0", 36)},
      {"github oauth", "gh" + std::string("o_") + rep("FAKE0", 36)},
      {"github user-to-server", "gh" + std::string("u_") + rep("FAKE0", 40)},
      {"github server-to-server", "gh" + std::string("s_") + rep("FAKE0", 36)},
      {"github refresh", "gh" + std::string("r_") + rep("FAKE0", 76)},
      {"github fine-grained", "github_pat_" + std::string(22, 'F') + "_" + std::string(59, 'K')},
      {"gitlab", "glpat-" + rep("FAKE-0_", 20)},
      {"slack bot", "xox" + std::string("b-") + "0000000000-0000000000-" + std::string(24, 'F')},
      {"slack user", "xox" + std::string("p-") + std::string(10, '0')},
      {"slack app", "xox" + std::string("a-") + "2-" + std::string(20, 'F')},
      {"slack refresh", "xox" + std::string("r-") + std::string(30, 'F')},
      {"slack session", "xox" + std::string("s-") + std::string(30, 'F')},
      {"aws", "AKIA" + std::string("FAKE") + std::string(12, '0')},
      {"google", "AIza" + rep("Fake_0-", 35)},
      {"telegram 8 digits", std::string(8, '1') + ":" + "AA" + rep("Fake_0-", 33)},
      {"telegram 10 digits", std::string(10, '1') + ":" + "AA" + rep("Fake_0-", 33)},
      {"sentry org", "sntry" + std::string("s_") + rep("RkFLRQ==+/_-", 80)},
      {"sentry user", "sntry" + std::string("u_") + std::string(64, 'f')},
      {"grafana", "glsa_" + std::string(32, 'F') + "_" + "0a1b2c3d"},
      {"stripe secret", "sk" + std::string("_live_") + rep("Fake0", 24)},
      {"stripe restricted", "rk" + std::string("_live_") + rep("Fake0", 99)},
      {"jwt", "eyJ" + std::string(12, 'h') + ".eyJ" + std::string(12, 'p') + "." + rep("sig_-", 22)},
      {"pem pkcs8", "-----BEGIN PRIVATE KEY-----" + pemBody + "-----END PRIVATE KEY-----"},
      {"pem rsa", "-----BEGIN RSA PRIVATE KEY-----" + pemBody + "-----END RSA PRIVATE KEY-----"},
      {"pem encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----" + pemBody + "-----END ENCRYPTED PRIVATE KEY-----"},
      {"pem openssh", "-----BEGIN OPENSSH PRIVATE KEY-----" + pemBody + "-----END OPENSSH PRIVATE KEY-----"},
      {"yandex", "y0_" + rep("Fake-0_", 58)},
      {"agent token", "kel_" + hex},
      {"vk", "vk1.a." + rep("Fake-0_", 120)},
  };
  for (const auto& c : cases) {
    const std::string text = "see (" + c.token + ") here";
    const std::size_t start = 5;
    const auto spans = distinct(detect(text));
    ASSERT_EQ(spans.size(), 1u) << c.name;
    EXPECT_EQ(spans[0], (Span{start, start + c.token.size(), kSecret, kPrioSecretVendor})) << c.name;
  }
}

TEST(SecretVendor, NearMissesAreNotMasked) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string hex = rep("0123456789abcdef", 48);
  const Case cases[] = {
      {"anthropic too short", "sk-ant-" + std::string(19, 'A')},
      {"openai too short", "sk-" + std::string(31, 'F')},
      {"openai unknown sub-prefix too short", "sk-" + std::string("test-") + std::string(26, 'F')},
      {"github too short", "gh" + std::string("p_") + std::string(35, 'F')},
      {"github unknown kind", "gh" + std::string("x_") + std::string(40, 'F')},
      {"github underscore in body", "gh" + std::string("p_") + std::string(20, 'F') + "_" + std::string(15, 'F')},
      {"github fine-grained too short", "github_pat_" + std::string(59, 'F')},
      {"gitlab too short", "glpat-" + std::string(19, 'F')},
      {"slack unknown kind", "xox" + std::string("z-") + std::string(30, 'F')},
      {"slack too short", "xox" + std::string("b-") + std::string(9, 'F')},
      {"aws too short", "AKIA" + std::string(15, 'F')},
      {"aws lower case", "AKIA" + std::string(16, 'f')},
      {"google too short", "AIza" + std::string(34, 'F')},
      {"telegram 7 digits", std::string(7, '1') + ":" + "AA" + std::string(33, 'F')},
      {"telegram wrong marker", std::string(9, '1') + ":" + "AB" + std::string(33, 'F')},
      {"telegram secret too short", std::string(9, '1') + ":" + "AA" + std::string(32, 'F')},
      {"sentry too short", "sntry" + std::string("s_") + std::string(39, 'F')},
      {"sentry unknown kind", "sntry" + std::string("x_") + std::string(60, 'F')},
      {"grafana short body", "glsa_" + std::string(31, 'F') + "_" + "0a1b2c3d"},
      {"grafana non-hex tail", "glsa_" + std::string(32, 'F') + "_" + "0a1b2c3g"},
      {"stripe test key", "sk" + std::string("_test_") + std::string(30, 'F')},
      {"stripe publishable key", "pk" + std::string("_live_") + std::string(30, 'F')},
      {"stripe too short", "sk" + std::string("_live_") + std::string(19, 'F')},
      {"jwt header not an object", "eyX" + std::string(12, 'h') + ".eyJ" + std::string(12, 'p') + "." +
                                       std::string(22, 's')},
      {"jwt short signature", "eyJ" + std::string(12, 'h') + ".eyJ" + std::string(12, 'p') + "." +
                                  std::string(19, 's')},
      {"pem certificate", "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'Q') + "\n-----END CERTIFICATE-----"},
      {"pem public key", "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'Q') + "\n-----END PUBLIC KEY-----"},
      {"pem body too short", "-----BEGIN PRIVATE KEY-----\n" + std::string(17, 'Q') + "\n-----END PRIVATE KEY-----"},
      {"pem without end line", "-----BEGIN PRIVATE KEY-----\n" + std::string(64, 'Q') + "\n"},
      {"yandex too short", "y0_" + std::string(39, 'F')},
      {"agent token 47 hex", "kel_" + hex.substr(0, 47)},
      {"agent token upper-case hex", "kel_" + std::string(48, 'A')},
      {"vk too short", "vk1.a." + std::string(59, 'F')},
      {"prose full of literals", "The high-risk-taking knight thought the ghost's mask-free look was right."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect("see " + c.text + " here"), std::vector<Span>{}) << c.name;
  }
}

TEST(SecretVendor, TokensAmongTextAreEachFoundAtTheirOffsets) {
  const std::string aws = "AKIA" + std::string("FAKE") + std::string(12, '7');
  const std::string agent = "kel_" + rep("0123456789abcdef", 48);
  const std::string text = "aws=" + aws + "\nagent: " + agent + "\nno secrets here";
  const std::size_t a = text.find("AKIA"), k = text.find("kel_");
  const std::vector<Span> want = {
      {a, a + aws.size(), kSecret, kPrioSecretVendor},
      {k, k + agent.size(), kSecret, kPrioSecretVendor},
  };
  EXPECT_EQ(distinct(detect(text)), want);
}

// Many occurrences of a row's literal close together (a run of "eyJ" or of
// PEM headers) are searched through once, with the same tokens found as
// when each is tried on its own.
TEST(SecretVendor, CrowdedLiteralsFindTheSameTokens) {
  const std::string jwt = "eyJ" + std::string(12, 'h') + ".eyJ" + std::string(12, 'p') + "." + rep("sig_-", 22);
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + std::string(40, 'Q') + "\n-----END PRIVATE KEY-----";
  for (int crowd : {1, 8, 9, 5000}) {
    std::string text;
    for (int i = 0; i < crowd; ++i) text += "eyJ";
    text += " " + jwt + " ";
    for (int i = 0; i < crowd; ++i) text += "-----BEGIN PRIVATE KEY-----\n";
    text += pem;
    const std::size_t j = text.find(jwt), p = text.rfind(pem);
    const std::vector<Span> want = {
        {j, j + jwt.size(), kSecret, kPrioSecretVendor},
        {p - 28 * static_cast<std::size_t>(crowd), p + pem.size(), kSecret, kPrioSecretVendor},
    };
    EXPECT_EQ(distinct(detect(text)), want) << crowd;
  }
}

TEST(SecretVendor, WindowBoundsHowFarATokenReaches) {
  // Stripe: the literal starts one byte into the token, the token must end
  // within 120 bytes of the literal, so at most 121 bytes are taken.
  const std::string prefix = "sk" + std::string("_live_");
  for (std::size_t len : {121u, 150u}) {
    const std::string token = prefix + std::string(len - prefix.size(), 'F');
    const auto spans = distinct(detect("k " + token));
    ASSERT_EQ(spans.size(), 1u) << len;
    EXPECT_EQ(spans[0], (Span{2, 2 + 121, kSecret, kPrioSecretVendor})) << len;
  }

  // Telegram: the bot id lies before the literal; ten digits still fit.
  const std::string bot = std::string(10, '9') + ":" + "AA" + std::string(33, 'F');
  EXPECT_EQ(distinct(detect("bot " + bot)), (std::vector<Span>{{4, 4 + bot.size(), kSecret, kPrioSecretVendor}}));
}

TEST(SecretVendor, StemsThatCannotBeginATokenStillWidenTheWindow) {
  // "gh" in a word cannot begin a GitHub token, but its window still joins
  // that of a token before it, so the token may run on to its end.
  const std::string token = "ghp_" + rep("A1b2C3d4", 296);
  const std::string text = token.substr(0, 100) + "gh" + token.substr(100);
  EXPECT_EQ(distinct(detect(text)), (std::vector<Span>{{0, 220, kSecret, kPrioSecretVendor}}));
  EXPECT_EQ(distinct(detect(token)), (std::vector<Span>{{0, 120, kSecret, kPrioSecretVendor}}));
  EXPECT_EQ(detect("through the high night, gho_ and ghs-" + rep("A1b2", 40)), std::vector<Span>{});
}

TEST(SecretVendor, PemBlockMustEndWithinItsWindow) {
  const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
  const std::string end = "\n-----END PRIVATE KEY-----";
  const std::size_t limit = 16384;
  const std::string fits = begin + std::string(limit - begin.size() - end.size(), 'Q') + end;
  ASSERT_EQ(fits.size(), limit);
  EXPECT_EQ(detect("x\n" + fits + "\n"), (std::vector<Span>{{2, 2 + limit, kSecret, kPrioSecretVendor}}));

  const std::string tooLong = begin + std::string(limit - begin.size() - end.size() + 1, 'Q') + end;
  EXPECT_EQ(detect("x\n" + tooLong + "\n"), std::vector<Span>{});
}

TEST(SecretVendor, PemTakesTheFirstEndLine) {
  const std::string block = "-----BEGIN EC PRIVATE KEY-----\n" + std::string(40, 'Q') + "\n-----END EC PRIVATE KEY-----";
  const std::string text = block + "\n" + block;
  const std::size_t second = block.size() + 1;
  EXPECT_EQ(distinct(detect(text)), (std::vector<Span>{{0, block.size(), kSecret, kPrioSecretVendor},
                                                       {second, second + block.size(), kSecret, kPrioSecretVendor}}));
}

TEST(SecretKeyword, ValueAfterKeywordIsMaskedAlone) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"equals", "password=", ""},
      {"colon space", "password: ", "\nnext line"},
      {"upper case, spaces", "PASSWORD = ", ""},
      {"passwd", "passwd ", ""},
      {"pwd", "pwd=", ";"},
      {"keyword tail", "password_hash: ", ""},
      {"secret inside a name", "client_secret: ", ""},
      {"token", "token=", "&x=1"},
      {"token inside a name", "GITHUB_TOKEN=", ""},
      {"json api_key", R"({"api_key": ")", R"("})"},
      {"api-key header", "X-Api-Key: ", ""},
      {"apikey", "apikey=", ""},
      {"access_key", "AWS_ACCESS_KEY=", ""},
      {"access-key", "access-key: ", ""},
      {"private_key arrow", "private_key => '", "'"},
      {"single quotes", "DB_PASSWORD='", "'"},
      {"bearer header", "Authorization: Bearer ", ""},
      {"keyword then bearer", "token: bearer ", ""},
      {"russian lower", "пароль: ", ""},
      {"russian title", "Пароль: ", ""},
      {"russian upper", "ПАРОЛЬ: ", ""},
  };
  for (const auto& c : cases) {
    const std::string text = "config " + c.before + kValue + c.after;
    const std::size_t start = 7 + c.before.size();
    EXPECT_EQ(distinct(detect(text)), (std::vector<Span>{{start, start + kValue.size(), kSecret, kPrioSecretKeyword}}))
        << c.name;
  }
}

TEST(SecretKeyword, ValueTakesEveryAllowedCharacter) {
  const std::string value = kValue + "+/=.~_-" + "9Q";
  const std::string text = "token: " + value + ", next";
  EXPECT_EQ(distinct(detect(text)), (std::vector<Span>{{7, 7 + value.size(), kSecret, kPrioSecretKeyword}}));
}

TEST(SecretKeyword, ValuesThatAreNotSecretsAreLeft) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"no keyword", "value " + kValue},
      {"small letters only", "password=" + std::string("abcdefghijklmnopqrst")},
      {"digits only", "password=" + std::string("12345678901234567890")},
      {"letters without digits", "password=" + std::string("AbCdEfGhIjKlMnOpQr")},
      {"low entropy", "password=" + rep("a1", 24)},
      {"15 characters", "password: " + kValue.substr(0, 15)},
      {"example", "token: " + std::string("example") + kValue},
      {"your_", "token: " + std::string("your_") + kValue},
      {"your-", "api_key=" + std::string("your-") + kValue},
      {"changeme", "password=" + std::string("CHANGEME") + kValue},
      {"placeholder", "secret: " + std::string("placeholder") + kValue},
      {"redacted", "secret: " + std::string("REDACTED") + kValue},
      {"xxxx", "api_key=" + std::string("sk") + std::string(20, 'x') + "12"},
      {"process.env", "token: " + std::string("process.env.TOKEN_NAME")},
      {"process.env with digits", "token: " + std::string("process.env.API_TOKEN_V2")},
      {"env.", "secret=" + std::string("env.SECRET_KEY_2024")},
      {"template", "password: ${" + kValue + "}"},
      {"separator not allowed", "password; " + kValue},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.text), std::vector<Span>{}) << c.name;
}

TEST(SecretKeyword, ValueIsReadOnlyWithinReachOfTheKeyword) {
  // Only the 160 bytes from the keyword's start are read.
  struct Case {
    std::size_t spaces;
    std::vector<Span> want;
  };
  const Case cases[] = {
      {134, {{143, 160, kSecret, kPrioSecretKeyword}}},  // the whole value fits
      {135, {{144, 160, kSecret, kPrioSecretKeyword}}},  // cut, 16 bytes still qualify
      {136, {}},                                         // 15 bytes left: too short
  };
  for (const auto& c : cases) {
    const std::string text = "password:" + std::string(c.spaces, ' ') + kValue + " tail";
    EXPECT_EQ(distinct(detect(text)), c.want) << c.spaces;
  }

  const std::string text = "password=" + rep(kValue, 400);
  EXPECT_EQ(distinct(detect(text)), (std::vector<Span>{{9, 160, kSecret, kPrioSecretKeyword}}));
}

// The hand-written matcher against the expression it stands for, run by RE2
// on the same 160 bytes, over random strings after each keyword, built from
// the characters the expression tells apart: tails, quotes, every kind of
// white space, separators, "bearer", value runs, the two non-ASCII letters
// that (?i) folds into s and k, other letters, and cut UTF-8 sequences.
TEST(SecretKeyword, MatcherAgreesWithTheKeywordExpression) {
  const RE2 re(R"((?i)^(?:password|passwd|pwd|secret|token|api[_\-]?key|access[_\-]?key|private[_\-]?key|bearer|пароль))"
               R"([A-Za-z_\-]*["']?\s*(?:[:=]|=>)?\s*["']?(?:bearer\s+)?([A-Za-z0-9_\-+/=.~]{16,}))",
               RE2::Quiet);
  ASSERT_TRUE(re.ok());
  const std::vector<std::string> keywords = {"password", "passwd", "pwd",        "secret",     "token",
                                             "api_key",  "api-key", "apikey",    "access_key", "access-key",
                                             "private_key", "bearer", "пароль",  "Пароль",     "ПАРОЛЬ"};
  const std::vector<std::string> parts = {"a",      "Z",      "_",       "-",        "7",      "+",  "/",  "=",
                                          ".",      "~",      "\"",      "'",        " ",      "\t", "\n", "\v",
                                          "\f",     "\r",     ":",       "=>",       "bearer", "BeArEr ",
                                          "\xC5\xBF", "\xE2\x84\xAA", "\xC3\x85", "я", "\xC5", "\xE2\x84", "Q1w2E3r4",
                                          "abcdefghijklmnop", "0123456789ABCDEF9", "hash"};
  std::mt19937 rng(2024);
  int matched = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string keyword = keywords[rng() % keywords.size()];
    for (char& c : keyword) {
      if (c >= 'a' && c <= 'z' && rng() % 3 == 0) c = static_cast<char>(c - 'a' + 'A');
    }
    std::string text = keyword;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += parts[rng() % parts.size()];
    const std::string_view after = std::string_view(text).substr(0, 160);
    re2::StringPiece groups[2];
    Range want{std::string_view::npos, std::string_view::npos};
    if (re.Match(after, 0, after.size(), RE2::ANCHOR_START, groups, 2)) {
      const auto start = static_cast<std::size_t>(groups[1].data() - after.data());
      want = {start, start + groups[1].size()};
      ++matched;
    }
    ASSERT_EQ(keywordValue(text, keyword.size()), want) << text;
  }
  EXPECT_GT(matched, 5000);
}

TEST(SecretKeyword, BearerVendorTokenIsFoundByBothRules) {
  const std::string token = "sk-ant-" + std::string("api03-") + rep(kValue, 40);
  const std::string text = "Authorization: Bearer " + token;
  const std::size_t s = text.find("sk-");
  EXPECT_EQ(distinct(detect(text)), (std::vector<Span>{{s, s + token.size(), kSecret, kPrioSecretKeyword},
                                                       {s, s + token.size(), kSecret, kPrioSecretVendor}}));
}

TEST(SecretDetector, EmptyAndPlainTextGiveNothing) {
  EXPECT_EQ(detect(""), std::vector<Span>{});
  EXPECT_EQ(detect("Привет, мир! The password is on the sticky note."), std::vector<Span>{});
}

TEST(SecretDetector, AppendsToExistingSpans) {
  const Span earlier{0, 1, kEmail, kPrioEmail};
  std::vector<Span> spans{earlier};
  const std::string text = "token=" + kValue;
  secretDetector()->Detect(Scan{text, {}}, spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], earlier);
  EXPECT_EQ(spans[1], (Span{6, 6 + kValue.size(), kSecret, kPrioSecretKeyword}));
}

TEST(SecretDetector, ConcurrentCallsAgree) {
  const std::string text = "aws " + std::string("AKIA") + std::string(16, 'Z') + " pwd=" + kValue + " " + "kel_" +
                           rep("0123456789abcdef", 48);
  const auto want = detect(text);
  ASSERT_EQ(distinct(want).size(), 3u);
  auto detector = secretDetector();
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int i = 0; i < 200; ++i) {
        std::vector<Span> spans;
        detector->Detect(Scan{text, {}}, spans);
        same = same && spans == want;
      }
      ok[t] = same ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST(LooksLikeSecret, ClassesEntropyAndMarkers) {
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {kValue, true},
      {"abcdefghij" + std::string("0123456789"), true},
      {"ABCDEFGH" + std::string("12345678"), true},
      // Four bytes twice and eight once: exactly 3.5 bits per byte.
      {"aabbccdd" + std::string("12345678"), true},
      // Five twice and six once: 3.375 bits per byte.
      {"aabbccddee" + std::string("123456"), false},
      {"", false},
      {"abcdefghijklmnopqrst", false},
      {"ABCDEFGHIJKLMNOPQRST", false},
      {"AbCdEfGhIjKlMnOpQrSt", false},
      {"12345678901234567890", false},
      {rep("a1", 40), false},
      {"пароль" + std::string("0123456789"), false},
      {"your_" + kValue, false},
      {"YOUR-" + kValue, false},
      {kValue + "Example", false},
      {kValue + "changeme", false},
      {"PlaceHolder" + kValue, false},
      {"[redacted]" + kValue, false},
      {kValue + "XXXX", false},
      {"env." + kValue, false},
      {"process." + kValue, false},
      {"${" + kValue + "}", false},
      {"{{" + kValue + "}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeSecret(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace kelvo::mask
