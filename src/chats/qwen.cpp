// Qwen Code chat files: one JSON object per line; "user", "assistant" and
// "tool_result" lines carry a message with a list of parts.
#include "base/error.h"
#include "chats/readers.h"
#include "chats/readers_internal.h"

namespace kelvo::chats {

using base::Json;
using detail::member;
using detail::str;

namespace {

// Fills the thread from one record at a time and remembers the first plain user text, from which
// ParseQwen makes the title.
struct Reader {
  Thread& t;
  std::string firstUser;
  bool haveFirstUser = false;

  void line(const Json& j) {
    if (!j.is_object()) return;
    std::string type, timestamp, cwd, gitBranch, model;
    base::decodeMember(j, "type", type);
    base::decodeMember(j, "timestamp", timestamp);
    base::decodeMember(j, "cwd", cwd);
    base::decodeMember(j, "gitBranch", gitBranch);
    base::decodeMember(j, "model", model);
    const Json* msg = base::presentMember(j, "message");
    // Checked before anything is stored, so a record without a message object changes neither the
    // directory, branch and model nor the time range.
    if (msg == nullptr || !msg->is_object()) return;
    if (type != "user" && type != "assistant" && type != "tool_result") return;
    if (!cwd.empty()) t.Cwd = cwd;
    if (!gitBranch.empty()) t.Branch = gitBranch;
    if (!model.empty()) t.Model = model;
    const std::int64_t time = parseTime(timestamp);
    detail::widen(t, time);
    // Used for text and image parts only. Those in a "tool_result" record therefore count as the
    // assistant's, while calls and responses set their own role.
    const std::string role = type == "user" ? "user" : "assistant";

    const Json* parts = member(*msg, "parts");
    if (parts == nullptr || !parts->is_array()) return;
    for (const Json& p : *parts) {
      if (!p.is_object()) continue;
      Message m;
      m.Time = time;
      // The first member present decides the kind, so a part with both a call and text is a call.
      // A null member counts as absent and lets the next test run.
      if (const Json* fc = member(p, "functionCall")) {
        m.Role = "assistant";
        m.Kind = "tool_call";
        m.Name = jsonText(member(*fc, "name"));
        m.Text = jsonText(member(*fc, "args"));
      } else if (const Json* fr = member(p, "functionResponse")) {
        m.Role = "tool";
        m.Kind = "tool_output";
        m.Name = jsonText(member(*fr, "name"));
        m.Text = jsonText(member(*fr, "response"));
      } else if (const Json* img = member(p, "inlineData")) {
        m.Role = role;
        m.Kind = "image";
        m.Text = "data:" + str(*img, "mimeType") + ";base64," + str(*img, "data");
      } else if (const Json* text = member(p, "text")) {
        m.Role = role;
        m.Text = jsonText(text);
        const Json* thought = member(p, "thought");
        // Only a real boolean true marks thinking; a string or a number in its place leaves the
        // part as ordinary text.
        if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) {
          m.Kind = "thinking";
        } else {
          m.Kind = isMetaText(m.Text) ? "meta" : "text";
        }
        m.Model = model;
        // Meta text is passed over, so injected context does not become the title. The text is
        // copied because the message is moved into the thread below.
        if (!haveFirstUser && m.Role == "user" && m.Kind == "text") {
          firstUser = m.Text;
          haveFirstUser = true;
        }
      } else {
        continue;
      }
      t.Msgs.push_back(std::move(m));
    }
  }
};

}  // namespace

Thread ParseQwen(const std::string& path) {
  Thread t;
  t.Source = "qwen";
  t.SourcePath = path;
  t.SourceID = detail::baseNameWithout(path, ".jsonl");
  detail::LineReader in(path, detail::kMaxLine);
  t.Version = versionOf(in.info());
  Reader r{t, {}, false};
  std::string_view line;
  Json j;
  while (in.next(line)) {
    if (!detail::parseLine(line, j)) continue;
    try {
      // A record that throws is dropped from that point on, while parts already added stay. Errors
      // from the file itself are not caught here.
      r.line(j);
    } catch (const base::Error&) {
      // A line of another shape than a chat record.
    } catch (const Json::exception&) {
    }
  }
  // Set after all lines are read. Without a plain user text the title is "(untitled)".
  t.Title = titleFrom(r.firstUser);
  // Must come last, since it numbers the messages present at this moment.
  detail::number(t);
  return t;
}

}  // namespace kelvo::chats
