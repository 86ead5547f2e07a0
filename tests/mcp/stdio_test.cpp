// The client over stdio against the reference servers from npm, and the
// child-process handling around it.
#include "mcp/stdio_transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "mcp/client.h"
#include "testutil/peers.h"
#include "testutil/testutil.h"

namespace kelvo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::nodeEnv;
using testing::nodePath;
using testing::peerScript;

class StdioPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    everything_ = peerScript("server-everything");
    filesystem_ = peerScript("server-filesystem");
    ASSERT_FALSE(nodePath().empty() || everything_.empty() || filesystem_.empty()) << testing::missingPeersText();
  }

  ChildOptions everything(std::vector<std::string> env) {
    return {nodePath(), {everything_, "stdio"}, std::move(env), "", dir_.file("everything.log")};
  }

  static base::Context deadline() { return base::Context::background().withTimeout(30s); }

  testutil::TempDir dir_;
  std::string everything_, filesystem_;
};

TEST_F(StdioPeers, EverythingServerHandshakeListAndEcho) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> notes;
  ClientOptions opts;
  opts.onNotification = [&](const std::string& method, const Json&) {
    std::lock_guard lock(mu);
    notes.push_back(method);
    cv.notify_all();
  };
  auto client = connect(std::make_unique<StdioTransport>(everything(nodeEnv())), deadline(), opts);
  ServerHello hello = client->hello();
  EXPECT_EQ(hello.protocolVersion, "2025-06-18");
  EXPECT_FALSE(hello.serverInfo.name.empty());

  auto tools = client->listTools(deadline());
  std::set<std::string> names;
  for (const auto& t : tools) EXPECT_TRUE(names.insert(t.name).second) << "listed twice: " << t.name;
  EXPECT_TRUE(names.count("echo"));
  EXPECT_TRUE(names.count("get-env"));
  EXPECT_TRUE(names.count("get-sum"));

  Json echo = client->callTool("echo", {{"message", "héllo \"there\"\nline"}}, deadline());
  EXPECT_EQ(echo["content"][0]["text"], "Echo: héllo \"there\"\nline");
  EXPECT_FALSE(isErrorResult(echo));
  Json sum = client->callTool("get-sum", {{"a", 2}, {"b", 40}}, deadline());
  EXPECT_NE(sum["content"][0]["text"].get<std::string>().find("42"), std::string::npos) << sum;
  client->ping(deadline());

  // The server announces its tool list as changed around the handshake.
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] {
    return std::find(notes.begin(), notes.end(), "notifications/tools/list_changed") != notes.end();
  }));
}

TEST_F(StdioPeers, ChildGetsExactlyTheGivenEnvironment) {
  std::vector<std::string> env = {"PATH=/nowhere", "HOME=" + dir_.path(), "KELVO_PROBE=a=b c", "LANG=C.UTF-8"};
  auto client = connect(std::make_unique<StdioTransport>(everything(env)), deadline());
  Json r = client->callTool("get-env", Json::object(), deadline());
  Json seen = base::parseJSON(r["content"][0]["text"].get<std::string>());
  Json want = {{"PATH", "/nowhere"}, {"HOME", dir_.path()}, {"KELVO_PROBE", "a=b c"}, {"LANG", "C.UTF-8"}};
  EXPECT_EQ(seen, want);
  client->close();
  // Its error output went to the log file we named, created private.
  EXPECT_FALSE(base::readFile(dir_.file("everything.log")).empty());
  EXPECT_EQ(testutil::fileMode(dir_.file("everything.log")), 0600);
}

TEST_F(StdioPeers, FilesystemServerReadsAFile) {
  std::string root = dir_.path() + "/root";
  base::makeDirs(root);
  testutil::writeFile(root + "/note.txt", "first line\nsecond line\n");
  testutil::writeFile(dir_.file("secret.txt"), "TOPSECRET-CONTENT");
  ChildOptions options{nodePath(), {filesystem_, root}, nodeEnv(), "", dir_.file("fs.log")};
  auto client = connect(std::make_unique<StdioTransport>(options), deadline());

  Json r = client->callTool("read_file", {{"path", root + "/note.txt"}}, deadline());
  EXPECT_FALSE(isErrorResult(r)) << r;
  EXPECT_EQ(r["content"][0]["text"], "first line\nsecond line\n");

  // A refusal by the server is a result flagged as an error, not a failure.
  Json denied = client->callTool("read_file", {{"path", dir_.file("secret.txt")}}, deadline());
  EXPECT_TRUE(isErrorResult(denied)) << denied;
  EXPECT_EQ(denied.dump().find("TOPSECRET"), std::string::npos);
}

