/*
 * Sorts the files below a Claude Code configuration directory into parts by relative path, and
 * builds the counting and the choice of old configurations on that. Walk goes down from an open
 * descriptor and asks claudeItemOf about each regular file; walkClaudePortableAt hands the visitor
 * the directory descriptor as well, while walkClaudePortable passes on just path and part.
 * ClaudePortableSummary counts through that walk, and LegacyClaudeConfigs compares such summaries
 * to order and mark what the recovery folder holds. The memory index functions work on text alone.
 * No state outlives a call.
 */
#include "vault/claude_portable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/files_at.h"
#include "base/strings.h"
#include "vault/claude_portable_internal.h"

namespace kelvo::vault {
namespace {

// Parsing, all(), defaults() and names() run over this table, so a part missing here could be
// neither selected by name nor listed. Its order is the order of the names in output and error
// texts.
constexpr std::array<ClaudeItem, 8> kItems = {
    ClaudeItem::Instructions, ClaudeItem::Rules,    ClaudeItem::Memory,       ClaudeItem::Skills,
    ClaudeItem::Agents,       ClaudeItem::Commands, ClaudeItem::OutputStyles, ClaudeItem::Chats,
};

// The top-level names the walk looks at, in its order.
constexpr std::array<const char*, 7> kTopNames = {"CLAUDE.md", "projects", "rules",        "skills",
                                                  "agents",    "commands", "output-styles"};

// Splits at every slash and keeps empty elements: "projects/p/memory" gives three, "a//b" gives
// "a", "" and "b", and an empty path gives one empty element, so back() is valid on any result.
// The views point into rel, which must outlive them.
std::vector<std::string_view> pathElements(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// Splits into whole seconds and the rest: 1'500'000'000 becomes 1 s and 500'000'000 ns. The
// remainder is smaller than a thousand million, so it fits 32 bits.
base::Time timeOfNanos(std::int64_t ns) {
  return base::Time::fromUnix(ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000));
}

// Whether the directory projects/project/sub is to be left unwalked.
bool skipProjectSub(const std::vector<std::string_view>& elems, const ClaudeItems& selected) {
  // Only depth three decides. "projects/p" must still be entered, as it can hold both memory and
  // chats, and anything deeper lies below a directory already let through.
  if (elems.size() != 3 || elems[0] != "projects") return false;
  return !selected.has(elems[2] == "memory" ? ClaudeItem::Memory : ClaudeItem::Chats);
}

// Holds references only, so it must not outlive the arguments of walkClaudePortableAt, which keeps
// it on its stack.
struct Walk {
  const std::string& root;
  const ClaudeItems& selected;
  const internal::ClaudeFileVisit& visit;

  // The entry name of dirFd at rel: a directory is walked, a regular file
  // of a selected part visited, anything else ignored.
  void entry(int dirFd, const std::string& name, const std::string& rel) const {
    std::string path = base::joinPath(root, rel);
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target and walked or visited; as
    // it is, a link matches neither branch below. An entry that vanished after being listed throws
    // here.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw base::Error(base::sysErrorText("lstat", path, errno));
    }
    if (S_ISREG(st.st_mode)) {
      // A regular file can have no part: one lying directly at "projects/x", or one at the top
      // level named "rules".
      auto item = claudeItemOf(rel);
      if (item && selected.has(*item)) visit(dirFd, name, rel, *item);
    } else if (S_ISDIR(st.st_mode)) {
      // Tested before the directory is opened, so an unreadable directory of an unselected part
      // cannot stop the walk.
      if (skipProjectSub(pathElements(rel), selected)) return;
      // Stays open until its children are done, because they are reached through it; the walk thus
      // holds one descriptor per level of depth.
      base::UniqueFd sub = base::openDirAt(dirFd, name, path);
      for (const auto& child : base::listDirAt(sub.get(), path)) entry(sub.get(), child, rel + "/" + child);
    }
  }
};

}  // namespace

