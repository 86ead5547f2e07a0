// Reading the archive back: threads, messages, projects, and the command that
// resumes a conversation in its agent.
#include <fmt/format.h>

#include <filesystem>

#include "base/error.h"
#include "base/strings.h"
#include "chats/store.h"

namespace kelvo::chats {

using base::Context;
using base::Error;
using base::OJson;

namespace {

// threadOn reads these columns by position, 0 to 15, so a column added, removed or moved here must
// be changed there too. A query using the list has to name threads t and projects p. The COALESCE
// calls turn the NULLs of a thread without a project into 0 and "".
constexpr const char* kThreadColumns =
    "t.id, t.source, t.source_id, t.title, t.cwd, t.branch, t.model, t.parent, t.created_ms, t.updated_ms, "
    "t.messages, COALESCE(t.project_id, 0), COALESCE(p.name, ''), t.subagent, t.source_path, t.version";

// Inside single quotes a shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty input gives '',
// which is still one argument.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// An empty id is not plain, so ResumeCommand writes it as '' and the argument does not vanish. The
// unsigned char matters: isalnum is undefined for negative values, which bytes above 127 can be as
// plain char.
bool plainID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char ch : id) {
    if (std::isalnum(ch) == 0 && ch != '_' && ch != '-') return false;
  }
  return true;
}

}  // namespace

// Runs on the caller's connection, so a caller that has already looked up an id can load the row
// without taking a second one. Throws NotFound when the row does not exist.
Thread Store::threadOn(Conn& c, std::int64_t id) {
  auto st = c.prepare(std::string("SELECT ") + kThreadColumns +
                      " FROM threads t LEFT JOIN projects p ON p.id = t.project_id WHERE t.id = ?");
  st.args(id);
  if (!st.step()) throw Error(fmt::format("no thread {}", id), base::ErrorKind::NotFound);
  Thread t;
  t.ID = st.i64(0);
  t.Source = st.text(1);
  t.SourceID = st.text(2);
  t.Title = st.text(3);
  t.Cwd = st.text(4);
  t.Branch = st.text(5);
  t.Model = st.text(6);
  t.Parent = st.text(7);
  t.Created = st.i64(8);
  t.Updated = st.i64(9);
  t.Messages = static_cast<int>(st.i64(10));
  t.ProjectID = st.i64(11);
  t.Project = st.text(12);
  t.Subagent = st.i64(13) == 1;
  t.SourcePath = st.text(14);
  t.Version = st.text(15);
  return t;
}

Thread Store::thread(const Context& ctx, std::int64_t id) {
  ctx.check();
  auto c = db_->get();
  return threadOn(*c, id);
}

Thread Store::FindThread(const Context& ctx, const std::string& ref) {
  ctx.check();
  auto c = db_->get();
  std::int64_t id = 0;
  auto colon = ref.find(':');
  // Only the first colon splits: "qwen:a:b" looks for source id "a:b". With an unknown prefix the
  // whole ref, colon included, goes to the lookup in the else branch.
  std::string source = colon == std::string::npos ? "" : ref.substr(0, colon);
  if (source == "claude" || source == "codex" || source == "qwen") {
    auto st = c->prepare("SELECT id FROM threads WHERE source = ? AND source_id = ?");
    st.args(source, ref.substr(colon + 1));
    if (st.step()) id = st.i64(0);
  } else {
    // Comparing the id as text spares parsing ref as a number, so "42" finds thread 42 but "042"
    // does not.
    auto st = c->prepare("SELECT id FROM threads WHERE source_id = ?1 OR CAST(id AS TEXT) = ?1 LIMIT 1");
    st.args(ref);
    if (st.step()) id = st.i64(0);
  }
  if (id == 0) throw Error("no thread " + base::quote(ref), base::ErrorKind::NotFound);
  return threadOn(*c, id);
}

