#include <algorithm>

#include "mask/masker.h"

namespace kelvo::mask {

std::string StreamUnmasker::Write(std::string_view chunk) {
  buf_.append(chunk);
  const std::size_t cut = safeCut(buf_);
  std::string out = m_.unmask(std::string_view(buf_).substr(0, cut), json_);
  buf_.erase(0, cut);
  return out;
}

std::string StreamUnmasker::Flush() {
  if (buf_.empty()) return {};
  std::string held;
  held.swap(buf_);
  return m_.unmask(held, json_);
}

std::size_t safeCut(std::string_view s) {
  std::size_t i = s.rfind('{');
  if (i == std::string_view::npos) return s.size();
  if (i > 0 && s[i - 1] == '{') --i;
  const std::string_view tail = s.substr(i);
  // Longer than any placeholder we issue, already closed, or not opened by
  // "{{": nothing to wait for.
  if (tail.find("}}") != std::string_view::npos || tail.size() > 32 ||
      (tail.size() >= 2 && tail.substr(0, 2) != "{{")) {
    return s.size();
  }
  const bool plausible = std::all_of(tail.begin() + std::min<std::size_t>(2, tail.size()), tail.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '}';
  });
  return plausible ? i : s.size();
}

}  // namespace kelvo::mask
