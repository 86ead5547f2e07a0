// The texts of kelvo chats for the daemon's archive replies.
#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/cli.h"
#include "testutil/testutil.h"

namespace kelvo::cli {
namespace {

using base::Json;
using base::parseJSON;

TEST(ChatsText, SyncAndStatusLines) {
  struct Case {
    const char* reply;
    std::string want;
  };
  // Map entries are printed in key order, not in the order of the reply, so qwen before claude
  // comes out as claude:3 qwen:1. The errors line appears only for the reply that carries errors.
  for (const auto& c : std::vector<Case>{
           {R"({"scanned":{"qwen":1,"claude":3},"imported":{},"unchanged":4,"ms":12,"running":false})",
            "scanned map[claude:3 qwen:1], imported map[], unchanged 4, 12 ms\n"},
           {R"({"scanned":{"codex":2},"imported":{"codex":1,"regrouped":2},"unchanged":1,"ms":7.5,"errors":["codex x: bad","regroup: y"]})",
            "scanned map[codex:2], imported map[codex:1 regrouped:2], unchanged 1, 7.5 ms\n"
            "errors: [codex x: bad regroup: y]\n"},
       }) {
    EXPECT_EQ(chatsSyncText(parseJSON(c.reply)), c.want) << c.reply;
  }
  // A megabyte here is 1,000,000 bytes: 2450000 is 2.45, shown as 2.5.
  EXPECT_EQ(chatsStatusText(parseJSON(R"({"threads":10,"projects":2,"by_source":{"codex":3,"claude":7},"stored_bytes":2450000})")),
            "threads 10, projects 2, by agent map[claude:7 codex:3], stored 2.5 MB\n");
  EXPECT_EQ(chatsStatusText(parseJSON(R"({"enabled":false})")), "chat archive is off\n");
}

TEST(ChatsText, SearchHitsAndSummary) {
  // The hits' dates depend on the time zone, and tzset makes the C library take up the new TZ.
  // 1767225600000 is midnight UTC on 2026-01-01, so a zone west of it would show the day before.
  testutil::ScopedEnv tz("TZ", "UTC");
  tzset();
  Json reply = parseJSON(R"({"hits":[
    {"thread":{"id":7,"source":"claude","title":"Deploy","project":"app"},"seq":3,"ts_ms":1767225600000,"snippet":"the «deploy» script"},
    {"thread":{"id":9,"source":"codex","title":"Other","project":"lib"},"seq":1,"ts_ms":1767312000000,"snippet":"x","partial":true}],
    "ms":3.25})");
  // 3.25 lies exactly halfway and is rounded to the even digit, giving 3.2.
  EXPECT_EQ(chatsSearchText(reply),
            "#7  claude · app · Deploy · 2026-01-01\n    the «deploy» script\n\n"
            "#9  codex · lib · Other · 2026-01-02  (partial)\n    x\n\n"
            "2 results in 3.2 ms. Read one: kelvo chats show ID\n");
}

TEST(ChatsText, ShowCutsLongMessagesAndResumes) {
  std::string longText(1499, 'a');
  longText += "жж";  // the cut at 1500 bytes falls inside a character
  Json reply = {{"thread", {{"title", "T"}, {"source", "claude"}, {"project", "p"}}},
                {"resume", "claude --resume abc"},
                {"messages", Json::array({Json{{"seq", 1}, {"role", "user"}, {"text", "hi"}},
                                          Json{{"seq", 2}, {"role", "assistant"}, {"text", longText}}})}};
  // The text is 1503 bytes long. Cutting at 1500 would keep one byte of the first ж, so that
  // letter is dropped whole and 1499 bytes remain before the ellipsis.
  EXPECT_EQ(chatsShowText(reply), "# T (claude, p)\n\n[1] user: hi\n\n[2] assistant: " + std::string(1499, 'a') +
                                      "…\n\nContinue: claude --resume abc\n");
  // An empty resume command leaves out the whole Continue line.
  reply["resume"] = "";
  EXPECT_EQ(chatsShowText(reply).find("Continue:"), std::string::npos);
}

TEST(ChatsText, ProjectsAligned) {
  // Names are padded by characters, not bytes: both have 9 characters, though the second takes 17
  // bytes, and the counts still start in the same column.
  EXPECT_EQ(chatsProjectsText(parseJSON(R"([{"id":3,"name":"demo-repo","threads":12},{"id":14,"name":"Без папки","threads":1}])")),
            "   3  demo-repo                            12 threads\n"
            "  14  Без папки                            1 threads\n");
}

}  // namespace
}  // namespace kelvo::cli
