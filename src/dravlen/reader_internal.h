// The reader's pieces that tests reach on their own: the parser of the
// status query's output and the texts of its messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/process.h"
#include "dravlen/reader.h"

namespace kelvo::dravlen {

// How long the status query may run before it is killed.
inline constexpr std::chrono::seconds kQueryLimit{3};
// A longer line ends the parsing of the query's output.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// Wait's limit when none is configured.
inline constexpr std::chrono::seconds kDefaultMaxWait{180};

// Reads the query's output into s: lines of key=value split at the first
// "=" (a carriage return before the line feed is dropped); lines without
// "=" and unknown keys are skipped; "stale" and "egress_ok" are true only
// for "1". A line longer than kMaxLine ends the parsing; what came before
// it is kept.
void parsePorcelain(std::string_view output, Status& s);


// A duration rounded to whole seconds (halves away from zero) in compact
// unit form: 3m0s, 45s, 1h0m0s, 0s.
std::string waitedText(std::chrono::nanoseconds d);

}  // namespace kelvo::dravlen
