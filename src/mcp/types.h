// MCP values shared by the client and the server: protocol versions, the
// identity of a peer, tool definitions and tool results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.h"

namespace kelvo::mcp {

// Protocol versions we speak, newest first; the first is the one we offer.
extern const std::vector<std::string> kSupportedVersions;
inline constexpr std::string_view kLatestVersion = "2025-06-18";
bool supportsVersion(std::string_view version);

// The name and version a peer gives in initialize ("clientInfo",
// "serverInfo"); title is left out when empty.
struct Implementation {
  std::string name;
  std::string version;
  std::string title;

  Json toJson() const;
  static Implementation fromJson(const Json& v);
};

// A tool definition as listed by tools/list. Members other than the named
// ones (annotations, outputSchema, _meta, ...) are kept in extra and written
// back unchanged, so a definition read from one server can be offered again.
struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json inputSchema = Json{{"type", "object"}};
  Json annotations;  // null when absent
  Json extra = Json::object();

  Json toJson() const;
  // Throws base::Error when v is not an object with a string "name".
  static Tool fromJson(const Json& v);

  // The annotation hint of that name ("readOnlyHint", "destructiveHint"),
  // or nullopt when it is not set to a boolean.
  std::optional<bool> hint(std::string_view name) const;
};

// A tool result holding one text content: {"content":[{"type":"text",
// "text":text}]}, with "isError": true when isError.
Json textResult(std::string_view text, bool isError = false);
// True when a tool result is flagged with "isError": true.
bool isErrorResult(const Json& result);

}  // namespace kelvo::mcp
