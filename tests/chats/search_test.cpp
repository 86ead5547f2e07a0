/*
 * Checks how a search turns its query into index terms, ranks and filters the matches, and cuts a
 * marked passage for each hit. The first tests call the query and snippet functions directly on
 * strings. The others store small conversations through the SearchTest fixture and then search
 * them, with find for a plain query and store->Search where filters, variants or a redactor are
 * set. Message times are offsets from kNow, so that ages, and with them the scores, do not depend
 * on when the tests run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "chats/archive_fixture.h"
#include "chats/words.h"

namespace kelvo::chats::testing {
namespace {

// A day in milliseconds, 24 * 60 * 60 * 1000, the unit of kNow and the message times.
constexpr std::int64_t kDay = 86'400'000;

class SearchTest : public ArchiveTest {
 protected:
  // Unrelated conversations, so that the words searched for are rare enough
  // to weigh something in bm25.
  void fillers(int n = 30) {
    for (int i = 0; i < n; ++i) {
      // The source ID differs for each filler, because a put with a known source and ID replaces
      // the stored thread instead of adding one.
      put(thread("codex", "filler" + std::to_string(i),
                 {msg(1, "user", "text", "unrelated chatter number " + std::to_string(i), kNow)}),
          "/p/filler");
    }
  }
  Hit hitOf(const std::vector<Hit>& hits, const std::string& sourceID) {
    for (const auto& h : hits) {
      if (h.thread.SourceID == sourceID) return h;
    }
    // ADD_FAILURE does not stop the test. The caller goes on with an empty Hit, and its own checks
    // then fail as well.
    ADD_FAILURE() << "no hit for " << sourceID;
    return {};
  }
  // Keeps the rank order and marks a partial hit with a trailing "~", so one comparison covers
  // order and completeness.
  std::vector<std::string> ids(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.thread.SourceID + (h.Partial ? "~" : ""));
    return out;
  }
};

TEST(QueryTerms, StopWordsCountOnlyAlone) {
  // A query made only of stop words keeps them, in stemmed form. As soon as another word is
  // present they are dropped, as "the" is on the next line.
  EXPECT_EQ(QueryTerms("the and"), (std::vector<std::string>{Stem("the"), Stem("and")}));
  EXPECT_EQ(QueryTerms("the deploy script"), (std::vector<std::string>{"deploy", "script"}));
  // Terms are lowercased and stemmed before duplicates are removed, so three spellings leave one
  // term.
  EXPECT_EQ(QueryTerms("Files files FILES"), (std::vector<std::string>{"file"}));
  EXPECT_TRUE(QueryTerms("!!! ...").empty());
}

TEST(FtsExpr, GroupsPerTextJoinedWithOr) {
  // Each text, the query first and then its variants, gives one group. The empty string and "..."
  // hold no words, so they add neither a group to the expression nor a list to the terms, and no
  // empty parentheses reach FTS5.
  auto [expr, lists] = ftsExprMode(" AND ", "running tests", {"", "файлов", "..."});
  EXPECT_EQ(expr, R"(("run"* AND "test"*) OR ("файл"*))");
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"run", "test"}, {"файл"}}));
  EXPECT_EQ(ftsExprMode(" OR ", "x y", {}).first, R"(("x"* OR "y"*))");
  EXPECT_EQ(ftsExprMode(" AND ", "", {"?"}).first, "");
}

TEST(Snippet, MarksWordsWhoseStemStartsWithATerm) {
  // The stems of "runs" and "running" start with "run", while "ran" does not and stays unmarked.
  // The comma stays outside the mark, and the two newlines become one space.
  EXPECT_EQ(snippet("he runs and running,\n\n but ran", {{"run"}}), "he «runs» and «running», but ran");
  // Without any match the text still comes back, squeezed and trimmed but with no marks.
  EXPECT_EQ(snippet("  nothing   here  ", {{"zzz"}}), "nothing here");
  // White space beyond ASCII too: no-break, em and ideographic spaces.
  EXPECT_EQ(snippet("alpha\u00a0\u00a0\u2003beta\u3000\u3000runs\u2028", {{"run"}}), "alpha beta «runs»");
}

TEST(Snippet, WindowAroundTheFirstMark) {
  std::string text;
  while (text.size() < 300) text += "lorem ";
  text.resize(300);
  // Fifty copies of "lorem " make exactly 300 bytes, so the word occupies bytes 300 to 306.
  text += "deploy";
  while (text.size() < 2000) text += " ipsum";
  text.resize(2000);
  // The expected window covers bytes 227 to 667, 440 in all: 73 before the word, its 6, and 361
  // after it. The marks and the ellipses come on top of that.
  std::string want = "…" + text.substr(227, 73) + "«deploy»" + text.substr(306, 667 - 306) + "…";
  // Runs of white space become one space and the ends are trimmed.
  std::string squeezed;
  for (char ch : want) {
    if (ch == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += ch;
  }
  EXPECT_EQ(snippet(text, {{"deploy"}}), squeezed);
  // Never cut inside a character.
  std::string ru;
  while (ru.size() < 400) ru += "слово ";
  // Each repeat is 11 bytes, five two-byte letters and a space, so a window placed by byte counts
  // alone could begin in the middle of a letter.
  ru += "деплой";
  auto s = snippet(ru + " конец", {{Stem("деплой")}});
  EXPECT_TRUE(s.starts_with("…")) << s;
  EXPECT_NE(s.find("«деплой»"), std::string::npos);
  for (std::size_t i = 0; i < s.size();) {  // valid UTF-8 throughout
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Steps from lead byte to lead byte. A character cut in two would leave a byte from 0x80 to
    // 0xBF here, below the 0xC2 that starts the shortest valid multi-byte sequence; "«" itself
    // starts with 0xC2.
    ASSERT_GE(c, c < 0x80 ? 0 : 0xC2) << i;
    i += n;
  }
}

TEST_F(SearchTest, StemsFindInflectedForms) {
  put(thread("claude", "ru", {msg(1, "user", "text", "список файл в каталоге", kNow)}));
  put(thread("claude", "en", {msg(1, "assistant", "text", "the job runs nightly", kNow)}));
  put(thread("claude", "yo", {msg(1, "user", "text", "новогодняя елка", kNow)}));
  struct Case {
    const char* q;
    const char* id;
  };
  // Besides inflection, the last two cases need ё and е to count as one letter: the stored word is
  // "елка" and the queries are "ёлка" and "ЁЛКИ".
  for (auto [q, id] : {Case{"файлов", "ru"}, Case{"running", "en"}, Case{"ёлка", "yo"}, Case{"ЁЛКИ", "yo"}}) {
    EXPECT_EQ(ids(find(q)), std::vector<std::string>{id}) << q;
  }
}

TEST_F(SearchTest, StopWordOnlyQueriesStillSearch) {
  fillers(3);
  put(thread("claude", "t", {msg(1, "user", "text", "to be or not to be", kNow)}));
  EXPECT_EQ(ids(find("not to")), std::vector<std::string>{"t"});
  // Punctuation and blanks leave no term at all, which is an error rather than an empty result.
  EXPECT_THROW(find("..."), base::Error);
  EXPECT_EQ(testutil::errorOf([&] { find("  "); }), "empty query");
}

TEST_F(SearchTest, PartialHitsComeAfterCompleteOnes) {
  fillers();
  // Both words occur in this conversation but in different messages. A complete hit needs them in
  // one message, so this one counts as partial.
  put(thread("claude", "apart", {msg(1, "user", "text", "alpha first", kNow), msg(2, "user", "text", "omega later", kNow)}));
  // Five days older than the others, so that its first place comes from being complete and not
  // from recency.
  put(thread("claude", "together", {msg(1, "user", "text", "alpha and omega", kNow - 5 * kDay)}));
  put(thread("claude", "one", {msg(1, "user", "text", "omega alone", kNow)}));
  auto got = ids(find("alpha omega"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "together");
  // Compared as a set, because the order between the two partial hits is left open.
  EXPECT_EQ(std::set<std::string>(got.begin() + 1, got.end()), (std::set<std::string>{"apart~", "one~"}));
  // Enough complete hits: no second pass.
  EXPECT_EQ(ids(find("alpha omega", 1)), std::vector<std::string>{"together"});
  // A single term never gives partial hits.
  for (const auto& h : find("omega")) EXPECT_FALSE(h.Partial);
}

TEST_F(SearchTest, RecencyHalvesTheScoreAfter730Days) {
  fillers();
  put(thread("claude", "new", {msg(1, "user", "text", "zebra crossing", kNow)}));
  put(thread("claude", "old", {msg(1, "user", "text", "zebra crossing", kNow - 730 * kDay)}));
  put(thread("claude", "future", {msg(1, "user", "text", "zebra crossing", kNow + 10 * kDay)}));
  auto hits = find("zebra");
  auto fresh = hitOf(hits, "new").Score;
  // Keeps the tolerance below meaningful. Scores are rounded to hundredths, so half of a rounded
  // score can differ from the rounded half by up to 0.0075, just under the 0.01 allowed.
  ASSERT_GT(fresh, 1.0);
  EXPECT_NEAR(hitOf(hits, "old").Score, fresh / 2, 0.01);
  EXPECT_NEAR(hitOf(hits, "future").Score, fresh, 0.01) << "an age below zero counts as zero";
}

TEST_F(SearchTest, WeightsMatchCountAndRounding) {
  fillers();
  put(thread("claude", "tool", {msg(1, "tool", "tool_output", "walrus", kNow)}));
  put(thread("claude", "user", {msg(1, "user", "text", "walrus", kNow)}));
  auto got = ids(find("walrus"));
  // Word and time are the same in both, so the order shows that a user's text weighs more than a
  // tool's output.
  EXPECT_EQ(got, (std::vector<std::string>{"user", "tool"}));

  std::vector<Message> five;
  for (int i = 1; i <= 5; ++i) five.push_back(msg(i, "user", "text", "platypus", kNow));
  put(thread("claude", "five", five));
  put(thread("claude", "single", {msg(1, "user", "text", "platypus", kNow)}));
  auto hits = find("platypus");
  auto many = hitOf(hits, "five");
  auto single = hitOf(hits, "single");
  EXPECT_EQ(many.Matches, 5);
  EXPECT_EQ(single.Matches, 1);
  // Further matches raise the score by the logarithm of their number: for five, 1 + 0.15 * ln 5 is
  // about 1.24, so a score of 10 would become about 12.4.
  EXPECT_NEAR(many.Score, single.Score * (1 + 0.15 * std::log(5.0)), 0.02);
  for (const auto& h : hits) EXPECT_EQ(h.Score, std::round(h.Score * 100) / 100);
}

TEST_F(SearchTest, TitleOnlyHitsAndTitleBoost) {
  fillers();
  auto t = thread("claude", "titled", {msg(1, "user", "text", "plain words", kNow - 3 * kDay)}, "Kubernetes migration");
  // Differs from the message's time, three days back, so that the Time check below shows which of
  // the two a title hit carries.
  t.Updated = kNow - kDay;
  put(t);
  put(thread("claude", "body", {msg(1, "user", "text", "kubernetes in the body", kNow)}, "something else"));
  auto hits = find("kubernetes");
  auto title = hitOf(hits, "titled");
  // Seq 0 stands for a match in the title alone. Messages count from 1, so it cannot be taken for
  // one, and there is no role and no message match to report.
  EXPECT_EQ(title.Seq, 0);
  EXPECT_EQ(title.Role, "");
  EXPECT_EQ(title.Time, kNow - kDay);
  EXPECT_EQ(title.Snippet, "«Kubernetes» migration");
  EXPECT_EQ(title.Matches, 0);
  auto body = hitOf(hits, "body");
  EXPECT_EQ(body.Seq, 1);
  EXPECT_EQ(body.Role, "user");
  EXPECT_EQ(body.Snippet, "«kubernetes» in the body");
}

TEST_F(SearchTest, LimitOutsideRangeMeansTen) {
  for (int i = 0; i < 14; ++i) put(thread("claude", "t" + std::to_string(i), {msg(1, "user", "text", "common", kNow)}));
  // With 14 matching conversations the fallback to ten is visible. 50 is still accepted as given,
  // 51 is not.
  for (int limit : {0, -3, 51, 500}) EXPECT_EQ(find("common", limit).size(), 10u) << limit;
  EXPECT_EQ(find("common", 3).size(), 3u);
  EXPECT_EQ(find("common", 50).size(), 14u);
}

TEST_F(SearchTest, FiltersAndVariants) {
  auto a = thread("claude", "a", {msg(1, "user", "text", "needle car", kNow - 10 * kDay)});
  auto b = thread("codex", "b", {msg(1, "user", "text", "needle automobile", kNow - 2 * kDay)});
  auto sub = thread("codex", "sub", {msg(1, "user", "text", "needle car", kNow)});
  sub.Subagent = true;
  put(a, "/w/Alpha-Project");
  put(b, "/w/beta");
  put(sub, "/w/beta");
  put(thread("claude", "under", {msg(1, "user", "text", "haystack", kNow)}), "/w/my_app");
  // Differs from "my_app" just where the underscore is, so a filter that treated "_" as a wildcard
  // would bring in this one too.
  put(thread("claude", "x", {msg(1, "user", "text", "haystack", kNow)}), "/w/myXapp");
  struct Case {
    const char* name;
    SearchOptions o;
    std::set<std::string> want;
  };
  // Sets the query and leaves the other options at their defaults, so each case below differs from
  // the plain one by a single condition.
  auto opts = [](std::string q) {
    SearchOptions o;
    o.query = std::move(q);
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", opts("needle"), {"a", "b"}});
  {
    auto o = opts("needle");
    o.subagents = true;
    cases.push_back({"subagents", o, {"a", "b", "sub"}});
  }
  {
    auto o = opts("needle");
    o.source = "codex";
    cases.push_back({"source", o, {"b"}});
  }
  {
    auto o = opts("needle");
    o.project = "ALPHA";
    cases.push_back({"project any case", o, {"a"}});
  }
  // The filter is plain text: "_" and "%" in it are no wildcards.
  for (const auto& [filter, want] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"my_app", {"under"}}, {"_", {"under"}}, {"%", {}}, {"my%app", {}}, {"app", {"under", "x"}}}) {
    auto o = opts("haystack");
    o.project = filter;
    cases.push_back({"project text", o, want});
  }
  {
    auto o = opts("needle");
    // The bound of five days lies between the two conversations, ten and two days old, so since
    // keeps b and the until case keeps a.
    o.since = kNow - 5 * kDay;
    cases.push_back({"since", o, {"b"}});
  }
  {
    auto o = opts("needle");
    o.until = kNow - 5 * kDay;
    cases.push_back({"until", o, {"a"}});
  }
  {
    auto o = opts("car");
    // "car" alone matches only a; the variant adds b. The sub-agent's thread also says "car" but
    // stays out by default.
    o.variants = {"automobile"};
    cases.push_back({"variants", o, {"a", "b"}});
  }
  for (const auto& c : cases) {
    auto hits = store->Search(ctx, c.o);
    std::set<std::string> got;
    for (const auto& h : hits) got.insert(h.thread.SourceID);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::chats::testing

namespace kelvo::chats::testing {
namespace {

// More strong matches than the ranking window, all in a conversation the
// conditions leave out: the weaker match that meets them is still found.
TEST_F(SearchTest, ConditionsApplyBeyondTheBestMatches) {
  std::vector<Message> many;
  // The repeated word makes each of these rows a stronger match than the single mention in the
  // long tool output of "main".
  for (int i = 1; i <= 2100; ++i) many.push_back(msg(i, "user", "text", "needle needle " + std::to_string(i), kNow));
  auto sub = thread("claude", "sub", many);
  sub.Subagent = true;
  put(sub);
  put(thread("claude", "main", {msg(1, "tool", "tool_output", "a long tool output that mentions a needle once", kNow)}));
  EXPECT_EQ(ids(find("needle")), std::vector<std::string>{"main"});
  SearchOptions o;
  o.query = "needle";
  o.subagents = true;
  // With the sub-agent allowed, its rows fill all 400 ranked places.
  auto hits = store->Search(ctx, o);
  // The 400 rows fold into one hit for their conversation, and "main" gets no place. Matches
  // counts rows, not words: each row holds "needle" twice, yet the count is 400.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].thread.SourceID, "sub");
  EXPECT_EQ(hits[0].Matches, 400);
}

}  // namespace
}  // namespace kelvo::chats::testing

namespace kelvo::chats::testing {
namespace {

// A secret stored before the redactor knew it: the passage is redacted
// before its words are marked, so a mark never splits the value.
TEST_F(SearchTest, PassagesAreRedactedBeforeMarking) {
  put(thread("claude", "t", {msg(1, "user", "text", "the key sk-abc123def leaked", kNow)}));
  SearchOptions o;
  // The query is the value without its "sk-" prefix. Marking first would give "sk-«abc123def»",
  // which the redactor's search for the whole value would miss.
  o.query = "abc123def";
  o.redact = [](std::string_view s) {
    std::string out(s);
    if (auto at = out.find("sk-abc123def"); at != std::string::npos) out.replace(at, 12, "[SECRET_1]");
    return out;
  };
  auto hits = store->Search(ctx, o);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Snippet, "the key [SECRET_1] leaked");
}

}  // namespace
}  // namespace kelvo::chats::testing
