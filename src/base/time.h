// Wall-clock instants and durations as kelvo writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::base {

// An instant with nanosecond precision covering years 1 to 9999. The zero
// Time (0001-01-01T00:00:00Z) means "no time" (for example "never expires").
class Time {
 public:
  Time() = default;  // the zero time
  static Time now();
  static Time fromUnix(std::int64_t sec, std::int32_t nsec = 0);
  static Time fromUnixMillis(std::int64_t ms);

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t unixSeconds() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }
  std::int64_t unixMillis() const;

  Time add(std::chrono::nanoseconds d) const;
  // this - other
  std::chrono::nanoseconds since(const Time& other) const;

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01 in Unix seconds
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
};

// RFC 3339 in UTC with up to nine fractional digits and trailing zeros
// dropped: 2025-03-01T10:15:30.5Z; the zero time is 0001-01-01T00:00:00Z.
std::string formatRFC3339(const Time& t);
// Reads RFC 3339 with any offset and fraction; throws base::Error.
Time parseRFC3339(std::string_view s);

// Local-time texts for people.
std::string formatLocalMinute(const Time& t);  // 2025-03-07 14:05
std::string formatLocalClock(const Time& t);   // 14:05:09

// Durations as a Go program prints them: 1h0m0s, 1m5s, 1.5s, 2ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);
// Reads "720h", "1h30m", "1.5s", "300ms", "-2m", "0"; units ns, us (or µs),
// ms, s, m, h. Throws base::Error("time: invalid duration \"x\"").
std::chrono::nanoseconds parseDuration(std::string_view s);

}  // namespace kelvo::base
