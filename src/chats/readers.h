// Readers of what the agents keep on disk: Claude Code and Qwen Code
// JSON-lines transcripts, Codex's state and history databases with their
// rollout files as a fallback. Each conversation becomes one Thread with its
// messages, a title and a change marker (Version) for the syncer. The readers
// never write to the agents' files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "chats/db.h"
#include "chats/store.h"

namespace kelvo::chats {

// ---- common helpers ----

// An RFC 3339 time in ms since the Unix epoch; 0 for an empty or unparseable text.
std::int64_t parseTime(std::string_view s);

// Whether the text, trimmed of white space, begins like an injected or
// command text (system reminders, command echoes, environment context, ...).
bool isMetaText(std::string_view s);

// A value as stored text: absent or null gives "", a string itself, anything
// else compact JSON with sorted keys, numbers as doubles in their shortest
// form and < > & U+2028 U+2029 escaped.
std::string jsonText(const base::Json* v);
std::string jsonText(const base::Json& v);

// Tool-result content as text: a string as is; the blocks of an array joined
// by line feeds (text blocks' text, image blocks as data URLs, other objects
// as JSON); any other value through jsonText.
struct BlockText {
  std::string text;
  bool hasImage = false;
};
BlockText blockText(const base::Json& content);

// An image block as "data:<type>;base64,<data>", or "[image]" without a source.
std::string imageData(const base::Json& block);

// A title made from the first user text: white space collapsed, what follows
// "## My request:" when present, at most 90 characters plus "…", "(untitled)"
// when empty.
std::string titleFrom(std::string_view text);

// The change marker of a transcript file: "<size>-<mtime in ns since the epoch>".
// versionOf(path) throws base::Error when the file cannot be stat'ed.
std::string versionOf(const struct stat& st);
std::string versionOf(const std::string& path);

// ---- Claude Code ----

// One JSON-lines transcript. Throws base::Error when the file cannot be read.
Thread ParseClaude(const std::string& path);

// ---- Codex ----

// One row of Codex's thread list.
struct codexMeta {
  std::string ID;
  std::string Title;
  std::string Name;
  std::string Cwd;
  std::string Branch;
  std::string Model;
  std::string Source;
  std::string Rollout;
  std::int64_t Created = 0;  // ms
  std::int64_t Updated = 0;  // ms
  bool Archived = false;
};

struct CodexList {
  std::vector<codexMeta> threads;
  // project root path -> project name
  std::map<std::string, std::string> roots;
};

// The threads of "state_5.sqlite" under the Codex home, named from
// "session_index.jsonl" where the database has no name, and the project
// roots. Throws base::Error when the thread list cannot be read.
CodexList CodexThreads(const base::Context& ctx, const std::string& home);

// Thread id -> thread name from "session_index.jsonl" (later lines win);
// empty when the file is missing; a read error keeps the names read so far.
std::map<std::string, std::string> codexNames(const std::string& home);
// Root path -> project name from the state database; empty on any failure.
std::map<std::string, std::string> codexRoots(Conn& state);

// The trimmed name when not blank, else titleFrom(title).
std::string codexTitle(const codexMeta& m);

// One thread with its messages: from the history database's items when it
// has any (history may be null), else from the rollout file (a missing one
// gives no messages). Throws base::Error on a database or read error.
Thread ParseCodex(const base::Context& ctx, Conn* history, const codexMeta& m);

// The change marker of a Codex thread: updated time, item count (or rollout
// size) and title.
std::string CodexVersion(const base::Context& ctx, Conn* history, const codexMeta& m);

// Codex thread id -> Claude Code session id, from
// "external_agent_session_imports.json"; empty when missing or unreadable.
std::map<std::string, std::string> codexImportedFromClaude(const std::string& home);

// The messages of one history item (none when its JSON does not parse).
std::vector<Message> codexItem(std::string_view itemType, std::string_view itemJSON, std::int64_t time,
                               const std::string& threadModel);

// Appends the messages of a rollout file to t.Msgs. Throws base::Error on a
// read error (kind NotFound when the file is missing).
void parseRollout(const std::string& path, Thread& t);

// ---- Qwen Code ----

// One JSON-lines chat file. Throws base::Error when the file cannot be read.
Thread ParseQwen(const std::string& path);

// ---- another program's SQLite files ----

// Closes the connection and removes its private copy, if it is one.
struct ROCloser {
  void operator()(Conn* db) const noexcept;
};
using ROConn = std::unique_ptr<Conn, ROCloser>;

// Opens an SQLite file in place read-only; when that fails (a write-ahead
// log or index that cannot be used in place), opens a private copy of the
// file and its "-wal"/"-shm" in a new temporary directory instead. Throws
// base::Error when neither works.
ROConn openRO(const std::string& path);
// Closes early what openRO opened (the ROConn's end does the same).
void closeRO(ROConn& db);

}  // namespace kelvo::chats
