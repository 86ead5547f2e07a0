/*
 * Offers the conversation archive to agents as MCP tools. Tools declares the names and input
 * schemas; Call decodes the arguments of whichever tool was named into one record, and the
 * matching branch queries Store and answers with JSON or plain text. Titles, passages and message
 * texts go through the optional Redact hook on the way out. Call does not apply the schemas
 * itself, so names, defaults and limits stated in Tools have to be kept in step with decodeArgs
 * and the branches of Call.
 */
#include "builtin/chats.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "builtin/text.h"
#include "chats/words.h"

namespace kelvo::builtin {

namespace {

using base::Error;
using base::Json;
using base::OJson;

constexpr int kDefaultLimit = 10;
constexpr int kMaxLimit = 30;
constexpr int kContext = 6;  // messages read on each side of "around"
// Counted in bytes, since get_thread compares it with the size of its output.
constexpr std::int64_t kDefaultBudget = 20000;
// Limits the text of one message, so that a single long one cannot use up the default budget.
constexpr std::size_t kMaxMessageBytes = 6000;

// The arguments of every tool in one record; absent fields stay zero.
struct Args {
  std::string query;
  std::vector<std::string> variants;
  std::string project, source, since, until;
  // 0 stands for an absent limit: search puts its default in place, while list_threads hands the 0
  // to the store.
  std::int64_t limit = 0;
  bool includeSubagents = false;
  std::string thread;
  // Message sequence numbers; an around above 0 replaces both from and to.
  std::int64_t around = 0, from = 0, to = 0;
  bool includeTools = false;
  std::int64_t maxChars = 0;
};

void decodeInt64(const Json& obj, const char* key, std::int64_t& out) {
  const Json* v = base::presentMember(obj, key);
  if (v == nullptr) return;
  // An unsigned value above the int64 maximum would turn negative in the conversion below, so it
  // is refused as a wrong type. So is a float, even a whole one such as 10.0.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
    base::wrongJSONType(key, *v, "int");
  }
  out = v->get<std::int64_t>();
}

// The known keys are decoded whichever tool is called, and keys not listed here are ignored.
Args decodeArgs(const Json& j) {
  Args a;
  // Null counts as no arguments at all, so a tool without input can be called that way.
  if (j.is_null()) return a;
  if (!j.is_object()) throw Error("json: cannot unmarshal " + base::jsonTypeName(j) + " into the tool's arguments");
  base::decodeMember(j, "query", a.query);
  base::decodeMember(j, "variants", a.variants);
  base::decodeMember(j, "project", a.project);
  base::decodeMember(j, "source", a.source);
  base::decodeMember(j, "since", a.since);
  base::decodeMember(j, "until", a.until);
  decodeInt64(j, "limit", a.limit);
  base::decodeMember(j, "include_subagents", a.includeSubagents);
  base::decodeMember(j, "thread", a.thread);
  decodeInt64(j, "around", a.around);
  decodeInt64(j, "from", a.from);
  decodeInt64(j, "to", a.to);
  base::decodeMember(j, "include_tools", a.includeTools);
  decodeInt64(j, "max_chars", a.maxChars);
  return a;
}

// Sequence numbers and limits beyond int saturate: no archive holds that
// many, and the sign (bound or no bound) is kept.
int clampInt(std::int64_t v) {
  // 3,000,000,000 becomes 2,147,483,647 and stays an upper bound; a plain cast would typically
  // make it negative.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Case folded as for comparing names, each letter on its own: "ё" stays
// apart from "е", which the archive's word normaliser merges.
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = base::decodeRune(s, i, cp);
    // An invalid byte is copied unchanged, so a name that holds one still compares equal to
    // itself.
    if (n == 0) {
      out += s[i++];
      continue;
    }
    // Both cases are handled before normalize is called, because it would merge the letter with
    // "е".
    if (cp == U'ё' || cp == U'Ё') {
      out += "ё";
    } else {
      out += chats::normalize(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Empty text passes; day calls this with parts of fixed length, after checking that the text has
// ten bytes.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Json prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// The choices shown in the schemas of search and list_threads. Call passes source on to the store
// without comparing it with this list.
const Json kSources = Json::array({"claude", "codex", "qwen"});

}  // namespace

std::string dateOf(std::int64_t ms) {
  // 0 means no time is known and gives empty text instead of a date in 1970.
  if (ms == 0) return "";
  return base::formatLocalMinute(base::Time::fromUnixMillis(ms));
}

// Gives the local start of the date in Unix milliseconds or, with endOfDay, the last millisecond
// of that date. Text that is not a real date written as YYYY-MM-DD gives 0.
std::int64_t day(std::string_view text, bool endOfDay) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(text.substr(0, 4)) ||
      !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) {
    return 0;
  }
  // Reads without checks of its own: the length and digit tests above must come first.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), mday = num(8, 2);
  // Day 31 of a shorter month gets through here and is caught after mktime, which turns 2025-02-30
  // into 2 March.
  if (month < 1 || month > 12 || mday < 1 || mday > 31) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = mday;
  if (endOfDay) {
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
  }
  // -1 lets mktime work out whether daylight saving time applies on that date; a fixed 0 would put
  // summer dates an hour off in zones that have it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime carries an impossible day into the next month; only the date is
  // compared, so a clock change at midnight still gives that day's start.
  if (tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != mday) return 0;
  // The extra 999 ms complete the last second, so a message sent at 23:59:59.500 still falls
  // before the end of the day.
  return static_cast<std::int64_t>(t) * 1000 + (endOfDay ? 999 : 0);
}

// Without a hook the text goes out unchanged.
std::string Chats::redact(std::string_view text) const { return Redact ? Redact(text) : std::string(text); }

std::vector<mcp::Tool> Chats::Tools() const {
  const Json readOnly = {{"readOnlyHint", true}};
  // MCP expects an object schema even from a tool that takes no input, so list_projects and status
  // share this empty one.
  const Json noInput = {{"type", "object"}, {"properties", Json::object()}};
  // In these brace lists, a list made up of pairs that each start with a string becomes a JSON
  // object, and other lists become arrays. That is why {"query"} after "required" turns into the
  // array ["query"].
  Json search = {
      {"type", "object"},
      {"properties",
       {
           {"query", prop("string", "What the user remembers, in their words")},
           {"variants",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description", "Alternative phrasings; any may match"}}},
           {"project", prop("string", "Only projects whose name contains this")},
           {"source", {{"type", "string"}, {"enum", kSources}, {"description", "Only this agent"}}},
           {"since", prop("string", "Only after this date, YYYY-MM-DD")},
           {"until", prop("string", "Only before this date, YYYY-MM-DD")},
           {"limit", prop("integer", "1-30, default 10")},
           {"include_subagents", {{"type", "boolean"}}},
       }},
      {"required", {"query"}},
  };
  Json getThread = {
      {"type", "object"},
      {"properties",
       {
           {"thread", prop("string", "Thread id from search or list_threads")},
           {"around", prop("integer", "Message seq to center on")},
           {"from", prop("integer", "First message seq")},
           {"to", prop("integer", "Last message seq")},
           {"include_tools", {{"type", "boolean"}}},
           {"max_chars", prop("integer", "Total budget, default 20000")},
       }},
      {"required", {"thread"}},
  };
  Json listThreads = {
      {"type", "object"},
      {"properties",
       {
           {"project", prop("string", "Project name or id; empty for all")},
           {"source", {{"type", "string"}, {"enum", kSources}}},
           {"limit", {{"type", "integer"}}},
       }},
  };
  Json resume = {
      {"type", "object"},
      {"properties", {{"thread", prop("string", "Thread id")}}},
      {"required", {"thread"}},
  };
  return {
      makeTool("search",
               "Search the user's past conversations with every AI agent (Claude Code, Codex, Qwen), across all "
               "projects. Use it proactively at the start of a task the user may have done before (\"make the monthly "
               "report\"), to find how it was done, and whenever the user refers to an earlier discussion. Matching "
               "ignores word endings (Russian and English). For best recall pass the user's words as query and add "
               "2-5 variants: synonyms, the other language, other spellings (e.g. query \"заклёпки на сапоги\", "
               "variants [\"клёпки ботинки\", \"rivets boots\", \"люверсы обувь\"]). Returns threads with the "
               "matching passage; then use get_thread to read around it.",
               std::move(search), readOnly),
      makeTool("get_thread",
               "Read a conversation from the archive. Use around (a seq from search) to read the part that matched. "
               "Tool calls and outputs are left out unless include_tools is true.",
               std::move(getThread), readOnly),
      makeTool("list_projects", "Projects (folders) in the archive with thread counts, most recent first.", noInput,
               readOnly),
      makeTool("list_threads", "Threads of a project (or all), newest first.", std::move(listThreads), readOnly),
      makeTool("resume",
               "The shell command that reopens a thread in its own agent (claude --resume, codex resume, qwen "
               "--resume), with the right folder.",
               std::move(resume), readOnly),
      makeTool("status", "Archive size, counts per agent and the last sync.", noInput, readOnly),
  };
}

mcp::Json Chats::Call(const base::Context& ctx, const vault::Agent& /*agent*/, const std::string& tool,
                      const mcp::Json& arguments) {
  // Decoding comes before the tool name is looked at, so badly typed arguments are reported even
  // when the tool is unknown.
  const Args a = decodeArgs(arguments);

  if (tool == "search") {
    chats::SearchOptions o;
    o.query = a.query;
    o.variants = a.variants;
    o.project = a.project;
    o.source = a.source;
    // since counts from the start of its day and until to the end of its day. A malformed date
    // gives 0 and so reaches the store just like an absent one.
    o.since = day(a.since, false);
    o.until = day(a.until, true);
    // A limit out of range falls back to the default, not to the nearest bound: 50 gives 10, not
    // 30.
    o.limit = a.limit < 1 || a.limit > kMaxLimit ? kDefaultLimit : static_cast<int>(a.limit);
    o.subagents = a.includeSubagents;
    // The store receives the hook too; title and passage still pass through redact below, whatever
    // the store does with it.
    if (Redact) o.redact = Redact;
    // Created as an array so that a search without hits answers [] and not null.
    OJson rows = OJson::array();
    for (const auto& h : Store.Search(ctx, o)) {
      OJson r;
      r["thread"] = h.thread.ID;
      r["title"] = redact(h.thread.Title);
      r["project"] = h.thread.Project;
      r["agent"] = h.thread.Source;
      if (!h.thread.Model.empty()) r["model"] = h.thread.Model;
      r["when"] = dateOf(h.Time);
      r["seq"] = h.Seq;
      r["role"] = h.Role;
      r["passage"] = redact(h.Snippet);
      if (h.Partial) r["partial_match"] = true;
      rows.push_back(std::move(r));
    }
    OJson out;
    // The count must be read before rows is moved from on the next line.
    out["count"] = rows.size();
    out["results"] = std::move(rows);
    return jsonResult(out);
  }

  if (tool == "get_thread") {
    const chats::Thread t = Store.FindThread(ctx, a.thread);
    std::int64_t from = a.from, to = a.to;
    if (a.around > 0) {
      // around 10 reads messages 4 to 16; around 3 starts at 1 instead of -3.
      from = a.around > kContext ? a.around - kContext : 1;
      // The test subtracts from the maximum because a.around + kContext could itself overflow for
      // a huge around.
      to = a.around > std::numeric_limits<std::int64_t>::max() - kContext ? std::numeric_limits<std::int64_t>::max()
                                                                          : a.around + kContext;
    }
    const std::int64_t budget = a.maxChars < 1 ? kDefaultBudget : a.maxChars;
    // Read whole and cut after redacting, so a cut never leaves part of a
    // secret that the redactor would no longer recognise.
    const auto msgs = Store.Messages(ctx, t.ID, clampInt(from), clampInt(to), a.includeTools, /*meta=*/false, 0);
    // The heading counts towards the budget but is written in full, even when it alone exceeds a
    // small max_chars.
    std::string out = fmt::format(
        "# {}\nagent: {} · model: {} · project: {} · folder: {} · {} → {} · {} messages\nresume: {}\n\n", redact(t.Title),
        t.Source, t.Model, t.Project, t.Cwd, dateOf(t.Created), dateOf(t.Updated), t.Messages, chats::ResumeCommand(t));
    for (const auto& m : msgs) {
      // An image is shown as a short marker, which is added without a budget check.
      if (m.Kind == "image") {
        out += fmt::format("[{}] {}: [image]\n\n", m.Seq, m.Role);
        continue;
      }
      const std::string label = m.Name.empty() ? m.Role : m.Role + " " + m.Name;
      const std::string line = fmt::format("[{}] {} ({}): {}\n\n", m.Seq, label, dateOf(m.Time),
                                             chats::cutText(redact(m.Text), kMaxMessageBytes));
      // A message that does not fit is left out whole and named in the note, so reading can go on
      // from it: with 19,500 bytes used of 20,000, a line of 600 bytes stops the loop. The
      // follow-up call has to drop around, which would override from.
      if (static_cast<std::uint64_t>(out.size() + line.size()) > static_cast<std::uint64_t>(budget)) {
        out += fmt::format("… truncated at message {}; continue with from={}\n", m.Seq, m.Seq);
        break;
      }
      out += line;
    }
    return mcp::textResult(out);
  }

  if (tool == "list_projects") {
    // As the store lists them: null when the archive has none.
    OJson out;
    // The first push_back turns the null value into an array.
    for (const auto& p : Store.ProjectsOf(ctx, "")) out.push_back(chats::toJSON(p));
    return jsonResult(out);
  }

  if (tool == "list_threads") {
    std::int64_t projectID = 0;
    if (!a.project.empty()) {
      const std::string want = foldCase(a.project);
      bool found = false;
      for (const auto& p : Store.ProjectsOf(ctx, "")) {
        // A project matches by its id written as text or by its folded name. The loop does not
        // stop at a match, so the last one in the store's order is used.
        if (std::to_string(p.ID) == a.project || foldCase(p.Name) == want) {
          projectID = p.ID;
          found = true;
        }
      }
      // Without this error an unknown name would go on with projectID 0, the value an empty
      // project sends to list them all.
      if (!found) throw Error("no project " + base::quote(a.project));
    }
    OJson rows = OJson::array();
    // Unlike in search, limit has no default or maximum here: the store gets the caller's number,
    // saturated to int.
    for (const auto& t : Store.Threads(ctx, projectID, a.source, clampInt(a.limit))) {
      OJson r;
      r["thread"] = t.ID;
      r["title"] = redact(t.Title);
      r["agent"] = t.Source;
      r["project"] = t.Project;
      r["updated"] = dateOf(t.Updated);
      r["messages"] = t.Messages;
      rows.push_back(std::move(r));
    }
    return jsonResult(rows);
  }

  if (tool == "resume") return mcp::textResult(chats::ResumeCommand(Store.FindThread(ctx, a.thread)));

  if (tool == "status") {
    OJson out;
    out["archive"] = chats::toJSON(Store.Stats());
    // Sync may be null; last_sync is then left out of the answer.
    if (Sync != nullptr) out["last_sync"] = chats::toJSON(Sync->Last());
    return jsonResult(out);
  }

  throw Error("unknown tool " + base::quote(tool));
}

}  // namespace kelvo::builtin
