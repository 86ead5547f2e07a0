// The daemon's levelled structured log on standard error:
//   time=2025-03-01T10:15:30.5Z level=WARN msg="masking table damaged, starting empty" err="..."
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::base {

enum class LogLevel { Debug, Info, Warn, Error };

void logLine(LogLevel level, std::string_view msg,
             const std::vector<std::pair<std::string, std::string>>& attrs = {});

inline void logWarn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs = {}) {
  logLine(LogLevel::Warn, msg, attrs);
}

}  // namespace kelvo::base
