// Helpers shared by the transcript readers; not part of their contract.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "chats/store.h"

namespace kelvo::chats::detail {

inline constexpr std::size_t kFirstLineBuffer = 1 << 20;
inline constexpr std::size_t kMaxLine = 256u << 20;

// A file read line by line: a line ends at a line feed, a carriage return
// before it is dropped, the last line needs none. A line longer than the
// limit fails the read.
class LineReader {
 public:
  // Throws base::Error (kind NotFound when the file does not exist).
  LineReader(const std::string& path, std::size_t maxLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; false at the end. Throws
  // base::Error on a read error or an over-long line.
  bool next(std::string_view& line);
  const struct stat& info() const { return st_; }

 private:
  std::string path_;
  int fd_ = -1;
  struct stat st_ {};
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte of the pending line
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
};

// The line as JSON, with bytes that are not UTF-8 replaced by U+FFFD (as a
// lenient decoder reads them); nullopt-like null Json when it does not parse.
bool parseLine(std::string_view line, base::Json& out);

// The member's text when it is a string, else "".
std::string str(const base::Json& obj, const char* key);
// The member when present and not null, else nullptr.
const base::Json* member(const base::Json& obj, const char* key);

// The file's base name without a final ext.
std::string baseNameWithout(const std::string& path, std::string_view ext);

// Seq 1..n and the message count.
void number(Thread& t);

// Lowers Created and raises Updated by a positive time.
void widen(Thread& t, std::int64_t ms);

// Unicode white space as a Go program's unicode.IsSpace sees it.
bool isSpaceRune(char32_t cp);
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace kelvo::chats::detail
