#include "hub/audit.h"

#include <gtest/gtest.h>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::hub {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the file ends with a whole line";
  return out;
}

TEST(Audit, LinesInKeyOrderWithOptionalMembersLeftOut) {
  testutil::TempDir dir;
  auto audit = Audit::Open(dir.file("audit.jsonl"));
  EXPECT_EQ(testutil::fileMode(dir.file("audit.jsonl")), 0600);
  Event plain;
  plain.Time = base::Time::fromUnix(1740824130, 500'000'000);
  plain.Kind = "system";
  plain.Tool = "start";
  plain.Outcome = "ok";
  audit->Add(plain);
  Event full;
  full.Time = base::Time::fromUnix(1740824131);
  full.Kind = "proxy";
  full.Agent = "claude";
  full.Server = "srv";
  full.Tool = "/v1/messages";
  full.Outcome = "error";
  full.Error = "upstream <down> & out";
  full.Millis = 1.5;
  full.ArgBytes = 2048;
  full.Masked = {{"PHONE", 1}, {"EMAIL", 2}};
  full.Model = "claude-sonnet";
  audit->Add(full);
  auto got = lines(base::readFile(dir.file("audit.jsonl")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"time":"2025-03-01T10:15:30.5Z","kind":"system","tool":"start","outcome":"ok","ms":0})");
  EXPECT_EQ(got[1],
            R"({"time":"2025-03-01T10:15:31Z","kind":"proxy","agent":"claude","server":"srv","tool":"/v1/messages",)"
            R"("outcome":"error","error":"upstream <down> & out","ms":1.5,"arg_bytes":2048,)"
            R"("masked":{"EMAIL":2,"PHONE":1},"model":"claude-sonnet"})");
}

TEST(Audit, KeepsTheNewest500InMemoryAndEverythingInTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("audit.jsonl");
  testutil::writeFile(path, "{\"earlier\":\"run\"}\n");
  auto audit = Audit::Open(path);
  for (int i = 0; i < 501; ++i) {
    Event e;
    e.Kind = "tool";
    e.Tool = "t" + std::to_string(i);
    e.Outcome = "ok";
    audit->Add(e);
  }
  auto all = audit->Recent(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().Tool, "t500");
  EXPECT_EQ(all.back().Tool, "t1");
  EXPECT_FALSE(all.front().Time.isZero()) << "a zero time becomes now";
  EXPECT_EQ(audit->Recent(3).size(), 3u);
  EXPECT_EQ(audit->Recent(1000).size(), 500u);
  auto file = lines(base::readFile(path));
  ASSERT_EQ(file.size(), 502u);
  EXPECT_EQ(file[0], "{\"earlier\":\"run\"}");
  EXPECT_NE(file[1].find("\"tool\":\"t0\""), std::string::npos);

  audit->Close();
  Event late;
  late.Kind = "system";
  late.Outcome = "ok";
  audit->Add(late);  // only in memory now
  EXPECT_EQ(lines(base::readFile(path)).size(), 502u);
  EXPECT_EQ(audit->Recent(1)[0].Kind, "system");
}

TEST(Audit, ConcurrentEventsNeverInterleave) {
  testutil::TempDir dir;
  auto audit = Audit::Open(dir.file("audit.jsonl"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Event e;
        e.Kind = "tool";
        e.Tool = std::string(100 + t, 'x');
        e.Outcome = "ok";
        audit->Add(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines(base::readFile(dir.file("audit.jsonl")));
  EXPECT_EQ(got.size(), 1600u);
  for (const auto& l : got) EXPECT_NO_THROW(base::parseJSON(l)) << l;
}

TEST(Audit, OpenFailsForAnUnwritablePath) {
  testutil::TempDir dir;
  EXPECT_THROW(Audit::Open(dir.file("missing/audit.jsonl")), base::Error);
  addEvent(nullptr, Event{});  // no log: nothing happens
}

}  // namespace
}  // namespace kelvo::hub
