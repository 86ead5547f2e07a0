#include "chats/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/platform.h"
#include "chats/readers.h"
#include "chats/words_internal.h"

namespace kelvo::chats {

namespace fs = std::filesystem;
using base::Context;
using base::OJson;

namespace {

// The last element of a cleaned path; the root is its own base name.
std::string baseName(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

std::string withoutJsonl(const std::string& name) {
  return name.ends_with(".jsonl") ? name.substr(0, name.size() - 6) : name;
}

// The lexically cleaned form of a path, without a trailing separator.
std::string cleanPath(const std::string& p) {
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The sorted entries of dir that are directories; nothing when it cannot be
// listed (err, when given, says why unless the directory is absent).
std::vector<std::string> subdirs(const std::string& dir, std::string* err = nullptr) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (err != nullptr && ec != std::errc::no_such_file_or_directory) *err = ec.message();
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Appends the "*.jsonl" files of dir to out; with subagents, also those of
// its folders' "subagents" folders.
void jsonlFiles(const std::string& dir, std::vector<std::string>& out, bool subagents = false) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (name.ends_with(".jsonl")) {
      out.push_back(it->path().string());
    } else if (subagents && it->is_directory(e2)) {
      jsonlFiles(it->path().string() + "/subagents", out);
    }
  }
}

// The "*.jsonl" files of each of dirs' sub-directories (joined with sub,
// which may be empty), in sorted order.
std::vector<std::string> transcripts(const std::string& dir, const std::string& sub) {
  std::vector<std::string> out;
  for (const auto& d : subdirs(dir)) jsonlFiles(sub.empty() ? d : d + "/" + sub, out);
  std::sort(out.begin(), out.end());
  return out;
}

// Claude Code's transcripts under a "projects" folder: the sessions of each
// project and their sub-agents' (<session>/subagents/*.jsonl), in sorted order.
std::vector<std::string> claudeTranscripts(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& project : subdirs(dir)) jsonlFiles(project, out, true);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

ProjectResolver::ProjectResolver(std::string home, std::map<std::string, std::string> roots)
    : home_(cleanPath(home)), roots_(std::move(roots)) {}

std::pair<std::string, std::string> ProjectResolver::resolve(const std::string& dir) {
  if (dir.empty()) return {"(none)", "Без папки"};
  auto it = cache_.find(dir);
  if (it != cache_.end()) return it->second;
  auto answer = find(cleanPath(dir));
  cache_.emplace(dir, answer);
  return answer;
}

std::pair<std::string, std::string> ProjectResolver::find(const std::string& path) const {
  // The longest Codex project root holding the path. The home directory
  // holds only itself: a project there must not take in every folder below.
  std::string best;
  for (const auto& [root, name] : roots_) {
    if (root == home_ && path != home_) continue;
    if ((path == root || path.starts_with(root + "/")) && root.size() > best.size()) best = root;
  }
  // The nearest git repository below that root, the home directory or "/".
  for (std::string d = path; !d.empty() && d != "/" && d != "." && d != home_ && d.size() > best.size();
       d = fs::path(d).parent_path().string()) {
    std::error_code ec;
    if (fs::exists(d + "/.git", ec)) return {d, baseName(d)};
  }
  if (!best.empty()) return {best, roots_.at(best)};
  if (path == home_) return {path, "~"};
  return {path, baseName(path)};
}

base::OJson toJSON(const Report& r) {
  OJson j;
  j["started"] = base::formatRFC3339(r.Started);
  j["ms"] = r.Millis;
  OJson scanned = OJson::object();
  for (const auto& [k, v] : r.Scanned) scanned[k] = v;
  j["scanned"] = scanned;
  OJson imported = OJson::object();
  for (const auto& [k, v] : r.Imported) imported[k] = v;
  j["imported"] = imported;
  j["unchanged"] = r.Skipped;
  j["merged_duplicates"] = r.Merged;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  j["running"] = r.Running;
  return j;
}

Syncer::Syncer(Store& s, std::string home, Redactor redact, std::string claudeProfilesDir)
    : store(s), Home(std::move(home)), Redact(std::move(redact)), ClaudeProfilesDir(std::move(claudeProfilesDir)) {}

Report Syncer::Run(const Context& ctx) {
  std::lock_guard run(runMu_);
  Report r;
  r.Started = base::Time::now();
  r.Running = true;
  {
    std::lock_guard lock(mu_);
    last_.Running = true;
    current_ = r;
  }
  const auto began = std::chrono::steady_clock::now();
  pass(ctx, r);
  // The stems memoised for the run's imports are not worth their memory
  // until the next run.
  detail::releaseThreadStems();
  store.EndPrefetch();
  r.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  r.Running = false;
  std::lock_guard lock(mu_);
  last_ = r;
  return r;
}

void Syncer::pass(const Context& ctx, Report& r) {
  const std::string codexHome = Home + "/.codex";
  CodexList codex;
  try {
    codex = CodexThreads(ctx, codexHome);
  } catch (const std::exception& e) {
    std::error_code ec;
    if (fs::is_directory(codexHome, ec)) r.Errors.push_back(std::string("codex: ") + e.what());
    codex = {};
  }
  ProjectResolver projects(Home, codex.roots);
  // Each thread is named to the store before the one read ahead of it is
  // put, so that the store prepares its text while it writes that one. A
  // cancelled run leaves the last one read for the next.
  std::optional<Thread> pending;
  auto putPending = [&] {
    if (!pending) return;
    const Thread t = std::move(*pending);
    pending.reset();
    auto [key, name] = projects.resolve(t.Cwd);
    try {
      store.Put(ctx, t, key, name, Redact);
      ++r.Imported[t.Source];
    } catch (const std::exception& e) {
      r.Errors.push_back(t.Source + " " + t.SourceID + ": " + e.what());
    }
  };
  auto keep = [&](Thread& t) {
    store.Prefetch(t);
    putPending();
    pending = std::move(t);
  };

  // Claude Code: the global configuration first, then each profile in name
  // order; the first file of an id wins.
  std::vector<std::string> claudeFiles = claudeTranscripts(Home + "/.claude/projects");
  if (!ClaudeProfilesDir.empty()) {
    std::string err;
    for (const auto& profile : subdirs(ClaudeProfilesDir, &err)) {
      auto more = claudeTranscripts(profile + "/config/projects");
      claudeFiles.insert(claudeFiles.end(), more.begin(), more.end());
    }
    if (!err.empty()) r.Errors.push_back("claude profiles: " + err);
  }
  // The stored versions, read once: an unchanged file then costs its
  // examination and a look-up in memory.
  auto stored = [&](const std::string& source) { return store.Versions(source); };
  auto versionIn = [](const std::map<std::string, std::string>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? std::string() : it->second;
  };
  const auto claudeVersions = stored("claude");
  std::set<std::string> claudeIDs;
  for (const auto& path : claudeFiles) {
    if (ctx.done()) return;
    ++r.Scanned["claude"];
    publish(r);
    const std::string id = withoutJsonl(baseName(path));
    if (!claudeIDs.insert(id).second) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (versionIn(claudeVersions, id) == versionOf(st)) {
      ++r.Skipped;
      continue;
    }
    Thread t;
    try {
      t = ParseClaude(path);
    } catch (const std::exception& e) {
      r.Errors.push_back("claude " + id + ": " + e.what());
      continue;
    }
    if (!t.Msgs.empty()) keep(t);
  }
  for (auto& id : store.SourceIDs("claude")) claudeIDs.insert(std::move(id));

  if (!codex.threads.empty()) {
    ROConn history;
    try {
      history = openRO(codexHome + "/thread_history_1.sqlite");
    } catch (const std::exception& e) {
      r.Errors.push_back(std::string("codex history: ") + e.what());
    }
    const auto imports = codexImportedFromClaude(codexHome);
    const auto codexVersions = stored("codex");
    for (const auto& meta : codex.threads) {
      if (ctx.done()) break;
      ++r.Scanned["codex"];
      publish(r);
      const auto imported = imports.find(meta.ID);
      if (imported != imports.end() && claudeIDs.count(imported->second) != 0) {
        ++r.Merged;
        continue;
      }
      if (versionIn(codexVersions, meta.ID) == CodexVersion(ctx, history.get(), meta)) {
        ++r.Skipped;
        continue;
      }
      Thread t;
      try {
        t = ParseCodex(ctx, history.get(), meta);
      } catch (const std::exception& e) {
        r.Errors.push_back("codex " + meta.ID + ": " + e.what());
        continue;
      }
      if (t.Msgs.empty()) continue;
      if (imported != imports.end()) t.Parent = "claude:" + imported->second;
      keep(t);
    }
    closeRO(history);
  }

  const auto qwenVersions = stored("qwen");
  for (const auto& path : transcripts(Home + "/.qwen/projects", "chats")) {
    if (ctx.done()) return;
    ++r.Scanned["qwen"];
    publish(r);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::string id = withoutJsonl(baseName(path));
    if (versionIn(qwenVersions, id) == versionOf(st)) {
      ++r.Skipped;
      continue;
    }
    Thread t;
    try {
      t = ParseQwen(path);
    } catch (const std::exception& e) {
      r.Errors.push_back("qwen " + id + ": " + e.what());
      continue;
    }
    t.SourceID = id;
    if (!t.Msgs.empty()) keep(t);
  }
  if (!ctx.done()) putPending();

  try {
    const int moved = store.Regroup(ctx, [&](const std::string& cwd) { return projects.resolve(cwd); });
    if (moved > 0) r.Imported["regrouped"] = moved;
  } catch (const std::exception& e) {
    r.Errors.push_back(std::string("regroup: ") + e.what());
  }

  if (!r.Imported.empty()) {
    // Tidying is retried after the next productive run.
    try {
      store.Prune();
    } catch (const std::exception&) {
    }
    try {
      store.Compact();
    } catch (const std::exception&) {
    }
    base::releaseFreeMemory();
  }
}

void Syncer::publish(const Report& r) {
  std::lock_guard lock(mu_);
  current_.Scanned = r.Scanned;
  current_.Imported = r.Imported;
  current_.Skipped = r.Skipped;
  current_.Merged = r.Merged;
}

Report Syncer::Progress() const {
  std::lock_guard lock(mu_);
  return last_.Running ? current_ : last_;
}

Report Syncer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace kelvo::chats
