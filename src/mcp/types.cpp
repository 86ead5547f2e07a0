/*
 * Converts peer identities and tool definitions to and from JSON, and builds and tests tool
 * results. Reading is lenient except for a tool's name: an identity member of the wrong type is
 * ignored, while a tool member that fits no field moves to extra. Tool::toJson starts from extra
 * and lays the fields over it, so unknown members survive a round trip.
 */
#include "mcp/types.h"

#include <algorithm>

namespace kelvo::mcp {

const std::vector<std::string> kSupportedVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

bool supportsVersion(std::string_view version) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) != kSupportedVersions.end();
}

Json Implementation::toJson() const {
  Json j = {{"name", name}, {"version", version}};
  if (!title.empty()) j["title"] = title;
  return j;
}

Implementation Implementation::fromJson(const Json& v) {
  Implementation out;
  if (!v.is_object()) return out;
  if (auto it = v.find("name"); it != v.end() && it->is_string()) out.name = it->get<std::string>();
  if (auto it = v.find("version"); it != v.end() && it->is_string()) out.version = it->get<std::string>();
  if (auto it = v.find("title"); it != v.end() && it->is_string()) out.title = it->get<std::string>();
  return out;
}

Json Tool::toJson() const {
  // The fields are written over this copy, so a non-empty title or description wins over a member
  // of that name in extra.
  Json j = extra.is_object() ? extra : Json::object();
  j["name"] = name;
  if (!title.empty()) j["title"] = title;
  if (!description.empty()) j["description"] = description;
  // Written every time: a tool read without an object schema goes out with the default
  // {"type":"object"}, which replaces a value under this key in extra.
  j["inputSchema"] = inputSchema;
  if (!annotations.is_null()) j["annotations"] = annotations;
  return j;
}

Tool Tool::fromJson(const Json& v) {
  if (!v.is_object()) throw base::Error("tool definition is not an object");
  auto name = v.find("name");
  if (name == v.end() || !name->is_string()) throw base::Error("tool definition has no name");
  Tool t;
  t.extra = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& val = it.value();
    if (key == "name") {
      t.name = val.get<std::string>();
    } else if (key == "title" && val.is_string()) {
      t.title = val.get<std::string>();
    } else if (key == "description" && val.is_string()) {
      t.description = val.get<std::string>();
    } else if (key == "inputSchema" && val.is_object()) {
      t.inputSchema = val;
    } else if (key == "annotations" && val.is_object()) {
      t.annotations = val;
    } else {
      // Known members of the wrong type land here too: a title of 5 leaves the field empty and is
      // written back as 5.
      t.extra[key] = val;
    }
  }
  return t;
}

std::optional<bool> Tool::hint(std::string_view name) const {
  if (!annotations.is_object()) return std::nullopt;
  auto it = annotations.find(std::string(name));
  // The string "true" gives nullopt, so a caller can tell an unset hint from false.
  if (it == annotations.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Json textResult(std::string_view text, bool isError) {
  Json r = {{"content", Json::array({Json{{"type", "text"}, {"text", std::string(text)}}})}};
  if (isError) r["isError"] = true;
  return r;
}

bool isErrorResult(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("isError");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kelvo::mcp