// ParseClaudeItems compares user input with these same strings, so changing one changes what is
// accepted. The empty string after the switch is reached only by a value outside the enumeration.
const char* claudeItemName(ClaudeItem item) {
  switch (item) {
    case ClaudeItem::Instructions: return "instructions";
    case ClaudeItem::Rules: return "rules";
    case ClaudeItem::Memory: return "memory";
    case ClaudeItem::Skills: return "skills";
    case ClaudeItem::Agents: return "agents";
    case ClaudeItem::Commands: return "commands";
    case ClaudeItem::OutputStyles: return "output-styles";
    case ClaudeItem::Chats: return "chats";
  }
  return "";
}

ClaudeItems ClaudeItems::all() {
  ClaudeItems s;
  for (auto item : kItems) s.add(item);
  return s;
}

ClaudeItems ClaudeItems::defaults() {
  ClaudeItems s;
  for (auto item : kItems) {
    if (item != ClaudeItem::Chats) s.add(item);
  }
  return s;
}

std::vector<std::string> ClaudeItems::names() const {
  std::vector<std::string> out;
  for (auto item : kItems) {
    if (has(item)) out.emplace_back(claudeItemName(item));
  }
  return out;
}

std::string ClaudeProfileDir(const std::string& stateDir, const std::string& name) {
  return base::joinPath(base::joinPath(base::joinPath(stateDir, "claude-profiles"), name), "config");
}

// An empty list means the defaults, but a list holding one blank name is an error, since the
// trimmed text matches no part. Repeated names do no harm: add() sets the same bit again.
ClaudeItems ParseClaudeItems(const std::vector<std::string>& names) {
  if (names.empty()) return ClaudeItems::defaults();
  ClaudeItems out;
  for (const auto& raw : names) {
    std::string_view name = base::trimSpace(raw);
    auto it = std::find_if(kItems.begin(), kItems.end(), [&](ClaudeItem i) { return name == claudeItemName(i); });
    if (it == kItems.end()) {
      throw base::Error("unknown part " + base::quote(name) + "; use " + joinNames(ClaudeItems::all().names(), ", "),
                        base::ErrorKind::InvalidInput);
    }
    out.add(*it);
  }
  return out;
}

// Judges the text of the path alone, without touching the disk. "projects/p/s.jsonl" is a chat,
// "projects/p/memory/x.md" is memory, and "projects/x" or a bare "rules" has no part because
// something must lie below the part's directory.
std::optional<ClaudeItem> claudeItemOf(std::string_view rel) {
  if (rel == "CLAUDE.md") return ClaudeItem::Instructions;
  auto elems = pathElements(rel);
  if (elems.size() < 2) return std::nullopt;
  std::string_view first = elems[0];
  if (first == "projects") {
    if (elems.size() < 3) return std::nullopt;
    return elems[2] == "memory" ? ClaudeItem::Memory : ClaudeItem::Chats;
  }
  if (first == "rules") return ClaudeItem::Rules;
  if (first == "skills") return ClaudeItem::Skills;
  if (first == "agents") return ClaudeItem::Agents;
  if (first == "commands") return ClaudeItem::Commands;
  if (first == "output-styles") return ClaudeItem::OutputStyles;
  return std::nullopt;
}

