/*
 * Converts instants and durations to and from text. An instant is whole Unix seconds plus 0 to
 * 999,999,999 nanoseconds; the factories bring their input into that form with floorDiv, so a time
 * before 1970 keeps a positive fraction and comparing seconds first, then nanoseconds, gives the
 * right order. UTC text uses the calendar of std::chrono, while local text goes through
 * localtime_r and so depends on the process's time zone. The parsers read from left to right and
 * throw base::Error on text that does not fit.
 */
#include "base/time.h"

#include <ctime>
#include <fmt/format.h>

#include "base/error.h"
#include "base/strings.h"

namespace kelvo::base {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kSecPerDay = 86400;

// Rounds towards minus infinity, where plain division rounds towards zero: floorDiv(-1, 1000) is
// -1, not 0. With a positive b the remainder a - q * b therefore stays within 0 to b - 1. b must
// not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
  int year, month, day, hour, minute, second;
};

// Splits into whole days and the seconds within the day. For -1, d is -1 and rem is 86399, which
// is 1969-12-31 23:59:59.
Civil toCivil(std::int64_t unixSec) {
  std::int64_t d = floorDiv(unixSec, kSecPerDay);
  std::int64_t rem = unixSec - d * kSecPerDay;
  year_month_day ymd{sys_days{days{d}}};
  return Civil{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
               int(rem / 3600), int(rem / 60 % 60), int(rem % 60)};
}

std::tm localTm(const Time& t) {
  std::time_t tt = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

[[noreturn]] void badTime(std::string_view s) {
  throw Error(fmt::format("parsing time {}: not an RFC 3339 time", quote(s)), ErrorKind::InvalidInput);
}

// Reads exactly n ASCII digits at pos, with no sign or space allowed. whole is the complete input,
// passed along so that the error can quote it.
int digits(std::string_view s, std::size_t pos, std::size_t n, std::string_view whole) {
  if (pos + n > s.size()) badTime(whole);
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') badTime(whole);
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return fromUnix(floorDiv(ns, 1'000'000'000), static_cast<std::int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

Time Time::fromUnix(std::int64_t sec, std::int32_t nsec) {
  Time t;
  // An nsec outside the normal range carries into the seconds: fromUnix(5, -1) stores 4 and
  // 999,999,999. add relies on this.
  t.sec_ = sec + floorDiv(nsec, 1'000'000'000);
  t.nsec_ = static_cast<std::int32_t>(nsec - floorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  return t;
}

Time Time::fromUnixMillis(std::int64_t ms) {
  // -1 ms becomes second -1 plus 999,000,000 ns, so the fraction stays positive.
  return fromUnix(floorDiv(ms, 1000), static_cast<std::int32_t>((ms - floorDiv(ms, 1000) * 1000) * 1'000'000));
}

// nsec_ is not negative, so this division rounds down and undoes fromUnixMillis: -1 * 1000 + 999
// is -1 again.
std::int64_t Time::unixMillis() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::add(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  // The two nanosecond parts add up to at most 1,999,999,998, which still fits in 32 bits;
  // fromUnix then carries the extra second.
  return fromUnix(sec_ + floorDiv(ns, 1'000'000'000),
                  nsec_ + static_cast<std::int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

std::chrono::nanoseconds Time::since(const Time& other) const {
  // The nanosecond part may be negative and borrows from the seconds: 5.1 s since 3.9 s is 2 s
  // less 800 ms, or 1.2 s. The instants must lie within about 292 years of each other to fit a
  // 64-bit nanosecond count, which rules out the zero time against a present one.
  return std::chrono::seconds(sec_ - other.sec_) + std::chrono::nanoseconds(nsec_ - other.nsec_);
}

std::string formatRFC3339(const Time& t) {
  Civil c = toCivil(t.unixSeconds());
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (t.nanos() != 0) {
    // Padding to nine digits comes before the zeros are stripped, because leading zeros hold the
    // place: 500,000 ns is "000500000" and ends as ".0005".
    std::string frac = fmt::format("{:09d}", t.nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Time parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    badTime(s);
  }
  int year = digits(s, 0, 4, s), month = digits(s, 5, 2, s), day = digits(s, 8, 2, s);
  int hour = digits(s, 11, 2, s), minute = digits(s, 14, 2, s), second = digits(s, 17, 2, s);
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100,000,000 ns and each later one a tenth of that. After nine
      // digits scale is 0, so further digits are accepted but dropped.
      if (scale > 0) nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) badTime(s);
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    // The length test in the condition comes first, so s[pos + 3] and both digit pairs are in
    // bounds.
    int oh = digits(s, pos + 1, 2, s), om = digits(s, pos + 4, 2, s);
    if (oh > 23 || om > 59) badTime(s);
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    badTime(s);
  }
  if (pos != s.size()) badTime(s);
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
  // ok() refuses dates that do not exist, such as 2025-02-30. A leap second written as :60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) badTime(s);
  std::int64_t d = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00+02:30 has offset 9000 and becomes 09:30Z.
  return Time::fromUnix(d * kSecPerDay + hour * 3600 + minute * 60 + second - offset, nanos);
}

std::string formatLocalMinute(const Time& t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string formatLocalClock(const Time& t) {
  std::tm tm = localTm(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // Mirrors the usual Go rendering: sub-second values use one unit (ns, µs,
  // ms); longer ones h, m and s with a fractional second.
  std::int64_t v = d.count();
  bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, where -v would overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (u == 0) return "0s";

  auto fracText = [](std::uint64_t value, int prec, std::string& out) {
    // value / 10^prec with trailing zeros of the fraction dropped
    std::string digitsText;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      print = print || digit != 0;
      // Digits come out from the right, so zeros seen before the first non-zero digit are trailing
      // ones and are skipped: 1500 with prec 3 gives "1.5", and 2000 gives "2".
      if (print) digitsText.insert(digitsText.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    std::string whole = std::to_string(value);
    out = print ? whole + "." + digitsText : whole;
  };

  std::string out;
  if (u < 1'000'000'000ULL) {
    std::string num;
    if (u < 1000ULL) {
      num = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      fracText(u, 3, num);
      num += "\xC2\xB5s";
    } else {
      fracText(u, 6, num);
      num += "ms";
    }
    out = num;
  } else {
    std::string secs;
    fracText(u % 60'000'000'000ULL, 9, secs);
    out = secs + "s";
    std::uint64_t mins = u / 60'000'000'000ULL;
    // Once there are hours, the minutes are written even when 0: 3600 s gives mins 60 and the text
    // "1h0m0s". 65 s gives "1m5s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Each pass takes one number and its unit off the front and adds it in nanoseconds: "1h30m" is
// 3600e9 plus 30 * 60e9, or 5.4e12. Units may repeat and come in any order.
std::chrono::nanoseconds parseDuration(std::string_view orig) {
  auto bad = [&]() -> Error { return Error("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0'), any = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') value += (s[i++] - '0') * scale, scale /= 10, any = true;
    }
    // One digit on either side of the dot is enough: "1.s" and ".5s" are read, ".s" is not.
    if (!any) throw bad();
    std::size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) throw Error("time: missing unit in duration " + quote(orig), ErrorKind::InvalidInput);
    else throw Error("time: unknown unit " + quote(unit) + " in duration " + quote(orig), ErrorKind::InvalidInput);
    total += value * mult;
    if (total > 9.223372036854775807e18L) throw bad();
    s.remove_prefix(j);
  }
  // Rounds to the nearest nanosecond, so "1.5ns" gives 2. total has no sign yet, which lets adding
  // a half work for negative input as well.
  auto ns = static_cast<std::int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace kelvo::base
