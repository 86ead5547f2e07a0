// Free-text search over the archive: at most one hit per conversation, ranked
// by relevance weighted by speaker, recency, match count and title match.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <utf8proc.h>

#include "base/error.h"
#include "base/strings.h"
#include "chats/store.h"
#include "chats/words.h"

namespace kelvo::chats {

using base::Context;
using base::Error;

namespace {

// Caps the message rows that are scored, so a conversation's match count covers only its rows
// among these, not every match in the archive.
constexpr int kMessageRows = 400;
// How many of the index's best matches are tried against the conditions
// before the whole join runs instead.
constexpr int kRankWindow = 2000;
constexpr int kTitleRows = 50;
constexpr double kDayMs = 86400000.0;
// The age at which a score is halved. The decay is 1 / (1 + age / 730), not exponential: 730 days
// gives 1/2, 1460 days gives 1/3.
constexpr double kHalfLifeDays = 730.0;

// The best match of one conversation while it is being ranked; hash, chunk, off and size are what
// search later hands to text() to load the passage.
struct Cand {
  std::int64_t thread = 0;
  int seq = 0;
  std::string role;
  std::int64_t time = 0;
  std::vector<std::uint8_t> hash;
  // -2 marks a candidate found by its title alone: it has no message to load, so the title itself
  // becomes the passage.
  std::int64_t chunk = -2;
  std::int64_t off = 0;
  std::int64_t size = 0;
  double score = 0;
  int matches = 0;
  bool title = false;
};

struct MessageRow {
  std::int64_t thread;
  int seq;
  std::string role;
  std::int64_t time;
  std::vector<std::uint8_t> hash;
  std::int64_t chunk, off, size;
  double bm25;
};

// Reads columns 0 to 7 in the order of the columns string in search, so the two must change
// together. The rank is passed in because the by-id lookup does not select one.
MessageRow messageRow(const Stmt& st, double bm25) {
  auto h = st.blob(4);
  return {st.i64(0), static_cast<int>(st.i64(1)), std::string(st.text(2)), st.i64(3), {h.begin(), h.end()},
          st.i64(5), st.i64(6), st.i64(7), bm25};
}

// An out-of-range limit becomes 10 rather than the nearest bound: 0 and 51 both give 10, while 50
// stays 50.
int clampLimit(int limit) { return limit < 1 || limit > 50 ? 10 : limit; }

// Bytes outside A-Z, including those of multibyte characters, stay as they are. SQLite's built-in
// lower() also folds ASCII only, so both sides of the project filter agree.
std::string lowerASCII(std::string s) {
  for (auto& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

double round2(double x) { return std::round(x * 100) / 100; }

// The length of the white space character at i (ASCII or Unicode: no-break
// and wide spaces, line and paragraph separators), or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const char ch = s[i];
  if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') return 1;
  if (static_cast<unsigned char>(ch) < 0x80) return 0;
  char32_t cp = 0;
  const std::size_t n = base::decodeRune(s, i, cp);
  if (n == 0) return 0;
  // U+0085 (next line) is a control character by category, so the switch below would miss it.
  if (cp == 0x85) return n;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return n;
    default:
      return 0;
  }
}

}  // namespace

// Words are reduced to stems and each stem is kept once, in order of first appearance. Stop words
// are returned only when there is nothing else, so a query made wholly of them still searches for
// something.
std::vector<std::string> QueryTerms(std::string_view text) {
  std::vector<std::string> content, stop;
  std::unordered_set<std::string> seen;
  Words(text, [&](std::string_view word, std::size_t, std::size_t) {
    std::string s = Stem(word);
    if (!seen.insert(s).second) return true;
    (isStopWord(word) ? stop : content).push_back(std::move(s));
    return true;
  });
  return content.empty() ? stop : content;
}

// Builds the MATCH expression and, for the snippet, the term lists behind it. With joiner " AND ",
// terms a and b in the query and c in a variant, it gives ("a"* AND "b"*) OR ("c"*). A text
// without terms adds no group, so the expression may come back empty.
std::pair<std::string, std::vector<std::vector<std::string>>> ftsExprMode(const std::string& joiner,
                                                                           const std::string& query,
                                                                           const std::vector<std::string>& variants) {
  std::vector<std::vector<std::string>> lists;
  std::string expr;
  auto add = [&](const std::string& text) {
    auto terms = QueryTerms(text);
    if (terms.empty()) return;
    std::string group = "(";
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) group += joiner;
      group += '"';
      for (char ch : terms[i]) {
        // Inside an FTS5 string a double quote is written twice; a single one would end the string
        // early.
        if (ch == '"') group += '"';
        group += ch;
      }
      // The star after the closing quote makes this a prefix match, so a stem also finds longer
      // words that begin with it.
      group += "\"*";
    }
    group += ")";
    if (!expr.empty()) expr += " OR ";
    expr += group;
    lists.push_back(std::move(terms));
  };
  add(query);
  for (const auto& v : variants) add(v);
  return {expr, lists};
}

