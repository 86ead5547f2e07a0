// Codex: the thread list in its state database, the items of each thread in
// its history database, and the JSON-lines rollout files of older threads.
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "chats/readers.h"
#include "chats/readers_internal.h"

namespace kelvo::chats {

using base::Error;
using base::Json;
using detail::member;
using detail::str;

namespace {

// 4 MiB, as 4 * 2^20 = 4194304 bytes.
constexpr std::size_t kMaxIndexLine = 4u << 20;

Message msg(std::string role, std::string kind, std::int64_t time, std::string text, std::string name = {},
            std::string model = {}) {
  Message m;
  m.Role = std::move(role);
  m.Kind = std::move(kind);
  m.Time = time;
  m.Text = std::move(text);
  m.Name = std::move(name);
  m.Model = std::move(model);
  return m;
}

// The elements of a member that is a list (none otherwise).
const Json& list(const Json& obj, const char* key) {
  // Static because a reference to it is returned. In the other case the result points into obj, so
  // callers must keep obj alive while they loop over it.
  static const Json kEmpty = Json::array();
  const Json* v = member(obj, key);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

// Empty parts keep their line: "a", "", "b" gives a blank line between a and b. No parts give an
// empty string.
std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace

// A name that is not blank is used trimmed but otherwise whole. Only the fallback goes through
// titleFrom, with its shortening and its "(untitled)".
std::string codexTitle(const codexMeta& m) {
  std::string_view name = detail::trimUnicodeSpace(m.Name);
  if (!name.empty()) return std::string(name);
  return titleFrom(m.Title);
}

std::map<std::string, std::string> codexNames(const std::string& home) {
  std::map<std::string, std::string> names;
  try {
    detail::LineReader in(base::joinPath(home, "session_index.jsonl"), kMaxIndexLine);
    std::string_view line;
    Json j;
    while (in.next(line)) {
      if (!detail::parseLine(line, j)) continue;
      std::string id = str(j, "id");
      std::string name = str(j, "thread_name");
      // A later line for the same id replaces the earlier one, so the last name in the index wins.
      if (!id.empty() && !name.empty()) names[id] = name;
    }
  } catch (const Error&) {
    // Names are a nicety: an unreadable index keeps what was read.
  }
  return names;
}

std::map<std::string, std::string> codexRoots(Conn& state) {
  std::map<std::string, std::string> roots;
  try {
    auto st = state.prepare(
        "SELECT r.path, p.name FROM project_roots r JOIN projects p ON p.id = r.project_id");
    while (st.step()) roots[std::string(st.text(0))] = std::string(st.text(1));
  } catch (const Error&) {
    // Unlike codexNames, a failure here drops the rows already read, so the caller gets the full
    // map or an empty one. A database without these tables ends up here too.
    return {};
  }
  return roots;
}

CodexList CodexThreads(const base::Context& ctx, const std::string& home) {
  CodexList out;
  ROConn db = openRO(base::joinPath(home, "state_5.sqlite"));
  {
    // The inner block ends the statement before closeRO deletes the connection it was borrowed
    // from; a Stmt touches its SQLite handle when it is destroyed.
    auto st = db->prepare(
        "SELECT id, title, name, cwd, git_branch, model, source, rollout_path, created_at_ms, created_at, "
        "updated_at_ms, updated_at, archived FROM threads");
    while (st.step()) {
      ctx.check();
      codexMeta m;
      m.ID = st.text(0);
      m.Title = st.text(1);
      m.Name = st.text(2);
      m.Cwd = st.text(3);
      m.Branch = st.text(4);
      m.Model = st.text(5);
      m.Source = st.text(6);
      m.Rollout = st.text(7);
      // The millisecond column is preferred and the seconds column is the fallback: a null
      // created_at_ms with created_at 1700 gives 1700000.
      m.Created = st.null(8) ? st.i64(9) * 1000 : st.i64(8);
      m.Updated = st.null(10) ? st.i64(11) * 1000 : st.i64(10);
      m.Archived = st.i64(12) == 1;
      out.threads.push_back(std::move(m));
    }
  }
  auto names = codexNames(home);
  for (codexMeta& m : out.threads) {
    // The database's own name has priority; the index only fills names that are empty or white
    // space.
    if (!detail::trimUnicodeSpace(m.Name).empty()) continue;
    if (auto it = names.find(m.ID); it != names.end()) m.Name = it->second;
  }
  out.roots = codexRoots(*db);
  closeRO(db);
  return out;
}

std::map<std::string, std::string> codexImportedFromClaude(const std::string& home) {
  std::map<std::string, std::string> out;
  auto text = base::tryReadFile(base::joinPath(home, "external_agent_session_imports.json"));
  if (!text) return out;
  Json j;
  try {
    j = base::parseJSON(*text);
  } catch (const Error&) {
    return out;
  }
  for (const Json& r : list(j, "records")) {
    std::string source = str(r, "source_path");
    std::string thread = str(r, "imported_thread_id");
    if (source.empty() || thread.empty()) continue;
    // Maps a Codex thread ID to the bare name of the source file, the form ParseClaude uses for
    // SourceID: "/x/s1.jsonl" becomes "s1". A missing or unparsable file gives an empty map.
    out[thread] = detail::baseNameWithout(source, ".jsonl");
  }
  return out;
}

std::vector<Message> codexItem(std::string_view itemType, std::string_view itemJSON, std::int64_t time,
                               const std::string& threadModel) {
  std::vector<Message> out;
  Json j;
  // An item that does not parse to an object gives no messages, yet ParseCodex still counts its
  // row, so it does not trigger the rollout fallback.
  if (!detail::parseLine(itemJSON, j) || !j.is_object()) return out;
  if (itemType == "userMessage") {
    std::vector<std::string> parts;
    for (const Json& c : list(j, "content")) {
      std::string type = str(c, "type");
      if (type == "text") {
        parts.push_back(jsonText(member(c, "text")));
      } else if (type == "image" || type == "localImage") {
        parts.push_back("[image " + str(c, "path") + str(c, "url") + "]");
      }
    }
    std::string text = joinLines(parts);
    // Decided before the text is moved into the message on the next line. The role stays "user"
    // even for meta text, where parseRollout turns it into "system".
    std::string kind = isMetaText(text) ? "meta" : "text";
    out.push_back(msg("user", kind, time, std::move(text)));
  } else if (itemType == "agentMessage") {
    out.push_back(msg("assistant", "text", time, jsonText(member(j, "text")), {}, threadModel));
  } else if (itemType == "reasoning") {
    std::vector<std::string> parts;
    // Summary parts come before content parts, in one message. An item with neither adds nothing,
    // so no empty thinking entry appears.
    for (const char* key : {"summary", "content"}) {
      for (const Json& e : list(j, key)) parts.push_back(jsonText(e));
    }
    if (!parts.empty()) out.push_back(msg("assistant", "thinking", time, joinLines(parts), {}, threadModel));
  } else if (itemType == "commandExecution") {
    // A command becomes a call and, if it printed something, a separate output message. Both carry
    // the name "shell" and the same time.
    out.push_back(msg("assistant", "tool_call", time, jsonText(member(j, "command")), "shell"));
    std::string output = jsonText(member(j, "aggregatedOutput"));
    if (!output.empty()) out.push_back(msg("tool", "tool_output", time, std::move(output), "shell"));
  } else if (itemType == "mcpToolCall") {
    std::string name = str(j, "server") + "." + str(j, "tool");
    out.push_back(msg("assistant", "tool_call", time, jsonText(member(j, "arguments")), name));
    // member() treats null like a missing key, so a call without a result yields just the
    // tool_call.
    if (const Json* result = member(j, "result")) {
      out.push_back(msg("tool", "tool_output", time, jsonText(result), name));
    }
  } else if (itemType == "webSearch") {
    out.push_back(msg("assistant", "tool_call", time, jsonText(member(j, "query")), "web_search"));
  } else if (itemType == "fileChange") {
    std::string text;
    for (const Json& c : list(j, "changes")) {
      if (!c.is_object()) continue;
      // Each change adds its path on one line and its diff after it, so path "a.c" with diff "+x"
      // gives "a.c", newline, "+x", newline.
      text += jsonText(member(c, "path"));
      text += '\n';
      text += jsonText(member(c, "diff"));
      text += '\n';
    }
    out.push_back(msg("assistant", "tool_call", time, std::move(text), "edit"));
  } else if (itemType == "imageView" || itemType == "imageGeneration") {
    out.push_back(msg("tool", "image", time, "[image " + jsonText(member(j, "path")) + "]"));
  } else {
    // Item types not handled above are kept rather than dropped: the raw JSON is the text and the
    // type goes into the name.
    out.push_back(msg("system", "meta", time, std::string(itemJSON), std::string(itemType)));
  }
  return out;
}

void parseRollout(const std::string& path, Thread& t) {
  detail::LineReader in(path, detail::kMaxLine);
  std::string_view line;
  Json j;
  while (in.next(line)) {
    // Only "response_item" lines carry messages here; other lines and those that fail to parse are
    // passed over. Messages are appended to t without sequence numbers, which ParseCodex assigns
    // afterwards.
    if (!detail::parseLine(line, j) || str(j, "type") != "response_item") continue;
    const Json* p = member(j, "payload");
    if (p == nullptr || !p->is_object()) continue;
    const std::int64_t time = parseTime(str(j, "timestamp"));
    const std::string type = str(*p, "type");
    if (type == "message") {
      std::vector<std::string> parts;
      for (const Json& c : list(*p, "content")) {
        if (c.is_object()) parts.push_back(jsonText(member(c, "text")));
      }
      std::string text = joinLines(parts);
      std::string role = str(*p, "role");
      // Instructions and injected context are filed under "system", whatever role the line gave,
      // so they do not read as something the user typed.
      if (role == "developer" || role == "system" || isMetaText(text)) {
        t.Msgs.push_back(msg("system", "meta", time, std::move(text)));
      } else {
        t.Msgs.push_back(msg(role, "text", time, std::move(text)));
      }
    } else if (type == "function_call" || type == "custom_tool_call") {
      t.Msgs.push_back(msg("assistant", "tool_call", time,
                           jsonText(member(*p, "arguments")) + jsonText(member(*p, "input")),
                           jsonText(member(*p, "name"))));
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      t.Msgs.push_back(msg("tool", "tool_output", time, jsonText(member(*p, "output"))));
    } else if (type == "reasoning") {
      const Json& summary = list(*p, "summary");
      if (!summary.empty()) t.Msgs.push_back(msg("assistant", "thinking", time, jsonText(summary)));
    }
  }
}

// history may be null, in which case only the rollout file can supply messages. Title, times,
// model and the other fields come from the thread list in either case, not from the messages.
Thread ParseCodex(const base::Context& ctx, Conn* history, const codexMeta& m) {
  Thread t;
  t.Source = "codex";
  t.SourceID = m.ID;
  t.Title = codexTitle(m);
  t.Cwd = m.Cwd;
  t.Branch = m.Branch;
  t.Model = m.Model;
  t.Created = m.Created;
  t.Updated = m.Updated;
  t.SourcePath = m.Rollout;
  t.Subagent = m.Source.find("subagent") != std::string::npos;
  // The source may be a plain word or a JSON object, and the substring test skips parsing when no
  // parent can be found. The parent sits at subagent.thread_spawn.parent_thread_id; a missing step
  // on that path leaves it empty.
  if (m.Source.find("parent_thread_id") != std::string::npos) {
    try {
      Json s = base::parseJSON(m.Source);
      const Json* sub = member(s, "subagent");
      const Json* spawn = sub != nullptr ? member(*sub, "thread_spawn") : nullptr;
      if (spawn != nullptr) t.Parent = str(*spawn, "parent_thread_id");
    } catch (const Error&) {
      // Not JSON: no parent.
    }
  }
  std::size_t rows = 0;
  if (history != nullptr) {
    auto st = history->prepare(
        "SELECT item_type, item_json, created_at_ms FROM thread_items WHERE thread_id = ? ORDER BY rollout_ordinal");
    st.bind(1, m.ID);
    while (st.step()) {
      if (++rows % 1024 == 0) ctx.check();
      // The text views belong to the statement and end with the next step. codexItem copies what
      // it needs into messages before that.
      for (Message& msg : codexItem(st.text(0), st.text(1), st.i64(2), m.Model)) t.Msgs.push_back(std::move(msg));
    }
  }
  // The fallback depends on rows, not messages, so a thread with history items is never mixed with
  // its rollout file. A rollout that no longer exists leaves the thread without messages; other
  // read errors reach the caller.
  if (rows == 0 && !m.Rollout.empty()) {
    try {
      parseRollout(m.Rollout, t);
    } catch (const Error& e) {
      if (!e.is(base::ErrorKind::NotFound)) throw;
    }
  }
  detail::number(t);
  t.Version = CodexVersion(ctx, history, m);
  return t;
}

// The title is part of the version, so a rename changes it even when nothing was added. With
// Updated 500 and title "T", three items give "500-3-T". No items and a rollout of 2048 bytes give
// "500-r2048-T", where the "r" keeps a byte size from being taken for an item count. With neither
// it is "500-0-T".
std::string CodexVersion(const base::Context& ctx, Conn* history, const codexMeta& m) {
  (void)ctx;
  std::int64_t n = 0;
  if (history != nullptr) {
    try {
      auto st = history->prepare("SELECT count(*) FROM thread_items WHERE thread_id = ?");
      st.bind(1, m.ID);
      if (st.step()) n = st.i64(0);
    } catch (const Error&) {
      // A history database that cannot answer counts as having no items, which lets the rollout
      // file's size stand in.
      n = 0;
    }
  }
  const std::string title = codexTitle(m);
  struct stat sb {};
  if (n == 0 && !m.Rollout.empty() && ::stat(m.Rollout.c_str(), &sb) == 0) {
    return std::to_string(m.Updated) + "-r" + std::to_string(static_cast<std::int64_t>(sb.st_size)) + "-" + title;
  }
  return std::to_string(m.Updated) + "-" + std::to_string(n) + "-" + title;
}

}  // namespace kelvo::chats
