// Claude Code transcripts: one JSON object per line; "user" and "assistant"
// lines carry a message whose content is a string or a list of blocks.
#include <filesystem>

#include "base/error.h"
#include "chats/readers.h"
#include "chats/readers_internal.h"

namespace kelvo::chats {

using base::Json;
using detail::member;
using detail::str;

namespace {

namespace fs = std::filesystem;

// The message pointer refers into the Json given to decodeEntry, so an entry is usable only while
// that value stays unchanged. ParseClaude reuses one Json for all lines, hence an entry must not
// outlive the call of Reader::line that made it.
struct claudeEntry {
  std::string type, timestamp, cwd, gitBranch, aiTitle, summary, customTitle;
  bool isMeta = false;
  bool isSidechain = false;
  const Json* message = nullptr;
};

// Throws when a member has the wrong type: such a line is skipped.
claudeEntry decodeEntry(const Json& j) {
  if (!j.is_object()) throw base::Error("not an object");
  claudeEntry e;
  base::decodeMember(j, "type", e.type);
  base::decodeMember(j, "timestamp", e.timestamp);
  base::decodeMember(j, "cwd", e.cwd);
  base::decodeMember(j, "gitBranch", e.gitBranch);
  base::decodeMember(j, "aiTitle", e.aiTitle);
  base::decodeMember(j, "summary", e.summary);
  base::decodeMember(j, "customTitle", e.customTitle);
  base::decodeMember(j, "isMeta", e.isMeta);
  base::decodeMember(j, "isSidechain", e.isSidechain);
  e.message = base::findMember(j, "message");
  return e;
}

struct Reader {
  Thread& t;
  // A sub-agent's own transcript: every line is a sidechain line, and each
  // keeps its role, as the file is that conversation and not an aside in one.
  bool ownSidechain = false;
  // Text of the first message with role "user" and kind "text", the fallback for the title. The
  // flag beside it is needed because that text may itself be empty.
  std::string firstUser;
  bool haveFirstUser = false;

  void add(Message m) {
    if (!haveFirstUser && m.Role == "user" && m.Kind == "text") {
      firstUser = m.Text;
      haveFirstUser = true;
    }
    t.Msgs.push_back(std::move(m));
  }

  void line(const Json& j) {
    claudeEntry e = decodeEntry(j);
    if (e.type == "summary") {
      // A summary only fills an empty title, while the two title lines below overwrite it: summary
      // A, ai-title B, summary C ends as B. Between ai-title and custom-title the later line wins.
      if (t.Title.empty() && !e.summary.empty()) t.Title = e.summary;
      return;
    }
    if (e.type == "ai-title") {
      if (!e.aiTitle.empty()) t.Title = e.aiTitle;
      return;
    }
    if (e.type == "custom-title") {
      if (!e.customTitle.empty()) t.Title = e.customTitle;
      return;
    }
    if (e.type != "user" && e.type != "assistant") return;
    if (!e.cwd.empty()) t.Cwd = e.cwd;
    if (!e.gitBranch.empty()) t.Branch = e.gitBranch;
    const std::int64_t time = parseTime(e.timestamp);
    // Done before the message is looked at, so a user or assistant line without a usable message
    // still widens the thread's time range.
    detail::widen(t, time);

    if (e.message == nullptr) return;  // nothing to decode: the line is skipped
    const Json& msg = *e.message;
    if (msg.is_null()) return;
    if (!msg.is_object()) return;
    std::string model;
    std::string role;
    base::decodeMember(msg, "model", model);
    base::decodeMember(msg, "role", role);
    // The placeholder model is kept off the thread but stays on the message, which takes the local
    // value.
    if (!model.empty() && model != "<synthetic>") t.Model = model;

    auto textMessage = [&](std::string text) {
      Message m;
      m.Time = time;
      m.Model = model;
      // An aside inside a session's own file is filed as tool output, whatever its line type. That
      // also keeps its prompts from becoming firstUser and so the title.
      if (e.isSidechain && !ownSidechain) {
        m.Role = "tool";
        m.Kind = "tool_output";
      } else {
        m.Role = e.type;
        m.Kind = e.isMeta || isMetaText(text) ? "meta" : "text";
      }
      m.Text = std::move(text);
      add(std::move(m));
    };

    const Json* content = member(msg, "content");
    if (content == nullptr) return;
    if (content->is_string()) {
      textMessage(content->get<std::string>());
      return;
    }
    if (!content->is_array()) return;
    // One line can yield several messages, which share its time. If a later block throws, the
    // messages already added stay.
    for (const Json& b : *content) {
      if (!b.is_object()) continue;
      const std::string type = str(b, "type");
      Message m;
      m.Time = time;
      if (type == "text") {
        textMessage(jsonText(member(b, "text")));
        continue;
      }
      if (type == "thinking") {
        m.Role = "assistant";
        m.Kind = "thinking";
        m.Model = model;
        m.Text = jsonText(member(b, "thinking"));
      } else if (type == "tool_use") {
        m.Role = "assistant";
        m.Kind = "tool_call";
        m.Model = model;
        m.Name = jsonText(member(b, "name"));
        m.Text = jsonText(member(b, "input"));
      } else if (type == "tool_result") {
        const Json* c = member(b, "content");
        BlockText bt = c != nullptr ? blockText(*c) : BlockText{};
        m.Role = "tool";
        // Counts as an image only when the joined text begins with the data URL, so an image after
        // a text block remains tool output, as does one that came out as "[image]".
        m.Kind = bt.hasImage && bt.text.starts_with("data:") ? "image" : "tool_output";
        m.Text = std::move(bt.text);
      } else if (type == "image") {
        m.Role = e.type;
        m.Kind = "image";
        m.Text = imageData(b);
      } else {
        continue;
      }
      add(std::move(m));
    }
  }
};

}  // namespace

Thread ParseClaude(const std::string& path) {
  Thread t;
  t.Source = "claude";
  t.SourcePath = path;
  t.SourceID = detail::baseNameWithout(path, ".jsonl");
  detail::LineReader in(path, detail::kMaxLine);
  // Taken from the open file before any line is read, so lines appended during the read are not
  // covered by this version.
  t.Version = versionOf(in.info());
  // Claude Code keeps a sub-agent's conversation in
  // <session>/subagents/agent-<id>.jsonl beside the session's own file.
  const fs::path dir = fs::path(path).parent_path();
  // For /p/s1/subagents/agent-7.jsonl the parent is "s1", the same form as the SourceID of a
  // session file s1.jsonl.
  const bool subagent = dir.filename() == "subagents" && dir.has_parent_path();
  if (subagent) {
    t.Subagent = true;
    t.Parent = dir.parent_path().filename().string();
  }
  Reader r{t, subagent, {}, false};
  std::string_view line;
  Json j;
  while (in.next(line)) {
    if (!detail::parseLine(line, j)) continue;
    try {
      // Only errors of a single line are caught here. A failed read or an overlong line throws
      // from next() and ends the parse.
      r.line(j);
    } catch (const base::Error&) {
      // A line of another shape than a transcript entry.
    } catch (const Json::exception&) {
    }
  }
  if (t.Title.empty()) t.Title = titleFrom(r.firstUser);
  detail::number(t);
  return t;
}

}  // namespace kelvo::chats