// Cuts a window of about 2 * width bytes around the first match, marks the matches with « » and
// collapses white space. Without a match the window starts at the beginning of the text.
std::string snippet(std::string_view text, const std::vector<std::vector<std::string>>& terms, std::size_t width) {
  std::vector<std::string_view> all;
  for (const auto& l : terms) all.insert(all.end(), l.begin(), l.end());
  std::vector<std::pair<std::size_t, std::size_t>> marks;
  Words(text, [&](std::string_view word, std::size_t start, std::size_t end) {
    std::string s = Stem(word);
    for (auto t : all) {
      // Compares stems by prefix, as the starred terms of the match expression do, so the words
      // marked follow the same rule.
      if (std::string_view(s).starts_with(t)) {
        marks.emplace_back(start, end);
        break;
      }
    }
    return marks.size() < 50;
  });
  auto charStart = [&](std::size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; the window's edges move off them so that no
    // character is cut in half.
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  std::size_t start = 0;
  if (!marks.empty()) {
    // Puts a third of width before the first match: with width 220 and a match at byte 300, the
    // window runs from 227 to 667. The test keeps the unsigned subtraction from wrapping when the
    // match is near the start.
    start = marks[0].first > width / 3 ? marks[0].first - width / 3 : 0;
    while (start > 0 && !charStart(start)) --start;
  }
  std::size_t end = std::min(start + 2 * width, text.size());
  while (end < text.size() && !charStart(end)) ++end;

  std::string out;
  if (start > 0) out += "…";
  std::size_t at = start;
  for (auto [ms, me] : marks) {
    // A match that crosses the window's end is not marked; its visible part is copied as plain
    // text after the loop.
    if (ms < start || me > end) continue;
    out.append(text.substr(at, ms - at));
    out += "«";
    out.append(text.substr(ms, me - ms));
    out += "»";
    at = me;
  }
  out.append(text.substr(at, end - at));
  if (end < text.size()) out += "…";

  // Squeezed last, because the marks are byte offsets into the original text. A space is written
  // only when another character follows, so leading and trailing runs vanish.
  std::string squeezed;
  squeezed.reserve(out.size());
  bool space = false;
  for (std::size_t i = 0; i < out.size();) {
    if (const std::size_t n = spaceAt(out, i)) {
      space = true;
      i += n;
      continue;
    }
    if (space && !squeezed.empty()) squeezed += ' ';
    space = false;
    squeezed += out[i++];
  }
  return squeezed;
}

std::vector<Hit> Store::Search(const Context& ctx, const SearchOptions& opts) {
  SearchOptions o = opts;
  o.limit = clampLimit(o.limit);
  auto hits = search(ctx, " AND ", o);
  if (static_cast<int>(hits.size()) >= o.limit) return hits;
  // With at most one term in the query and in each variant the joiner is never used, and the OR
  // pass would repeat the same expression.
  bool several = QueryTerms(o.query).size() > 1;
  for (const auto& v : o.variants) several = several || QueryTerms(v).size() > 1;
  if (!several) return hits;
  std::vector<Hit> more;
  try {
    more = search(ctx, " OR ", o);
  } catch (const std::exception&) {
    // The looser pass is only a supplement: if it fails, the strict hits are still returned. An
    // error in the first pass reaches the caller.
    return hits;
  }
  std::unordered_set<std::int64_t> have;
  for (const auto& h : hits) have.insert(h.thread.ID);
  for (auto& h : more) {
    // Partial hits go after all strict ones whatever their score. With limit 10 and 4 strict hits,
    // a full OR result of 10 holds at least 6 other conversations, enough to fill the list.
    if (static_cast<int>(hits.size()) >= o.limit) break;
    if (have.count(h.thread.ID) != 0) continue;
    h.Partial = true;
    hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<Hit> Store::search(const Context& ctx, const std::string& joiner, const SearchOptions& o) {
  auto [expr, lists] = ftsExprMode(joiner, o.query, o.variants);
  if (expr.empty()) throw Error("empty query", base::ErrorKind::InvalidInput);
  int limit = clampLimit(o.limit);
  // The filter is text to find in the name: its own "%" and "_" are not
  // wildcards.
  std::string like = "%";
  // LIKE's wildcards and the escape character itself get a backslash, so a_b becomes %a\_b%,
  // matching the ESCAPE clauses below.
  for (char ch : lowerASCII(o.project)) {
    if (ch == '%' || ch == '_' || ch == '\\') like += '\\';
    like += ch;
  }
  like += '%';

  // The optional conditions in their order, numbered after the match (?1).
  struct Cond {
    bool on;
    const char* messageSQL;
    const char* titleSQL;
  };
  // The title query joins neither messages nor projects, hence its own forms: a subquery for the
  // project, and for the times a test that the conversation's created-to-updated span overlaps the
  // requested range.
  const Cond conds[] = {
      {!o.source.empty(), "t.source = ?2", "t.source = ?2"},
      {!o.project.empty(), "lower(p.name) LIKE ?3 ESCAPE '\\'",
       "t.project_id IN (SELECT id FROM projects WHERE lower(name) LIKE ?3 ESCAPE '\\')"},
      {o.since > 0, "m.ts_ms >= ?4", "t.updated_ms >= ?4"},
      {o.until > 0, "m.ts_ms <= ?5", "t.created_ms <= ?5"},
      {!o.subagents, "t.subagent = 0", "t.subagent = 0"},
  };
  const std::string columns = "m.thread_id, m.seq, m.role, m.ts_ms, m.hash, m.chunk, m.off, m.size";
  std::string msgSQL = "SELECT " + columns +
                       ", bm25(fts, 4.0, 1.5, 0.5) FROM fts JOIN messages m ON m.id = fts.rowid "
                       "JOIN threads t ON t.id = m.thread_id LEFT JOIN projects p ON p.id = t.project_id "
                       "WHERE fts MATCH ?1";
  std::string lookupSQL = "SELECT " + columns +
                          " FROM messages m JOIN threads t ON t.id = m.thread_id "
                          "LEFT JOIN projects p ON p.id = t.project_id WHERE m.id = ?1";
  std::string titleSQL =
      "SELECT t.id, bm25(titles) FROM titles JOIN threads t ON t.id = titles.rowid WHERE titles MATCH ?1";
  for (const auto& c : conds) {
    if (!c.on) continue;
    msgSQL += std::string(" AND ") + c.messageSQL;
    lookupSQL += std::string(" AND ") + c.messageSQL;
    titleSQL += std::string(" AND ") + c.titleSQL;
  }
  // SQLite's bm25() gives better matches lower, more negative values, so ascending order puts the
  // best first.
  msgSQL += " ORDER BY bm25(fts, 4.0, 1.5, 0.5) LIMIT " + std::to_string(kMessageRows);
  titleSQL += " ORDER BY bm25(titles) LIMIT " + std::to_string(kTitleRows);
  // Serves all three statements, since ?2 to ?5 mean the same in each. The tests must mirror the
  // on flags above: a parameter left unbound is NULL in SQLite, and its comparison would then
  // reject every row.
  auto bindConds = [&](Stmt& st) {
    if (!o.source.empty()) st.bind(2, o.source);
    if (!o.project.empty()) st.bind(3, like);
    if (o.since > 0) st.bind(4, o.since);
    if (o.until > 0) st.bind(5, o.until);
  };

  ctx.check();
  std::int64_t now = nowMs();
  auto c = db_->get();
  // Declared after c, so it is destroyed before the connection handle it was made from.
  ReadTx snapshot(*c);

  // The best rows by bm25 among those that meet the conditions. The index
  // ranks its matches alone first; the conditions are then checked row by
  // row down that ranking, which finds the same rows as the whole join
  // unless they leave fewer than wanted of a full window.
  std::vector<MessageRow> rows;
  {
    std::vector<std::pair<std::int64_t, double>> ranked;
    {
      auto st = c->prepare("SELECT rowid, bm25(fts, 4.0, 1.5, 0.5) FROM fts WHERE fts MATCH ?1 ORDER BY 2 LIMIT " +
                           std::to_string(kRankWindow));
      st.bind(1, expr);
      while (st.step()) ranked.emplace_back(st.i64(0), st.f64(1));
    }
    for (auto [id, bm25] : ranked) {
      if (static_cast<int>(rows.size()) >= kMessageRows) break;
      auto st = c->prepare(lookupSQL);
      st.bind(1, id);
      bindConds(st);
      // No row means that the message fails a condition, and it is skipped. The rank comes from
      // the first query, as the lookup does not touch the index.
      if (st.step()) rows.push_back(messageRow(st, bm25));
    }
    // A window that is not full already held every match: 700 ranked and 120 kept is complete.
    // With 2000 ranked and 120 kept, qualifying rows may lie further down, so the join runs over
    // all matches.
    if (static_cast<int>(rows.size()) < kMessageRows && static_cast<int>(ranked.size()) >= kRankWindow) {
      // The join finds the kept rows again; leaving them in would count their matches twice.
      rows.clear();
      auto st = c->prepare(msgSQL);
      st.bind(1, expr);
      bindConds(st);
      while (st.step()) rows.push_back(messageRow(st, st.f64(8)));
    }
  }

  std::vector<Cand> cands;
  // Holds positions in cands rather than pointers, which would dangle when the vector grows.
  std::unordered_map<std::int64_t, std::size_t> byThread;
  {
    for (auto& row : rows) {
      // A time in the future counts as age zero, so it cannot raise the score above the plain
      // rank.
      double age = std::max(0.0, static_cast<double>(now - row.time) / kDayMs);
      // The sign is flipped so that higher is better: a bm25 of -8 scores 8 when new and 4 at 730
      // days.
      double score = -row.bm25 * (1.0 / (1.0 + age / kHalfLifeDays));
      std::int64_t tid = row.thread;
      auto it = byThread.find(tid);
      if (it != byThread.end()) {
        Cand& cand = cands[it->second];
        // Each row counts as a match, even one too weak to replace the conversation's best. Rows
        // arrive by bm25 alone, so a later but more recent one can still win.
        ++cand.matches;
        if (score <= cand.score) continue;
      }
      Cand cand;
      cand.thread = tid;
      cand.seq = row.seq;
      cand.role = std::move(row.role);
      cand.time = row.time;
      cand.hash = std::move(row.hash);
      cand.chunk = row.chunk;
      cand.off = row.off;
      cand.size = row.size;
      cand.score = score;
      if (it != byThread.end()) {
        // Carries the running count, this row included, over to the candidate that replaces the
        // old one.
        cand.matches = cands[it->second].matches;
        cands[it->second] = std::move(cand);
      } else {
        cand.matches = 1;
        byThread.emplace(tid, cands.size());
        cands.push_back(std::move(cand));
      }
    }
  }
  try {
    auto st = c->prepare(titleSQL);
    st.bind(1, expr);
    bindConds(st);
    while (st.step()) {
      std::int64_t tid = st.i64(0);
      // Title matches weigh six times their rank and do not fade with age: a bm25 of -2 adds 12.
      double add = -6 * st.f64(1);
      auto it = byThread.find(tid);
      if (it == byThread.end()) {
        Cand cand;
        cand.thread = tid;
        cand.score = add;
        cand.title = true;
        byThread.emplace(tid, cands.size());
        cands.push_back(std::move(cand));
        continue;
      }
      cands[it->second].score += add;
      cands[it->second].title = true;
    }
  } catch (const std::exception& e) {
    throw Error::wrap("title search", e);
  }
  for (auto& cand : cands) {
    // Ten matches multiply the score, title bonus included, by about 1.35. The test also keeps
    // title-only candidates, with 0 matches, away from log(0).
    if (cand.matches > 1) cand.score *= 1 + 0.15 * std::log(static_cast<double>(cand.matches));
  }
  // Equal scores keep their order, which puts candidates found by message before those found only
  // by title.
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.score > b.score; });
  if (static_cast<int>(cands.size()) > limit) cands.resize(static_cast<std::size_t>(limit));

  std::vector<Hit> hits;
  for (const auto& cand : cands) {
    Hit h;
    try {
      h.thread = threadOn(*c, cand.thread);
    } catch (const std::exception&) {
      // The list was already cut to the limit, so a conversation that cannot be loaded leaves one
      // hit fewer; no other takes its place.
      continue;
    }
    std::string passage;
    if (cand.chunk == -2) {
      passage = h.thread.Title;
      h.Time = h.thread.Updated;
    } else {
      try {
        passage = text(*c, cand.thread, cand.chunk, cand.off, cand.size, cand.hash);
      } catch (const std::exception&) {
        // A passage that cannot be read still gives a hit, with an empty snippet.
        passage.clear();
      }
      h.Time = cand.time;
    }
    // Runs on the whole passage before it is cut and marked; a window edge or a « inside a piece
    // of text could keep the function from recognising it.
    if (o.redact) passage = o.redact(passage);
    h.Seq = cand.seq;
    h.Role = cand.role;
    h.Score = round2(cand.score);
    h.Matches = cand.matches;
    h.Snippet = snippet(passage, lists, 220);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace kelvo::chats