// from and to are inclusive, and zero or less leaves that end open. A maxBytes of 0 returns texts
// uncut.
std::vector<Message> Store::Messages(const Context& ctx, std::int64_t threadID, int from, int to, bool tools,
                                     bool meta, std::size_t maxBytes) {
  ctx.check();
  std::string sql =
      "SELECT seq, role, kind, ts_ms, model, name, hash, size, chunk, off FROM messages WHERE thread_id = ?1";
  // The parameters carry fixed numbers, so leaving out one condition does not shift the binding of
  // the other.
  if (from > 0) sql += " AND seq >= ?2";
  if (to > 0) sql += " AND seq <= ?3";
  if (!tools) sql += " AND kind NOT IN ('tool_call', 'tool_output')";
  if (!meta) sql += " AND kind NOT IN ('meta', 'thinking')";
  sql += " ORDER BY seq";
  auto c = db_->get();
  // Each row only locates its text, which is then read by text() on the same connection while the
  // statement is still stepping. The snapshot keeps rows and texts consistent with each other.
  ReadTx snapshot(*c);
  auto st = c->prepare(sql);
  st.bind(1, threadID);
  if (from > 0) st.bind(2, from);
  if (to > 0) st.bind(3, to);
  std::vector<Message> out;
  while (st.step()) {
    Message m;
    m.Seq = static_cast<int>(st.i64(0));
    m.Role = st.text(1);
    m.Kind = st.text(2);
    m.Time = st.i64(3);
    m.Model = st.text(4);
    m.Name = st.text(5);
    m.Text = text(*c, threadID, st.i64(8), st.i64(9), st.i64(7), st.blob(6));
    if (maxBytes > 0) m.Text = cutText(std::move(m.Text), maxBytes);
    out.push_back(std::move(m));
  }
  return out;
}

// The inner join leaves out projects that have only subagent threads or none. ORDER BY 5 sorts by
// the fifth column, the latest update, so the column order matters.
std::vector<Project> Store::ProjectsOf(const Context& ctx, const std::string& source) {
  ctx.check();
  std::string sql =
      "SELECT p.id, p.name, p.key, count(t.id), COALESCE(max(t.updated_ms), 0) FROM projects p "
      "JOIN threads t ON t.project_id = p.id WHERE t.subagent = 0";
  if (!source.empty()) sql += " AND t.source = ?1";
  sql += " GROUP BY p.id ORDER BY 5 DESC, p.id";
  auto c = db_->get();
  auto st = c->prepare(sql);
  if (!source.empty()) st.bind(1, source);
  std::vector<Project> out;
  while (st.step()) {
    out.push_back({st.i64(0), std::string(st.text(1)), std::string(st.text(2)), static_cast<int>(st.i64(3)),
                   st.i64(4)});
  }
  return out;
}

std::vector<Thread> Store::Threads(const Context& ctx, std::int64_t projectID, const std::string& source, int limit) {
  ctx.check();
  if (limit < 1) limit = 100;
  std::string sql = "SELECT id FROM threads WHERE subagent = 0";
  if (projectID > 0) sql += " AND project_id = ?1";
  if (!source.empty()) sql += " AND source = ?2";
  sql += " ORDER BY updated_ms DESC, id DESC LIMIT ?3";
  auto c = db_->get();
  std::vector<std::int64_t> ids;
  {
    // The ids are gathered first and this scope ends the statement before threadOn prepares its
    // own on the same connection.
    auto st = c->prepare(sql);
    if (projectID > 0) st.bind(1, projectID);
    if (!source.empty()) st.bind(2, source);
    st.bind(3, limit);
    while (st.step()) ids.push_back(st.i64(0));
  }
  std::vector<Thread> out;
  for (auto id : ids) {
    try {
      out.push_back(threadOn(*c, id));
    } catch (const std::exception&) {
      // Gone since the listing: left out.
    }
  }
  return out;
}

// The limit covers the kept text only; the notice comes on top, so a cut result can be longer than
// maxBytes.
std::string cutText(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split a
  // character, so n moves back. For "aéb" (4 bytes) and a limit of 2, text[2] is the second byte
  // of é, n becomes 1, and "a" is kept with 3 bytes reported as more.
  std::size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  const std::size_t more = text.size() - n;
  text.resize(n);
  return text + fmt::format("… [{} bytes more]", more);
}