namespace internal {

base::UniqueFd openClaudeRoot(const std::string& root) {
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // ENOENT alone counts as absent; a regular file in place of the directory gives ENOTDIR and
  // throws.
  if (!fd && errno != ENOENT) throw base::Error(base::sysErrorText("open", root, errno));
  return fd;
}

void walkClaudePortableAt(int rootFd, const std::string& root, const ClaudeItems& selected,
                          const ClaudeFileVisit& visit) {
  Walk walk{root, selected, visit};
  // Looks up the known names instead of listing root, so other entries there are never examined.
  for (const char* top : kTopNames) {
    struct stat st {};
    if (::fstatat(rootFd, top, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The check is made here because entry() treats a missing name as an error, whereas a
      // configuration may lack any of the top-level names.
      if (errno == ENOENT) continue;
      throw base::Error(base::sysErrorText("lstat", base::joinPath(root, top), errno));
    }
    walk.entry(rootFd, top, top);
  }
}

}  // namespace internal

void walkClaudePortable(const std::string& root, const ClaudeItems& selected,
                        const std::function<void(const std::string& rel, ClaudeItem item)>& visit) {
  base::UniqueFd rootFd = internal::openClaudeRoot(root);
  if (!rootFd) return;
  internal::walkClaudePortableAt(rootFd.get(), root, selected,
                                 [&](int, const std::string&, const std::string& rel, ClaudeItem item) {
                                   visit(rel, item);
                                 });
}

// Follows the summary's counting rules, so a directory holding only skill files other than
// SKILL.md totals 0 and counts as empty().
std::int64_t ClaudePortable::total() const {
  return Rules + Skills + Agents + Commands + OutputStyles + Memory + Chats + (Instructions ? 1 : 0);
}

base::OJson ClaudePortable::toJSON() const {
  base::OJson j = base::OJson::object();
  j["instructions"] = Instructions;
  j["rules"] = Rules;
  j["skills"] = Skills;
  j["agents"] = Agents;
  j["commands"] = Commands;
  j["output_styles"] = OutputStyles;
  j["memory"] = Memory;
  j["chats"] = Chats;
  return j;
}

ClaudePortable ClaudePortableSummary(const std::string& root) {
  ClaudePortable s;
  walkClaudePortable(root, ClaudeItems::all(), [&](const std::string& rel, ClaudeItem item) {
    auto elems = pathElements(rel);
    switch (item) {
      case ClaudeItem::Instructions: s.Instructions = true; break;
      case ClaudeItem::Rules: ++s.Rules; break;
      case ClaudeItem::Memory: ++s.Memory; break;
      // Counts skills rather than their files: skills/a/SKILL.md beside skills/a/run.py adds one.
      case ClaudeItem::Skills: s.Skills += elems.back() == "SKILL.md" ? 1 : 0; break;
      case ClaudeItem::Agents: ++s.Agents; break;
      case ClaudeItem::Commands: ++s.Commands; break;
      case ClaudeItem::OutputStyles: ++s.OutputStyles; break;
      // Exactly three elements, so projects/p/s.jsonl counts and projects/p/s/t.jsonl does not,
      // although both belong to the chats part and are copied with it.
      case ClaudeItem::Chats: s.Chats += elems.size() == 3 && rel.ends_with(".jsonl") ? 1 : 0; break;
    }
  });
  return s;
}

// The depth is exact: projects/p/memory/sub/MEMORY.md is no index, and the copier keeps a
// differing target there instead of merging.
bool isMemoryIndex(std::string_view rel) {
  auto elems = pathElements(rel);
  return elems.size() == 4 && elems[0] == "projects" && elems[2] == "memory" && elems[3] == "MEMORY.md";
}

namespace {

// The target of the line's first Markdown link ("](target)", target not
// empty), else the trimmed line.
std::string memoryKey(std::string_view line) {
  // Links with an empty target are passed over: "[a]() [b](b.md)" yields "b.md". In "[a](a.md)"
  // open is 2 and close is 8, so four characters are taken from position 4.
  for (auto open = line.find("]("); open != std::string_view::npos; open = line.find("](", open + 1)) {
    auto close = line.find(')', open + 2);
    if (close == std::string_view::npos) break;  // no later link can close either
    if (close > open + 2) return std::string(line.substr(open + 2, close - open - 2));
  }
  return std::string(base::trimSpace(line));
}

// A final newline yields one more, empty line, and empty text yields one empty line; the merge
// skips blanks. Carriage returns stay in the line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

// An entry counts as known by its link target, whatever the text around it: with "- [A](a.md) old"
// existing, an incoming "- [A](a.md) new" is dropped and "- [B](b.md)" is returned.
std::vector<std::string> mergeMemoryIndex(std::string_view existing, std::string_view incoming) {
  std::vector<std::string> known;
  for (auto line : splitLines(existing)) {
    if (!base::trimSpace(line).empty()) known.push_back(memoryKey(line));
  }
  std::vector<std::string> out;
  for (auto line : splitLines(incoming)) {
    if (base::trimSpace(line).empty()) continue;
    std::string key = memoryKey(line);
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // Recording the key also drops later repeats within the incoming text.
    known.push_back(std::move(key));
    auto end = line.find_last_not_of(" \t\r");
    out.emplace_back(line.substr(0, end + 1));
  }
  return out;
}

// ---- The recovery folder.

std::vector<LegacyClaude> LegacyClaudeConfigs(const std::string& stateDir) {
  std::string recovery = base::joinPath(stateDir, "claude-recovery");
  std::vector<LegacyClaude> out;
  base::UniqueFd dir(::open(recovery.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened, for whatever reason, gives an empty list, unlike in
  // LatestClaudeSessionBackup.
  if (!dir) return out;
  std::vector<std::string> names;
  try {
    names = base::listDirAt(dir.get(), recovery);
  } catch (const base::Error&) {
    return out;
  }
  for (const auto& name : names) {
    std::string holder = base::joinPath(recovery, name);
    std::string path = base::joinPath(holder, "legacy-claude");
    struct stat hst {}, st {};
    // The lstat on the last component matters because the summary opens its root with
    // openClaudeRoot, which would follow a link there.
    if (::stat(holder.c_str(), &hst) != 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    LegacyClaude c{"legacy-" + name, path, timeOfNanos(base::modTimeNanos(hst)), {}, false};
    try {
      c.Summary = ClaudePortableSummary(path);
    } catch (const base::Error&) {
      continue;
    }
    if (!c.Summary.empty()) out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const LegacyClaude& a, const LegacyClaude& b) { return a.Saved > b.Saved; });
  // The strictly larger total keeps two equal configurations from marking each other redundant,
  // which would leave neither. Since covering is transitive and the total grows each time, a chain
  // always ends in one that stays unmarked.
  auto covers = [](const ClaudePortable& o, const ClaudePortable& c) {
    return (!c.Instructions || o.Instructions) && o.Rules >= c.Rules && o.Skills >= c.Skills &&
           o.Agents >= c.Agents && o.Commands >= c.Commands && o.OutputStyles >= c.OutputStyles &&
           o.Memory >= c.Memory && o.Chats >= c.Chats && o.total() > c.total();
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t j = 0; j < out.size() && !out[i].Redundant; ++j) {
      if (i != j && covers(out[j].Summary, out[i].Summary)) out[i].Redundant = true;
    }
  }
  return out;
}

std::string LegacyClaudeConfig(const std::string& stateDir, const std::string& id) {
  auto configs = LegacyClaudeConfigs(stateDir);
  // Cannot clash with a real ID, as those all begin with "legacy-".
  if (id == "legacy") {
    const LegacyClaude* best = nullptr;  // newest first, so only a larger total replaces it
    for (const auto& c : configs) {
      if (best == nullptr || c.Summary.total() > best->Summary.total()) best = &c;
    }
    return best != nullptr ? best->Path : "";
  }
  for (const auto& c : configs) {
    if (c.ID == id) return c.Path;
  }
  return "";
}

std::string LatestClaudeSessionBackup(const std::string& stateDir) {
  std::string recovery = base::joinPath(stateDir, "claude-recovery");
  base::UniqueFd dir(::open(recovery.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only a missing folder means there is no backup; other failures throw, so that they are not
  // mistaken for one.
  if (!dir) {
    if (errno == ENOENT) return "";
    throw base::Error(base::sysErrorText("open", recovery, errno));
  }
  std::string best;
  std::int64_t bestTime = 0;
  for (const auto& name : base::listDirAt(dir.get(), recovery)) {
    if (!name.starts_with("reset-")) continue;
    std::string holder = base::joinPath(recovery, name);
    std::string projects = base::joinPath(holder, "projects");
    struct stat hst {}, rst {}, pst {};
    if (::lstat(holder.c_str(), &hst) != 0 || !S_ISDIR(hst.st_mode)) continue;
    if (::lstat(base::joinPath(holder, "ready").c_str(), &rst) != 0 || !S_ISREG(rst.st_mode)) continue;
    if (::lstat(projects.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) continue;
    // The first candidate is taken whatever its time, so the initial bestTime is never compared.
    // The strict comparison keeps the earlier name on a tie, and the age is that of "ready", not
    // of the directory.
    if (best.empty() || base::modTimeNanos(rst) > bestTime) {
      best = projects;
      bestTime = base::modTimeNanos(rst);
    }
  }
  return best;
}

}  // namespace kelvo::vault