TEST_F(StdioPeers, ConcurrentCallsOverOnePipe) {
  auto client = connect(std::make_unique<StdioTransport>(everything(nodeEnv())), deadline());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string msg = std::to_string(t) + ":" + std::to_string(i);
        Json r = client->callTool("echo", {{"message", msg}}, deadline());
        if (r["content"][0]["text"] != "Echo: " + msg) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The state letter of a process from /proc, 0 when it is gone.
char procState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
  return text[paren + 2];
}

TEST_F(StdioPeers, CloseKillsTheWholeProcessGroup) {
  // A helper the server left running, and a banner on stdout that is not
  // JSON-RPC: the helper must die with the server, the banner is skipped.
  std::string pidFile = dir_.file("helper.pid");
  std::string script = "sleep 300 & echo $! > '" + pidFile + "'; echo 'server starting'; exec '" + nodePath() +
                       "' '" + everything_ + "' stdio";
  auto transport = std::make_unique<StdioTransport>(ChildOptions{"/bin/sh", {"-c", script}, nodeEnv(), "", ""});
  auto client = connect(std::move(transport), deadline());
  client->ping(deadline());
  pid_t helper = std::stoi(base::readFile(pidFile));
  ASSERT_NE(procState(helper), 0);

  client->close();
  EXPECT_TRUE(client->closed());
  char state = 'S';
  testutil::waitFor([&] {
    state = procState(helper);
    return state == 0 || state == 'Z';
  });
  EXPECT_TRUE(state == 0 || state == 'Z') << "helper still running, state " << state;
  EXPECT_THROW(client->ping(deadline()), ClosedError);
}

TEST_F(StdioPeers, FailuresSayWhatHappened) {
  struct Case {
    const char* name;
    ChildOptions options;
    const char* want;
  };
  const Case cases[] = {
      {"missing program", {"/nonexistent/server", {}, nodeEnv(), "", ""},
       "fork/exec /nonexistent/server: no such file or directory"},
      {"not on PATH", {"kelvo-no-such-server", {}, nodeEnv(), "", ""},
       "exec: \"kelvo-no-such-server\": executable file not found in $PATH"},
      // The server reads the request, then gives up.
      {"exits early", {"/bin/sh", {"-c", "read line; echo broken config >&2; exit 3"}, nodeEnv(), "", dir_.file("early.log")},
       "calling \"initialize\": server exited: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = testutil::errorOf([&] { connect(std::make_unique<StdioTransport>(c.options), deadline()); });
    EXPECT_EQ(err, c.want);
  }
  EXPECT_EQ(base::readFile(dir_.file("early.log")), "broken config\n");
}

// A server whose answers are nested too deep to hold in memory: the call
// fails at once, saying why, instead of waiting for its deadline or taking
// the process down.
TEST_F(StdioPeers, AnswersNestedTooDeepFailTheirCall) {
  for (const char* mode : {"list", "result"}) {
    SCOPED_TRACE(mode);
    auto client = connect(std::make_unique<StdioTransport>(ChildOptions{
                              nodePath(), {testing::fixture("deep_server.mjs"), mode}, nodeEnv(), "", ""}),
                          deadline());
    std::string err = testutil::errorOf([&] {
      if (std::string(mode) == "list") {
        client->listTools(base::Context::background());
      } else {
        client->callToolRaw("dig", "{}", base::Context::background());
      }
    });
    const std::string method = std::string(mode) == "list" ? "tools/list" : "tools/call";
    EXPECT_EQ(err, "calling \"" + method + "\": invalid message: JSON nested deeper than 256 levels");
    client->ping(deadline());  // the connection is still good
  }
}

// A caller reads its answer itself once the connection is busy with calls,
// and the reader thread takes over when they stop: the answer, what comes
// before and after it, a call's end by deadline or cancellation, and the
// server's exit all reach the client whoever reads.
TEST_F(StdioPeers, AnswersReachTheirCallersWhoeverReadsThem) {
  std::mutex mu;
  std::vector<std::string> notes;
  auto notified = [&](const std::string& method) {
    std::lock_guard lock(mu);
    return std::count(notes.begin(), notes.end(), method);
  };
  ClientOptions opts;
  opts.onNotification = [&](const std::string& method, const Json&) {
    std::lock_guard lock(mu);
    notes.push_back(method);
  };
  auto client = connect(std::make_unique<StdioTransport>(ChildOptions{
                            nodePath(), {testing::fixture("scripted_server.mjs")}, nodeEnv(), "", ""}),
                        deadline(), opts);
  auto echo = [&](const std::string& text) {
    Json r = client->callTool("echo", {{"text", text}}, deadline());
    EXPECT_EQ(r["content"][0]["text"], text);
  };
  echo("one");
  echo("two");

  // What the server sends ahead of the answer is handed on first, and an
  // answer written in pieces is put together.
  Json r = client->callTool("chatty", nullptr, deadline());
  EXPECT_EQ(r["content"][0]["text"], "done");
  EXPECT_EQ(notified("notifications/message"), 1);

  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    base::ErrorKind kind;
  };
  for (const Case& c : {Case{"deadline", false, base::ErrorKind::Timeout}, Case{"cancel", true, base::ErrorKind::Cancelled}}) {
    SCOPED_TRACE(c.name);
    {
      testutil::EndingContext ending(c.cancel, 100ms);
      try {
        client->callTool("silent", nullptr, ending.ctx());
        ADD_FAILURE() << "returned";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
      }
    }
    echo(c.name);  // the next caller reads as before
  }

  // A notification after the answer, with no call left to read it, comes
  // through the reader thread.
  r = client->callTool("after", nullptr, deadline());
  EXPECT_EQ(r["content"][0]["text"], "done");
  testutil::waitFor([&] { return notified("notifications/tools/list_changed") == 1; });
  EXPECT_EQ(notified("notifications/tools/list_changed"), 1);
  echo("three");

  // Arguments as an agent wrote them, over several lines, still go as one
  // message: their lines must not reach the server as messages of their own.
  r = base::parseJSON(client->callToolRaw("echo", "{\n  \"text\":\r\n  \"multi\"\n}", deadline()));
  EXPECT_EQ(r["content"][0]["text"], "multi");

  // A second answer to one call is dropped, and calls at once still each get
  // theirs.
  r = client->callTool("twice", nullptr, deadline());
  EXPECT_EQ(r["content"][0]["text"], "once");
  std::thread other([&] { echo("four"); });
  echo("five");
  other.join();

  std::string err = testutil::errorOf([&] { client->callTool("exit", nullptr, deadline()); });
  EXPECT_EQ(err, "calling \"tools/call\": server exited: exit status 3");
  EXPECT_TRUE(client->closed());
}

