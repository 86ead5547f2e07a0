// Tool results of the built-in providers as agents read them: a text is
// passed on as it is, any other value as JSON indented by two spaces (as Go's
// json.MarshalIndent writes it, HTML-safe escapes included).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "mcp/types.h"

namespace kelvo::builtin {

// Compact JSON text re-laid with one member per line, two spaces per level;
// empty arrays and objects stay [] and {}.
inline std::string indentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  bool inString = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A tool definition; annotations null for none.
inline mcp::Tool makeTool(std::string name, std::string description, base::Json schema, base::Json annotations) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.inputSchema = std::move(schema);
  t.annotations = std::move(annotations);
  return t;
}

// A tool result holding v as indented JSON text.
template <class J>
mcp::Json jsonResult(const J& v) {
  return mcp::textResult(indentJSON(base::encodeJSON(v, /*htmlSafe=*/true)));
}

}  // namespace kelvo::builtin
