/*
 * Each record is put together as one key=value line in memory and written to standard error under
 * a process-wide lock, so lines from concurrent callers do not mix.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/strings.h"
#include "base/time.h"

namespace kelvo::base {
namespace {

// Values with spaces, quotes or "=" are quoted so that a line splits cleanly.
std::string logValue(std::string_view v) {
  // An empty value starts as not plain, so it goes through quote() too.
  bool plain = !v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c >= 0x7F) plain = false;
  }
  return plain ? std::string(v) : quote(v);
}

}  // namespace

void logLine(LogLevel level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
  static std::mutex mu;
  static constexpr const char* kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  // The level's number indexes kLevels, so both must keep the same order.
  std::string line = "time=" + formatRFC3339(Time::now()) + " level=" + kLevels[static_cast<int>(level)] +
                     " msg=" + logValue(msg);
  for (const auto& [k, v] : attrs) line += " " + k + "=" + logValue(v);
  line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelvo::base
