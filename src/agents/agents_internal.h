// Shared by the agent implementations: the constructors of the agent
// objects and the small helpers their files have in common.
#pragma once

#include <memory>
#include <string>

#include "agents/agents.h"

namespace kelvo::agents::internal {

// What is written into a settings file's "env" to route Claude Code's model
// traffic, and the mark of a value that is ours.
inline constexpr const char* kBaseURLKey = "ANTHROPIC_BASE_URL";
inline constexpr const char* kOwnProxyMark = "/anthropic/kel_";

// Claude Code: the global installation (profile and dir empty), its
// MCP-only variant, or an account profile kept in dir.
std::unique_ptr<Agent> newClaude(const Env& env, std::string profile, std::string dir, bool mcpOnly);
std::unique_ptr<Agent> newCodex(const Env& env);
std::unique_ptr<Agent> newQwen(const Env& env);
std::unique_ptr<Agent> newCursor(const Env& env);

// "Bearer " + token, as every MCP entry carries it.
std::string bearer(const std::string& token);

// Sets or removes the "kelvorin" entry under "mcpServers" of the JSON file
// path, backing the file up first. Removing an absent entry writes nothing;
// with backupOnRemove false a removal is not backed up.
void setMCPEntryJSON(const std::string& path, const base::Json& entry);
void removeMCPEntryJSON(const std::string& path, bool backupOnRemove);

// Writes data to path through path + ".kelvorin.tmp" and a rename, with the
// permission bits of the file there (0600 for a new one); the parent folder
// is made (0700) when missing.
void replaceFile(const std::string& path, const std::string& data);

// Whether path exists (as anything).
bool exists(const std::string& path);

}  // namespace kelvo::agents::internal