// A call given up while the server was not reading, with part of its
// message in the pipe, ends the connection: the next message would be read
// as that message's rest and never be answered.
TEST_F(StdioPeers, AMessageCutShortEndsTheConnection) {
  std::atomic<bool> holding{false};
  ClientOptions opts;
  opts.onNotification = [&](const std::string&, const Json& params) {
    if (params.value("data", "") == "holding") holding = true;
  };
  auto client = connect(std::make_unique<StdioTransport>(ChildOptions{
                            nodePath(), {testing::fixture("scripted_server.mjs")}, nodeEnv(), "", ""}),
                        deadline(), opts);
  const std::string release = dir_.file("release");
  std::thread hold([&] { testutil::errorOf([&] { client->callTool("hold", {{"release", release}}, deadline()); }); });
  ASSERT_TRUE(testutil::waitFor([&] { return holding.load(); }));
  // Far more than a pipe holds, given up while the server reads nothing.
  const std::string big = "{\"text\":\"" + std::string(1 << 20, 'x') + "\"}";
  const auto giveUp = base::Context::background().withTimeout(200ms);
  EXPECT_NE(testutil::errorOf([&] { client->callToolRaw("echo", big, giveUp); }), "");
  testutil::writeFile(release, "");
  hold.join();
  const std::string err = testutil::errorOf([&] { client->callTool("echo", {{"text", "next"}}, deadline()); });
  EXPECT_NE(err, "") << "answered after a cut message";
  EXPECT_EQ(err.find("deadline"), std::string::npos) << err;
}

TEST_F(StdioPeers, ASilentServerTimesOut) {
  auto transport =
      std::make_unique<StdioTransport>(ChildOptions{"/bin/sh", {"-c", "exec sleep 300"}, nodeEnv(), "", ""});
  Client client(std::move(transport));
  try {
    client.initialize(base::Context::background().withTimeout(300ms));
    FAIL() << "initialized";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Timeout);
    EXPECT_EQ(e.message(), "calling \"initialize\": context deadline exceeded");
  }
}

}  // namespace
}  // namespace kelvo::mcp