// Returns "" when there is no command to offer: for an unknown source, or for a claude thread
// whose transcript file is gone. The && keeps the agent from starting in the wrong directory if cd
// fails.
std::string ResumeCommand(const Thread& t) {
  std::string prefix = t.Cwd.empty() ? "" : "cd " + shellQuote(t.Cwd) + " && ";
  // Ids are written plain only when the shell cannot read anything else into
  // them: a Qwen Code id is a file name, which may hold "$(...)".
  const std::string id = plainID(t.SourceID) ? t.SourceID : shellQuote(t.SourceID);
  if (t.Source == "codex") return prefix + "codex resume " + id;
  if (t.Source == "qwen") return prefix + "qwen --resume " + id;
  if (t.Source != "claude") return "";
  std::error_code ec;
  // The error_code overload makes a filesystem error count as a missing file instead of throwing.
  if (t.SourcePath.empty() || !std::filesystem::is_regular_file(t.SourcePath, ec)) return "";
  namespace fs = std::filesystem;
  fs::path file(t.SourcePath);
  // The config directory is taken to lie three levels above the transcript: for
  // /h/claude-profiles/work/config/a/b/s.jsonl, config is /h/claude-profiles/work/config and the
  // profile name is "work". Other layouts fall through to the plain claude command.
  fs::path config = file.parent_path().parent_path().parent_path();
  fs::path profile = config.parent_path();
  if (config.filename() == "config" && profile.parent_path().filename() == "claude-profiles") {
    return prefix + "kelvo claude use " + shellQuote(profile.filename().string()) + " -- --resume " +
           shellQuote(t.SourceID);
  }
  return prefix + "claude --resume " + id;
}

// Empty optional texts are left out, and subagent appears only when true. project_id is written
// even without a project, as 0.
OJson toJSON(const Thread& t) {
  OJson j;
  j["id"] = t.ID;
  j["source"] = t.Source;
  j["source_id"] = t.SourceID;
  j["title"] = t.Title;
  if (!t.Cwd.empty()) j["cwd"] = t.Cwd;
  if (!t.Branch.empty()) j["branch"] = t.Branch;
  if (!t.Model.empty()) j["model"] = t.Model;
  if (!t.Parent.empty()) j["parent"] = t.Parent;
  j["created_ms"] = t.Created;
  j["updated_ms"] = t.Updated;
  j["messages"] = t.Messages;
  j["project_id"] = t.ProjectID;
  if (!t.Project.empty()) j["project"] = t.Project;
  if (t.Subagent) j["subagent"] = true;
  return j;
}

OJson toJSON(const Message& m) {
  OJson j;
  j["seq"] = m.Seq;
  j["role"] = m.Role;
  j["kind"] = m.Kind;
  j["ts_ms"] = m.Time;
  if (!m.Model.empty()) j["model"] = m.Model;
  j["text"] = m.Text;
  if (!m.Name.empty()) j["name"] = m.Name;
  return j;
}

OJson toJSON(const Project& p) {
  OJson j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  // The project's key is published under the name "path".
  j["path"] = p.Key;
  j["threads"] = p.Threads;
  j["updated_ms"] = p.Updated;
  return j;
}

OJson toJSON(const Stats& s) {
  OJson j;
  j["projects"] = s.Projects;
  j["threads"] = s.Threads;
  j["messages"] = s.Messages;
  j["indexed"] = s.Indexed;
  j["images"] = s.Blobs;
  j["raw_bytes"] = s.RawBytes;
  j["stored_bytes"] = s.ZBytes;
  // Starting from an explicit object makes an empty BySource come out as {} rather than null.
  OJson by = OJson::object();
  for (const auto& [k, v] : s.BySource) by[k] = v;
  j["by_source"] = by;
  j["last_sync_ms"] = s.LastSyncMs;
  return j;
}

OJson toJSON(const Hit& h) {
  OJson j;
  j["thread"] = toJSON(h.thread);
  j["seq"] = h.Seq;
  j["role"] = h.Role;
  j["ts_ms"] = h.Time;
  j["snippet"] = h.Snippet;
  j["score"] = h.Score;
  j["matches"] = h.Matches;
  // Written only when true, so readers must take a missing "partial" as false.
  if (h.Partial) j["partial"] = true;
  return j;
}

}  // namespace kelvo::chats
