// The chat archive: every imported conversation of the agents in one
// encrypted SQLite database, message texts packed into zstd chunks, inline
// images kept once, full-text indexes over messages and titles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "chats/db.h"

namespace kelvo::chats {

struct Message {
  int Seq = 0;
  std::string Role;
  std::string Kind;
  std::int64_t Time = 0;
  std::string Model;
  std::string Text;
  std::string Name;
};

struct Thread {
  std::int64_t ID = 0;
  std::string Source;
  std::string SourceID;
  std::string Title;
  std::string Cwd;
  std::string Branch;
  std::string Model;
  std::string Parent;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  int Messages = 0;
  std::int64_t ProjectID = 0;
  std::string Project;
  bool Subagent = false;
  std::string SourcePath;
  std::string Version;
  std::vector<Message> Msgs;
};

struct Project {
  std::int64_t ID = 0;
  std::string Name;
  std::string Key;
  int Threads = 0;
  std::int64_t Updated = 0;
};

struct Stats {
  std::int64_t Projects = 0;
  std::int64_t Threads = 0;
  std::int64_t Messages = 0;
  std::int64_t Indexed = 0;
  std::int64_t Blobs = 0;
  std::int64_t RawBytes = 0;
  std::int64_t ZBytes = 0;
  std::map<std::string, std::int64_t> BySource;
  std::int64_t LastSyncMs = 0;
};

struct Hit {
  Thread thread;
  int Seq = 0;
  std::string Role;
  std::int64_t Time = 0;
  std::string Snippet;
  double Score = 0;
  int Matches = 0;
  bool Partial = false;
};

base::OJson toJSON(const Thread& t);
base::OJson toJSON(const Message& m);
base::OJson toJSON(const Project& p);
base::OJson toJSON(const Stats& s);
base::OJson toJSON(const Hit& h);

// Replaces known secret values in a text.
using Redactor = std::function<std::string(std::string_view)>;
// A working directory to its project (key, name).
using Resolver = std::function<std::pair<std::string, std::string>(const std::string& cwd)>;

struct SearchOptions {
  std::string query;
  std::vector<std::string> variants;
  std::string project;  // a part of the project's name, any case
  std::string source;
  std::int64_t since = 0;  // ms
  std::int64_t until = 0;  // ms
  int limit = 10;
  bool subagents = false;
  // Applied to each passage before its words are marked, so that a marked
  // word never splits a value the redactor would replace.
  Redactor redact;
};

class Store {
 public:
  struct Options {
    // Off only for the benchmark that measures what the page cipher costs.
    bool encrypt = true;
    // The clock of the recency factor, in ms since the epoch (tests set it).
    std::function<std::int64_t()> now;
  };

  static std::unique_ptr<Store> Open(const std::string& path, std::span<const std::uint8_t> key);
  static std::unique_ptr<Store> Open(const std::string& path, std::span<const std::uint8_t> key, Options opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Close();

  void Put(const base::Context& ctx, const Thread& t, const std::string& projectKey, const std::string& projectName,
           const Redactor& redact = nullptr);
  // Starts the work of putting t that needs no database (stemming the words
  // it will index, compressing its chunks) on a thread of the store's own,
  // so that a Put of t made after another Put finds it done: an importer
  // names the next thread before it puts the current one. Put uses what was
  // made for exactly the text it stores and makes anything else itself; t is
  // copied, not kept.
  void Prefetch(const Thread& t);
  // Gives back the memory the prefetching thread holds between imports.
  void EndPrefetch();
  std::string ThreadVersion(const std::string& source, const std::string& sourceID);
  std::vector<std::string> SourceIDs(const std::string& source);
  // Every stored version of a source by source id, in one query (what a
  // sync compares against); empty when the query fails.
  std::map<std::string, std::string> Versions(const std::string& source);
  std::int64_t Prune();
  int Regroup(const base::Context& ctx, const Resolver& resolve);
  void Compact();
  chats::Stats Stats();

  // Search and browsing.
  std::vector<Hit> Search(const base::Context& ctx, const SearchOptions& o);
  Thread FindThread(const base::Context& ctx, const std::string& ref);
  std::vector<Message> Messages(const base::Context& ctx, std::int64_t threadID, int from, int to, bool tools,
                                bool meta, std::size_t maxBytes);
  std::vector<Project> ProjectsOf(const base::Context& ctx, const std::string& source);
  std::vector<Thread> Threads(const base::Context& ctx, std::int64_t projectID, const std::string& source, int limit);
  Thread thread(const base::Context& ctx, std::int64_t id);

  // One ranked pass of Search with the given joiner (" AND " or " OR ").
  std::vector<Hit> search(const base::Context& ctx, const std::string& joiner, const SearchOptions& o);

  // How many chunks the cache holds (for tests).
  std::size_t cachedChunks();

 private:
  Store(const std::string& path, std::span<const std::uint8_t> key, Options opts);
  Thread threadOn(Conn& c, std::int64_t id);
  std::int64_t projectID(Conn& c, const std::string& key, const std::string& name);
  std::string text(Conn& c, std::int64_t threadID, std::int64_t chunk, std::int64_t off, std::int64_t size,
                   std::span<const std::uint8_t> hash);
  // fresh: read from the database even when the cache holds the chunk.
  std::shared_ptr<const std::string> chunk(Conn& c, std::int64_t threadID, std::int64_t n, bool fresh = false);
  void dropCache(std::int64_t threadID);
  std::int64_t nowMs() const;

  std::string path_;
  Options opts_;
  std::unique_ptr<Pool> db_;
  struct Codec;
  std::unique_ptr<Codec> codec_;
  class Prefetcher;
  std::unique_ptr<Prefetcher> prefetch_;
  std::mutex mu_;  // held for the whole of Put, Regroup and Compact
  std::mutex cacheMu_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::shared_ptr<const std::string>> cache_;
};

// The search terms of one query text.
std::vector<std::string> QueryTerms(std::string_view text);
// The FTS5 match expression of a query and its variants, and the term list
// of each text that has terms.
std::pair<std::string, std::vector<std::vector<std::string>>> ftsExprMode(const std::string& joiner,
                                                                           const std::string& query,
                                                                           const std::vector<std::string>& variants);
std::string snippet(std::string_view text, const std::vector<std::vector<std::string>>& terms, std::size_t width = 220);
// text cut to at most maxBytes at a character start, with "… [N bytes more]"
// appended; unchanged when it is not longer.
std::string cutText(std::string text, std::size_t maxBytes);
// The shell command that resumes a conversation in its agent, or "".
std::string ResumeCommand(const Thread& t);

}  // namespace kelvo::chats
