// Brings the archive up to date with what the agents keep on disk: Claude
// Code transcripts (the global configuration's, then each account
// profile's), Codex threads and Qwen Code chats. Only what changed since the
// last import is read again.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "chats/store.h"

namespace kelvo::chats {

struct Report {
  base::Time Started;
  std::int64_t Millis = 0;
  std::map<std::string, int> Scanned;   // by source
  std::map<std::string, int> Imported;  // by source, and "regrouped"
  int Skipped = 0;                      // unchanged
  int Merged = 0;                       // Codex imports of archived Claude Code sessions
  std::vector<std::string> Errors;
  bool Running = false;
};

base::OJson toJSON(const Report& r);

// Which project a working directory belongs to: the nearest git repository
// (not above a Codex project root, the home directory or "/"), else the
// Codex project root holding it, else the directory itself. One per run,
// with a cache.
class ProjectResolver {
 public:
  // roots: Codex project root path -> project name.
  ProjectResolver(std::string home, std::map<std::string, std::string> roots);
  // (project key, project name).
  std::pair<std::string, std::string> resolve(const std::string& dir);

 private:
  std::pair<std::string, std::string> find(const std::string& path) const;

  std::string home_;
  std::map<std::string, std::string> roots_;
  std::map<std::string, std::pair<std::string, std::string>> cache_;
};

class Syncer {
 public:
  // home: the folder whose agent folders are scanned; claudeProfilesDir:
  // the Claude Code account profiles, or "" for none.
  Syncer(Store& store, std::string home, Redactor redact, std::string claudeProfilesDir);

  // One full pass; failures are collected in the report, never thrown. Runs
  // never overlap: a second caller waits for the first.
  Report Run(const base::Context& ctx);
  // The last finished run's report, with Running set while one is under way.
  Report Last() const;
  // While a run is under way, its counts so far (Running set); otherwise
  // the last finished run's report.
  Report Progress() const;

  Store& store;
  const std::string Home;
  const Redactor Redact;
  const std::string ClaudeProfilesDir;

 private:
  // The body of a run, filling r; returns early when ctx ends.
  void pass(const base::Context& ctx, Report& r);
  // Makes r's counts what Progress shows.
  void publish(const Report& r);

  std::mutex runMu_;
  mutable std::mutex mu_;
  Report last_;
  Report current_;  // the run under way
};

}  // namespace kelvo::chats
