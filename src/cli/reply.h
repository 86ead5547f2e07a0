// Reading the daemon's decoded replies the way a decoder into a record
// would: a missing or mistyped member reads as empty (internal to the
// command line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace kelvo::cli {

inline const base::Json& member(const base::Json& obj, std::string_view key) {
  static const base::Json null;
  const base::Json* m = base::findMember(obj, key);
  return m != nullptr ? *m : null;
}

inline std::string text(const base::Json& obj, std::string_view key) {
  const base::Json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

inline bool flag(const base::Json& obj, std::string_view key) {
  const base::Json& v = member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

// A member shown on a terminal: stored text may come from an agent or an
// upstream server, so whatever a terminal would act on is escaped.
inline std::string cell(const base::Json& obj, std::string_view key) { return base::escapeControls(text(obj, key)); }

// The entries of a list reply; null (no entries) reads as empty.
inline std::vector<base::Json> entries(const base::Json& list) {
  std::vector<base::Json> out;
  if (list.is_array()) out.assign(list.begin(), list.end());
  return out;
}

}  // namespace kelvo::cli
