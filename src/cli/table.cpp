#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "cli/cli.h"

namespace kelvo::cli {
namespace {

// Width as a terminal shows plain text: one column per code point, so "…"
// and "—" count once, not three times.
std::size_t width(std::string_view s) { return base::runeCount(s); }

std::vector<std::string_view> cells(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) {
      out.push_back(line);
      return out;
    }
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

std::string alignTable(std::string_view text) {
  std::vector<std::vector<std::string_view>> rows;
  bool trailingNewline = !text.empty() && text.back() == '\n';
  if (trailingNewline) text.remove_suffix(1);
  if (text.empty() && !trailingNewline) return "";
  for (;;) {
    auto nl = text.find('\n');
    rows.push_back(cells(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }

  // Only cells followed by a tab take part in a column's width; the last
  // cell of a line is written as it is.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], width(row[i]));
    }
  }

  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] + 2 - width(row[i]), ' ');
    }
    if (r + 1 < rows.size() || trailingNewline) out += '\n';
  }
  return out;
}

}  // namespace kelvo::cli
