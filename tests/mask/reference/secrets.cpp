// Secret detector: vendor tokens found by their fixed prefixes, and
// high-entropy values written after a word such as password or token.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <re2/re2.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mask/reference/aho_corasick.h"
#include "mask/reference/detectors.h"

namespace kelvo::mask::reference {

namespace {

// back: bytes before a literal's start where the token may begin; window:
// bytes after the literal's start within which it must end.
struct PrefixRow {
  const char* literal;
  std::size_t back;
  std::size_t window;
  const char* expr;
};

// Literals and prefixes follow the vendors' published token formats.
const std::array<PrefixRow, 17> kPrefixRows{{
    // Anthropic API and admin keys: sk-ant-api03-…, sk-ant-admin01-….
    {"sk-ant-", 0, 300, "sk-ant-[A-Za-z0-9_-]{20,}"},
    // OpenAI: legacy sk-, project sk-proj-, service-account sk-svcacct-,
    // admin sk-admin-.
    {"sk-", 0, 300, "sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{32,}"},
    // GitHub classic: ghp_ personal, gho_ OAuth, ghu_ user-to-server,
    // ghs_ server-to-server, ghr_ refresh.
    {"gh", 0, 120, "gh[pousr]_[A-Za-z0-9]{36,}"},
    // GitHub fine-grained personal access token.
    {"github_pat_", 0, 200, "github_pat_[A-Za-z0-9_]{60,}"},
    // GitLab personal access token.
    {"glpat-", 0, 120, "glpat-[A-Za-z0-9_-]{20,}"},
    // Slack: xoxb- bot, xoxp- user, xoxa- workspace app, xoxr- refresh,
    // xoxs- session.
    {"xox", 0, 200, "xox[bpars]-[A-Za-z0-9-]{10,}"},
    // AWS long-term access key ID.
    {"AKIA", 0, 24, "AKIA[0-9A-Z]{16}"},
    // Google Cloud / Maps API key.
    {"AIza", 0, 48, "AIza[0-9A-Za-z_-]{35}"},
    // Telegram bot token: bot id, colon, then the secret part, which
    // BotFather issues starting with AA; the id lies before the literal.
    {":AA", 12, 40, "[0-9]{8,10}:AA[0-9A-Za-z_-]{33}"},
    // Sentry: sntrys_ organization auth token, sntryu_ user auth token.
    {"sntry", 0, 300, "sntry[su]_[A-Za-z0-9+/=_-]{40,}"},
    // Grafana service-account token; the tail is a CRC32 in hex.
    {"glsa_", 0, 60, "glsa_[A-Za-z0-9]{32}_[0-9A-Fa-f]{8}"},
    // Stripe live secret (sk_live_) and restricted (rk_live_) keys; the
    // literal starts one byte into the prefix, hence back.
    {"k_live", 3, 120, "[sr]k_live_[A-Za-z0-9]{20,}"},
    // JSON Web Token: header and payload are JSON objects starting {"<letter>,
    // which base64url encodes as eyJ.
    {"eyJ", 0, 4096, R"(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{20,})"},
    // PEM private key: PKCS#8, RSA, EC, DSA, OPENSSH, ENCRYPTED ….
    {"-----BEGIN", 0, 16384,
     R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----[\s\S]{20,}?-----END (?:[A-Z]+ )*PRIVATE KEY-----)"},
    // Yandex OAuth token.
    {"y0_", 0, 200, "y0_[A-Za-z0-9_-]{40,}"},
    // Our own agent token.
    {"kel_", 0, 60, "kel_[a-f0-9]{48}"},
    // VK ID access token.
    {"vk1.a.", 0, 400, R"(vk1\.a\.[A-Za-z0-9_-]{60,})"},
}};

// The Cyrillic word is listed in its three usual case forms because the
// automaton folds ASCII letters only.
const std::vector<std::string> kKeywords = {
    "password", "passwd",     "pwd",         "secret", "token",  "api_key", "api-key", "apikey",
    "access_key", "access-key", "private_key", "bearer", "пароль", "Пароль", "ПАРОЛЬ",
};

// Keyword with any tail (password_hash), optional quote, separator, quote,
// an optional "bearer", then the candidate value as group 1.
constexpr const char* kKeywordExpr =
    R"((?i)^(?:password|passwd|pwd|secret|token|api[_\-]?key|access[_\-]?key|private[_\-]?key|bearer|пароль)[A-Za-z_\-]*)"
    R"(["']?\s*(?:[:=]|=>)?\s*)"
    R"(["']?)"
    R"((?:bearer\s+)?([A-Za-z0-9_\-+/=.~]{16,}))";

// How far after a keyword its value may reach.
constexpr std::size_t kKeywordReach = 160;

const std::vector<std::string> kDummyMarkers = {
    "xxxx", "your_", "your-", "example", "changeme", "placeholder", "redacted", "env.", "process.", "${", "{{",
};

std::unique_ptr<RE2> compile(const std::string& expr) {
  auto re = std::make_unique<RE2>(expr, RE2::Quiet);
  if (!re->ok()) throw std::logic_error("secret detector: bad expression " + expr + ": " + re->error());
  return re;
}

std::vector<std::string> prefixLiterals() {
  std::vector<std::string> out;
  for (const auto& row : kPrefixRows) out.emplace_back(row.literal);
  return out;
}

double entropy(std::string_view value) {
  if (value.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (char c : value) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(value.size());
  double sum = 0;
  for (std::size_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    sum -= p * std::log2(p);
  }
  return sum;
}

class SecretDetector final : public Detector {
 public:
  SecretDetector()
      : prefixes_(prefixLiterals(), false), keywords_(kKeywords, true), keywordRe_(compile(kKeywordExpr)) {
    for (const auto& row : kPrefixRows) rowRe_.push_back(compile(row.expr));
  }

  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;

    // Same-length literal per row, so starts arrive ascending as windows wants.
    std::array<std::vector<std::size_t>, kPrefixRows.size()> starts;
    prefixes_.forEachOverlapping(text, [&](const AcMatch& m) {
      starts[m.pattern].push_back(m.start);
      return true;
    });
    for (std::size_t i = 0; i < kPrefixRows.size(); ++i) {
      if (starts[i].empty()) continue;
      const auto ranges = windows(text.size(), starts[i], kPrefixRows[i].back, kPrefixRows[i].window);
      for (const auto& m : findIn(*rowRe_[i], text, ranges)) {
        spans.push_back(Span{m.groups[0].start, m.groups[0].end, kSecret, kPrioSecretVendor});
      }
    }

    keywords_.forEachOverlapping(text, [&](const AcMatch& k) {
      const std::string_view after = text.substr(k.start, std::min(kKeywordReach, text.size() - k.start));
      re2::StringPiece groups[2];
      if (keywordRe_->Match(after, 0, after.size(), RE2::ANCHOR_START, groups, 2) && groups[1].data() != nullptr) {
        const std::string_view value(groups[1].data(), groups[1].size());
        if (looksLikeSecret(value)) {
          const std::size_t start = k.start + static_cast<std::size_t>(value.data() - after.data());
          spans.push_back(Span{start, start + value.size(), kSecret, kPrioSecretKeyword});
        }
      }
      return true;
    });
  }

 private:
  AhoCorasick prefixes_;
  AhoCorasick keywords_;
  std::vector<std::unique_ptr<RE2>> rowRe_;
  std::unique_ptr<RE2> keywordRe_;
};

}  // namespace

bool looksLikeSecret(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (containsAny(lower, kDummyMarkers)) return false;

  bool digit = false, upper = false, small = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') small = true;
  }
  // Digits are required: words and identifiers alone are too common.
  return digit && (upper || small) && entropy(s) >= 3.5;
}

std::shared_ptr<const Detector> secretDetector() {
  // Built once; immutable afterwards, so every masker shares it.
  static const std::shared_ptr<const Detector> detector = std::make_shared<const SecretDetector>();
  return detector;
}

}  // namespace kelvo::mask::reference
