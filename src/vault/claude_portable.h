// Portable parts of a Claude Code configuration directory: what they are,
// how a directory is walked and summarised, the copy into an account
// profile that never overwrites the profile's own files (memory indexes get
// the missing lines appended), and the old configurations and session
// backups kept in the recovery folder.
//
// The eight parts and the paths they cover, relative to the configuration
// directory ("project" is any name under "projects"):
//   instructions   CLAUDE.md
//   rules          rules/...
//   memory         projects/project/memory/...
//   skills         skills/...
//   agents         agents/...
//   commands       commands/...
//   output-styles  output-styles/...
//   chats          projects/project/... (at least three elements), except memory
//
// Nothing here locks; callers serialise copies into the same profile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kelvo::vault {

// The parts, in the order every list of part names shown to the user has.
enum class ClaudeItem { Instructions, Rules, Memory, Skills, Agents, Commands, OutputStyles, Chats };

// The part's name: "instructions", ..., "output-styles", "chats".
const char* claudeItemName(ClaudeItem item);

// A set of parts.
class ClaudeItems {
 public:
  ClaudeItems() = default;  // no part
  static ClaudeItems all();
  // The selection of a copy that names no part: all but chats.
  static ClaudeItems defaults();

  bool has(ClaudeItem item) const { return (bits_ & bit(item)) != 0; }
  void add(ClaudeItem item) { bits_ |= bit(item); }
  // The names of the parts held, in the parts' order.
  std::vector<std::string> names() const;
  bool operator==(const ClaudeItems&) const = default;

 private:
  static unsigned bit(ClaudeItem item) { return 1u << static_cast<unsigned>(item); }
  unsigned bits_ = 0;
};

// state directory/"claude-profiles"/name/"config": the profile's Claude Code
// configuration directory.
std::string ClaudeProfileDir(const std::string& stateDir, const std::string& name);

// The parts named (each name trimmed); no names gives ClaudeItems::defaults().
// Throws base::Error (InvalidInput) "unknown part %q; use %s" with the bad
// name and the eight names joined by ", ".
ClaudeItems ParseClaudeItems(const std::vector<std::string>& names);

// The part that covers a path relative to a configuration directory
// ("/"-separated), or nullopt when none does.
std::optional<ClaudeItem> claudeItemOf(std::string_view rel);

// Calls visit(relative path, part) for every regular file of root whose part
// is selected: the top-level names CLAUDE.md, projects, rules, skills,
// agents, commands, output-styles in this order, directories in lexical
// order. No symbolic link is followed (a linked top-level name is ignored
// like any non-regular file), and a projects/project/sub directory whose
// content belongs to an unselected part is not entered. A missing root or
// top-level name is skipped. Throws the first base::Error of the file
// system ("open /x: permission denied") or whatever visit throws.
void walkClaudePortable(const std::string& root, const ClaudeItems& selected,
                        const std::function<void(const std::string& rel, ClaudeItem item)>& visit);

// The summary of a configuration directory.
struct ClaudePortable {
  bool Instructions = false;
  std::int64_t Rules = 0;
  std::int64_t Skills = 0;  // files named SKILL.md
  std::int64_t Agents = 0;
  std::int64_t Commands = 0;
  std::int64_t OutputStyles = 0;
  std::int64_t Memory = 0;
  std::int64_t Chats = 0;  // files projects/project/*.jsonl

  // The counts plus one for instructions.
  std::int64_t total() const;
  bool empty() const { return total() == 0; }
  // {"instructions","rules","skills","agents","commands","output_styles","memory","chats"}
  base::OJson toJSON() const;
};

// Walks root with every part selected and counts its files. Throws the
// walk's base::Error.
ClaudePortable ClaudePortableSummary(const std::string& root);

// Whether rel is a memory index: projects/project/memory/MEMORY.md.
bool isMemoryIndex(std::string_view rel);

// The lines of the incoming memory index to append to the existing one: its
// non-blank lines whose key (the target of the line's first Markdown link,
// else the trimmed line) is neither in the existing index nor taken before,
// in order, with trailing spaces, tabs and carriage returns removed.
std::vector<std::string> mergeMemoryIndex(std::string_view existing, std::string_view incoming);

// What a copy did, by path relative to the configuration directory.
struct ClaudeCopyReport {
  std::int64_t Copied = 0;     // files created
  std::int64_t Unchanged = 0;  // identical files, memory indexes with nothing to add
  std::vector<std::string> Kept;    // differing or unreadable target files left alone
  std::vector<std::string> Merged;  // memory indexes that received lines

  // {"copied","unchanged","kept","merged"}; kept and merged omitted when empty.
  base::OJson toJSON() const;
};

// A copy's report together with the error that stopped it, if any: the
// report then holds what was done until then.
struct ClaudeCopyResult {
  ClaudeCopyReport Report;
  std::optional<base::Error> Error;
};

// Copies the selected parts of source into target, creating target and its
// parents (0700). Every operation on the target resolves beneath it one
// component at a time through directory descriptors and never follows a
// symbolic link: a linked directory on the way stops the copy with an error,
// a linked (or otherwise unreadable) file in place of one to copy is listed
// as kept. Files are created exclusively with mode 0600 and directories with
// 0700; no existing target file is deleted or overwritten, memory indexes
// only get the missing lines appended. Symbolic links in source are not
// followed either. Never throws: failures (file system errors as they are)
// come back in the result's Error.
ClaudeCopyResult CopyClaudePortable(const std::string& source, const std::string& target,
                                    const ClaudeItems& selected);

// An old Claude Code configuration moved into the recovery folder.
struct LegacyClaude {
  std::string ID;      // "legacy-" + name of the recovery directory holding it
  std::string Path;    // its directory
  base::Time Saved;    // modification time of the recovery directory
  ClaudePortable Summary;
  bool Redundant = false;  // another old configuration covers it
};

// The non-empty old configurations (state directory/"claude-recovery"/*/
// "legacy-claude", a directory not reached through a final symbolic link),
// newest first. One is redundant when another has instructions whenever it
// has, at least as many files of each counted kind and a larger total.
// Unreadable ones are left out; never throws.
std::vector<LegacyClaude> LegacyClaudeConfigs(const std::string& stateDir);

// The path of the old configuration with this ID; for "legacy", the one with
// the largest total (the newest among equal totals). "" when there is none.
std::string LegacyClaudeConfig(const std::string& stateDir, const std::string& id);

// The "projects" directory of the newest session backup: the "reset-*"
// directory of the recovery folder with a regular file "ready" (newest
// "ready" wins; the first in name order among equal times) and a directory
// "projects", neither a symbolic link. "" when there is none or no recovery
// folder; throws base::Error when the folder cannot be listed.
std::string LatestClaudeSessionBackup(const std::string& stateDir);

}  // namespace kelvo::vault
