/*
 * Drives a hub from end to end without real upstreams: a fixture stores server configurations,
 * Sync turns them into connections, and calls then go in as an agent would make them. A connector
 * set on the hub replaces real connections with servers in the test process, reached over a
 * transport that still passes every message as text. Results, audit events, connection counts and
 * closed flags are what the tests look at afterwards. Connection attempts can run in parallel, so
 * the fixture locks the maps they write. The last two tests use the hub's own connector against
 * Node peers, one over HTTP and one as a child process.
 */
#include "hub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/json_raw.h"
#include "testutil/mem_keys.h"
#include "testutil/peers.h"
#include "testutil/testutil.h"

namespace kelvo::hub {
namespace {

using namespace std::chrono_literals;
using mcp::Json;
using testutil::errorOf;

// One tools/call through the agent's view of the hub, as the MCP endpoint
// makes it: the result, or {"rpc_error": message} for a protocol error.
Json callOn(Hub& hub, const vault::Agent& a, const std::string& name, Json args = Json::object(),
            const base::Context& ctx = base::Context::background()) {
  auto reply =
      mcp::respond(*hub.ServerFor(a), mcp::Message::request(1, "tools/call", {{"name", name}, {"arguments", args}}), ctx);
  // A request without a reply gives JSON null, which has no "content", so text() throws on it and
  // the test fails.
  if (!reply) return nullptr;
  if (reply->kind == mcp::Message::Kind::Error) return Json{{"rpc_error", reply->error.message}};
  return base::parseJSON(reply->rawResult);
}

// An upstream server living in this process: requests go straight to an
// mcp::Server; drop() makes the connection end as a dead child's would. The
// closed flag outlives the transport, so tests can look at it afterwards.
class LoopTransport : public mcp::Transport {
 public:
  LoopTransport(std::shared_ptr<mcp::Server> server, std::shared_ptr<std::atomic<bool>> closed)
      : server_(std::move(server)), closed_(std::move(closed)) {}

  // Has to run before send() or drop(): both call the stored handlers, and calling an empty
  // std::function throws std::bad_function_call.
  void start(MessageHandler onMessage, CloseHandler onClosed) override {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
  }
  // Messages cross as text, as on a real connection.
  void send(const mcp::Message& m, const base::Context& ctx) override {
    // A send after the end fails with the same error type the close handler gets, so the client
    // sees a dead connection and not a missing answer.
    if (*closed_) throw mcp::ClosedError("server exited");
    // Encoding and parsing again gives the server side a message with its own raw text, which
    // rawMember needs below; at(0) throws if nothing was parsed.
    const mcp::Message received = mcp::parseMessages(mcp::encodeMessage(m)).messages.at(0);
    // The comparison is with the upstream's own tool name, so it matches only once the hub has
    // taken off its server prefix.
    if (received.method == "tools/call" && received.params.value("name", "") == "raw") {
      // Answers with text no encoder of ours would write: the arguments as
      // they arrived, a number beyond a double's precision, keys unsorted.
      mcp::Message reply = mcp::Message::response(received.id, nullptr);
      // The arguments are cut out of the raw text and pasted in unparsed, so any change made on
      // the way shows in the echo. The dereference needs a call that carries an "arguments"
      // member; callOn always sends one.
      reply.rawResult = R"({"z":1,"echo":)" + std::string(*base::rawMember(received.rawParams, "arguments")) +
                        R"(,"big":123456789012345678901234567890,"content":[{"type":"text","text":"raw"}]})";
      onMessage_(mcp::parseMessages(mcp::encodeMessage(reply)).messages.at(0));
      return;
    }
    // A message that calls for no answer yields no reply and nothing is delivered. A reply reaches
    // onMessage_ on the sender's thread before send() returns, so the client must not hold a lock
    // across send() that its message handler takes too.
    if (auto reply = server_->handle(received, ctx)) {
      onMessage_(std::move(mcp::parseMessages(mcp::encodeMessage(*reply)).messages.at(0)));
    }
  }
  void close() override { drop(); }
  void drop() {
    // The exchange lets one caller through, so the close handler runs once even when a test drops
    // the connection and the session closes it again later. The flag is already set when the
    // handler runs, so a send from inside it throws.
    if (closed_->exchange(true)) return;
    onClosed_(mcp::ClosedError("server exited"));
  }

 private:
  std::shared_ptr<mcp::Server> server_;
  // Shared with the fixture's closedFlags, which is how a test can read it after the session has
  // destroyed this transport.
  std::shared_ptr<std::atomic<bool>> closed_;
  MessageHandler onMessage_;
  CloseHandler onClosed_;
};

// Null annotations mean that the tool gives no hints, which leaves its name to decide in
// NeedsApproval. An empty description is left out of the agent's listing altogether.
mcp::Tool tool(const std::string& name, Json annotations = nullptr, const std::string& description = "") {
  mcp::Tool t;
  t.name = name;
  t.description = description;
  t.annotations = std::move(annotations);
  return t;
}

vault::Server stdio(const std::string& name, std::map<std::string, std::string> env = {}) {
  vault::Server s;
  s.Name = name;
  s.Kind = "stdio";
  // This command is the mark fakeConnect looks for; a server with another command goes through the
  // hub's real connect.
  s.Command = "fake";
  s.Env = std::move(env);
  s.Enabled = true;
  return s;
}

// A gate that counts its visitors and can refuse them or run code while they wait. The count goes
// up before a refusal is thrown, so refused calls are counted too. refuse and meanwhile have no
// lock, so a test sets them before it starts the call.
struct FakeGate : Gate {
  std::atomic<int> waits{0};
  std::string refuse;
  std::function<void()> meanwhile;  // runs inside the next wait
  void Check() override {}
  void Wait(const base::Context&) override {
    ++waits;
    // The callback is taken out before it runs, so it fires for one wait only, and a call it
    // caused to reach the gate would not start it again.
    if (auto f = std::exchange(meanwhile, nullptr)) f();
    if (!refuse.empty()) throw base::Error(refuse);
  }
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    store = vault::Store::Open(dir.path(), keys);
    hub.reset();
    audit = Audit::Open(dir.file("audit.jsonl"));
    // The hub gets raw pointers to the audit log and the gate, and works on the fixture's store
    // and approvals, so all of these have to outlive it.
    hub = std::make_unique<Hub>(*store, approvals, audit.get(), &gate, "");
    hub->setConnector([this](const base::Context& ctx, const vault::Server& s) { return fakeConnect(ctx, s); });
  }

  // Every server offers the tools in tools[name]; "echo" answers with its
  // arguments and the name the call arrived under.
  Hub::Connection fakeConnect(const base::Context& ctx, const vault::Server& s) {
    {
      std::lock_guard lock(fakeMu);
      // Counted before the wait on hold, so a non-zero count tells a test that an attempt is under
      // way although it has not finished.
      ++connects[s.Name];
    }
    // Waits outside the lock; otherwise connectCount() would block for as long as a test holds the
    // attempt back.
    if (hold) hold->wait();
    // Other commands take the real way, up to where it fails.
    if (s.Command != "fake") return Hub(*store, approvals, nullptr, nullptr, "").connect(ctx, s);
    auto server = std::make_shared<mcp::Server>(mcp::Implementation{"fake", "1", ""});
    for (const auto& t : tools[s.Name]) {
      // The name is captured by value because the handler lives on with the server, long after the
      // loop variable is gone.
      server->addTool(t, [name = t.name](const Json& args, const base::Context&) {
        // This is an upstream that answers with an error result, not one that throws: the call
        // itself succeeded, and the hub has to pass the answer on.
        if (name == "fail") return mcp::textResult("upstream says no", true);
        return mcp::textResult(name + " " + base::encodeJSON(args));
      });
    }
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto transport = std::make_unique<LoopTransport>(server, closed);
    {
      std::lock_guard lock(fakeMu);
      // The raw pointer is taken before the transport moves into the session, since the unique_ptr
      // is empty after that. A reconnect overwrites both entries, so a test that cares about the
      // older connection copies its flag first.
      transports[s.Name] = transport.get();
      closedFlags[s.Name] = closed;
    }
    std::shared_ptr<mcp::Client> session = mcp::connect(std::move(transport), ctx);
    return {session, session->listTools(ctx)};
  }

  // Replaces the whole stored list, so a server that is not passed is removed. Tests follow it
  // with Sync or Reconnect before they look at the hub's entries.
  void configure(std::vector<vault::Server> servers) {
    store->Update([&](vault::State& st) { st.Servers = std::move(servers); });
  }

  // A name without an entry gives a default-constructed status, so a comparison with an expected
  // state reports a mismatch instead of crashing.
  UpstreamStatus statusOf(const std::string& name) {
    for (auto& s : hub->Status()) {
      if (s.Name == name) return s;
    }
    return {};
  }

  // The scope "*" admits every tool, "server" all tools of one server, and "server:tool" a single
  // one.
  static vault::Agent agent(std::vector<std::string> scopes = {"*"}) {
    vault::Agent a;
    a.Name = "claude";
    a.Scopes = std::move(scopes);
    return a;
  }

  Json call(const vault::Agent& a, const std::string& name, Json args = Json::object(),
            const base::Context& ctx = base::Context::background()) {
    return callOn(*hub, a, name, std::move(args), ctx);
  }

  // Throws when there is no content, so a protocol error, which callOn returns as {"rpc_error":
  // ...}, cannot pass for a tool result.
  static std::string text(const Json& result) { return result.at("content").at(0).at("text").get<std::string>(); }

  // The tools/list the agent gets.
  Json listing(const vault::Agent& a) { return base::parseJSON(hub->listTools(a)).at("tools"); }
  std::vector<std::string> listed(const vault::Agent& a) {
    std::vector<std::string> names;
    for (const auto& t : listing(a)) names.push_back(t.at("name"));
    return names;
  }

  // The audit events, oldest first, as "kind outcome server tool".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Recent returns the newest event first, and 0 asks for all of them; the loop walks backwards
    // to get the order in which things happened.
    auto recent = audit->Recent(0);
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      out.push_back(it->Kind + " " + it->Outcome + " " + it->Server + " " + it->Tool);
    }
    return out;
  }

  testutil::TempDir dir;
  testutil::MemKeys keys;
  std::unique_ptr<vault::Store> store;
  // Long enough that no test runs into it by accident; the test of the timeout makes its own
  // Approvals with 20 ms.
  Approvals approvals{5min};
  std::unique_ptr<Audit> audit;
  FakeGate gate;
  std::map<std::string, std::vector<mcp::Tool>> tools;
  // Written by connection attempts running in parallel.
  std::mutex fakeMu;
  std::map<std::string, int> connects;
  // The newest connection of each server: its transport (valid while its
  // session lives) and whether it was closed.
  std::map<std::string, LoopTransport*> transports;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> closedFlags;
  // For use while attempts may still be running. Where Sync has returned and nothing else
  // connects, the tests read connects directly.
  int connectCount(const std::string& name) {
    std::lock_guard lock(fakeMu);
    return connects[name];
  }
  // Points at a future in the test's own frame, and null means no waiting. It is set before the
  // syncing thread starts and cleared after the join, before that future goes away.
  std::shared_future<void>* hold = nullptr;
  // Declared last so that it is destroyed first, while the store, audit log, gate and maps that it
  // and its connector use still exist.
  std::unique_ptr<Hub> hub;
};

TEST(ToolName, SanitisesJoinsAndCuts) {
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"github", "create_issue", "github__create_issue"},
      {"my.files", "read file", "my_files__read_file"},
      {"a b", "x.y", "a_b__x_y"},
      {"сервер", "go-to", "________go-to"},  // one "_" per character, not per byte
      {"bad\xff", "t", "bad___t"},
      // Cut at 49 bytes: with an agent's own 15-byte prefix the name stays
      // within the 64 that models accept.
      {std::string(40, 's'), std::string(28, 't'), std::string(40, 's') + "__" + std::string(7, 't')},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolName(c.server, c.tool), c.want) << c.server << " " << c.tool;
  // Uncut, the base is 40 + 2 + 1 = 43 bytes. With the suffix the name still has to end at 49, so
  // the suffix counts towards the same limit as in ToolName.
  EXPECT_EQ(suffixedToolName(std::string(40, 's'), "x", false, 6).size(), 49u);
  // The flag tells a built-in provider's tool from an upstream's, so the two get different
  // suffixes even when server and tool names are equal.
  EXPECT_NE(suffixedToolName("s", "x", false, 6), suffixedToolName("s", "x", true, 6));
  // Both the space and the colon become "_", so different server names can lead to one log file
  // name.
  EXPECT_EQ(logFileName("a b"), logFileName("a:b"));
  EXPECT_EQ(logFileName("my.server"), "my_server.log");
}

TEST(NeedsApproval, ListsModesHintsAndVerbs) {
  const Json readOnly = {{"readOnlyHint", true}};
  const Json destructive = {{"destructiveHint", true}};
  struct Case {
    std::string mode;
    mcp::Tool tool;
    std::vector<std::string> read, write;
    bool want;
  } cases[] = {
      {"writes", tool("list_addresses"), {}, {}, true},  // "add" after "_"
      {"writes", tool("list_items"), {}, {}, false},
      {"writes", tool("list_assets"), {}, {}, false},  // "set" inside a word is no verb
      {"writes", tool("send_message"), {}, {}, true},
      {"writes", tool("SendMessage"), {}, {}, true},  // case-insensitive at the start
      {"writes", tool("get_settings"), {}, {}, true},
      {"writes", tool("run_query"), {}, {}, true},
      {"writes", tool("fetch.delete"), {}, {}, true},
      {"writes", tool("unsent"), {}, {}, false},
      {"writes", tool("send_message", readOnly), {}, {}, false},
      {"writes", tool("read_file", destructive), {}, {}, true},
      {"writes", tool("x", {{"destructiveHint", false}}), {}, {}, false},
      {"all", tool("read_file"), {}, {}, true},
      {"none", tool("delete_repo"), {}, {}, false},
      {"", tool("delete_repo"), {}, {}, false},
      {"none", tool("read_file"), {}, {"read_file"}, true},
      {"all", tool("delete_repo"), {"delete_repo"}, {}, false},
      {"all", tool("x"), {"x"}, {"x"}, false},  // read_tools wins
      {"writes", tool("x"), {}, {"X"}, false},  // lists are case-sensitive
  };
  // The cases fix an order of precedence. ReadTools is asked first, then WriteTools, and both
  // override the mode: "none" with read_file in WriteTools still asks. Under "writes" a hint beats
  // the name, so send_message marked read-only passes and read_file marked destructive asks. Only
  // without such a hint do the verbs count, and they match at the start of a word: get_settings
  // asks because "settings" begins with "set".
  for (const auto& c : cases) {
    vault::Server s;
    s.Approval = c.mode;
    s.ReadTools = c.read;
    s.WriteTools = c.write;
    EXPECT_EQ(NeedsApproval(c.tool, s), c.want) << c.mode << " " << c.tool.name;
  }
}

TEST(SameConfig, OnlyConnectionFieldsCount) {
  vault::Server a = stdio("gh", {{"TOKEN", "ref:gh"}});
  // The fields changed from here decide about approval or are mere notes; they apply to calls on
  // an open session, so they must not cost a reconnect.
  vault::Server b = a;
  b.Approval = "all";
  b.WriteTools = {"x"};
  b.ReadTools = {"y"};
  b.Note = "changed";
  EXPECT_TRUE(sameConfig(a, b));
  // The comparison sees the reference as it is written in the configuration, not the secret it
  // stands for.
  b.Env["TOKEN"] = "ref:other";
  EXPECT_FALSE(sameConfig(a, b));
  // Back to an equal copy first; with the changed Env still in place the next check would pass
  // whatever Enabled did.
  b = a;
  b.Enabled = false;
  EXPECT_FALSE(sameConfig(a, b));
}

TEST(ChildPath, CommandDirectoryFirst) {
  const std::string sys = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  EXPECT_EQ(childPath("/opt/tools/bin/server"), "/opt/tools/bin:" + sys);
  // A command without a slash names no directory, so nothing is put in front.
  EXPECT_EQ(childPath("npx"), sys);
  // The directory of "/server" is "/". Cutting the text before the last slash would leave an empty
  // PATH entry, which POSIX reads as the current directory.
  EXPECT_EQ(childPath("/server"), "/:" + sys);
}

TEST_F(HubTest, SyncMakesOneEntryPerServer) {
  tools["gh"] = {tool("create_issue"), tool("list_issues")};
  vault::Server off = stdio("off");
  off.Enabled = false;
  vault::Server draft = stdio("draft");
  // A draft that is also not enabled: the expected row says "draft", so that state takes
  // precedence over "disabled".
  draft.Draft = true;
  draft.Enabled = false;
  vault::Server weird = stdio("weird");
  weird.Kind = "ftp";
  // Any command but "fake" sends fakeConnect to the real connect. There this server fails on its
  // kind, and the next one on a secret that is not stored.
  weird.Command = "/bin/true";
  vault::Server needs = stdio("needs", {{"K", "ref:missing"}});
  needs.Command = "/bin/true";
  configure({stdio("gh"), off, draft, weird, needs});
  hub->Sync(base::Context::background());

  auto st = hub->Status();
  std::vector<std::string> rows;
  for (const auto& s : st) rows.push_back(s.Name + " " + s.State + " " + std::to_string(s.Tools) + " " + s.Error);
  // The rows come back sorted by name and not in configured order. Each reads name, state, tool
  // count and error, so a row without an error ends in a space.
  EXPECT_EQ(rows, (std::vector<std::string>{"draft draft 0 ", "gh ready 2 ", "needs error 0 secret \"missing\" is not in the vault",
                                           "off disabled 0 ", "weird error 0 unsupported server kind \"ftp\""}));
  EXPECT_EQ(statusOf("gh").ToolNames, (std::vector<std::string>{"create_issue", "list_issues"}));
  // operator[] creates a zero for a name that was never counted, so this says that no attempt was
  // made.
  EXPECT_EQ(connects["off"], 0);
  EXPECT_EQ(connects["draft"], 0);
  // Each failure is a system event (attempts run in parallel).
  auto failures = events();
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"system error needs ", "system error weird "}));
}

TEST_F(HubTest, OnlyConnectionChangesReconnect) {
  tools["gh"] = {tool("create_issue")};
  configure({stdio("gh", {{"A", "1"}})});
  hub->Sync(base::Context::background());
  // Copies the shared flag, because the next connection puts its own flag under the same key.
  auto first = closedFlags["gh"];

  store->Update([](vault::State& st) {
    st.Servers[0].Approval = "all";
    st.Servers[0].WriteTools = {"create_issue"};
  });
  // Approval and WriteTools are not part of sameConfig, so this Sync must keep the session it has.
  hub->Sync(base::Context::background());
  EXPECT_EQ(connects["gh"], 1);
  EXPECT_FALSE(*first);

  store->Update([](vault::State& st) { st.Servers[0].Env["A"] = "2"; });
  hub->Sync(base::Context::background());
  // Env is part of sameConfig: one more connection is made, and the session it replaces is closed
  // and not just forgotten.
  EXPECT_EQ(connects["gh"], 2);
  EXPECT_TRUE(*first);

  store->Update([](vault::State& st) { st.Servers.clear(); });
  auto second = closedFlags["gh"];
  hub->Sync(base::Context::background());
  EXPECT_TRUE(*second);
  EXPECT_TRUE(hub->Status().empty());
}

TEST_F(HubTest, LateSessionOfARemovedServerIsClosed) {
  tools["gh"] = {tool("x")};
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  hold = &held;
  configure({stdio("gh")});
  // Runs on its own thread because Sync does not return while the connection attempt is held back.
  std::thread first([&] { hub->Sync(base::Context::background()); });
  ASSERT_TRUE(testutil::waitFor([&] { return connectCount("gh") != 0; }));
  // The attempt is running; a reconnect replaces its entry meanwhile.
  store->Update([](vault::State& st) { st.Servers.clear(); });
  hub->Reconnect("gh");
  // Only now does the first attempt get its session, for a server that has left both the
  // configuration and the hub's entries. Nobody would own that session, so the hub has to close
  // it.
  release.set_value();
  first.join();
  hold = nullptr;
  hub->Sync(base::Context::background());
  EXPECT_TRUE(*closedFlags["gh"]);
  EXPECT_TRUE(hub->Status().empty());
}

TEST_F(HubTest, SettleWaitsForConnectingServersUpToTheLimit) {
  configure({});
  auto start = std::chrono::steady_clock::now();
  hub->Settle(base::Context::background(), 10s);
  // The bound is half the limit passed to Settle, so a slow machine passes while a Settle that sat
  // out its ten seconds fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // nothing connecting: at once

  std::promise<void> release;
  std::shared_future<void> wait = release.get_future().share();
  hold = &wait;
  configure({stdio("slow")});
  std::thread sync([&] { hub->Sync(base::Context::background()); });
  ASSERT_TRUE(testutil::waitFor([&] { return connectCount("slow") != 0; }));
  // The attempt cannot finish before release is set, so only the limit can end this wait.
  hub->Settle(base::Context::background(), 200ms);
  EXPECT_EQ(statusOf("slow").State, "connecting");  // gave up at the limit
  release.set_value();
  sync.join();
  hold = nullptr;
  EXPECT_EQ(statusOf("slow").State, "ready");
}

// Whoever sees a server ready, or stops waiting for servers to connect,
// can call its tools: the catalog that offers them comes out first. A
// provider holds up the catalog made right after the connection, while the
// test looks at the server's state.
TEST_F(HubTest, AServerIsReadyOnlyOnceItsToolsAreOffered) {
  struct Holding : Builtin {
    mutable std::atomic<bool> armed{false};
    mutable std::promise<void> entered;
    std::shared_future<void> release;
    std::string Name() const override { return "holding"; }
    std::vector<mcp::Tool> Tools() const override {
      // Only the first catalog made after arming stops here; later ones find the flag cleared. It
      // also keeps entered from being set twice, which would throw std::future_error.
      if (armed.exchange(false)) {
        entered.set_value();
        release.wait();
      }
      return {tool("t")};
    }
    Json Call(const base::Context&, const vault::Agent&, const std::string&, const Json&) override { return nullptr; }
  };
  auto holding = std::make_shared<Holding>();
  std::promise<void> release;
  holding->release = release.get_future().share();
  // Added while armed is still false, so a catalog made for the provider itself does not block.
  hub->AddBuiltin(holding);
  hub->setConnector([&](const base::Context& ctx, const vault::Server& s) {
    auto conn = fakeConnect(ctx, s);
    holding->armed = true;  // the next catalog is the one this connection makes
    return conn;
  });

  tools["gh"] = {tool("x")};
  configure({stdio("gh")});
  std::thread sync([&] { hub->Sync(base::Context::background()); });
  // From here on the syncing thread is known to be stuck inside the catalog, after the connection
  // succeeded and before its tools are offered.
  holding->entered.get_future().wait();
  // Status has to answer while a catalog is being made; if it waited for the catalog, this line
  // would never return, as release comes after it.
  const std::string midway = statusOf("gh").State;
  release.set_value();
  sync.join();
  EXPECT_EQ(midway, "connecting");
  EXPECT_EQ(statusOf("gh").State, "ready");
  EXPECT_EQ(text(call(agent(), "gh__x")), "x {}");
}

TEST_F(HubTest, AgentsSeeWhatTheirScopesAllow) {
  tools["github"] = {tool("create_issue", nullptr, "Opens an issue"), tool("list_issues")};
  tools["a b"] = {tool("x.y")};
  configure({stdio("github"), stdio("a b")});
  hub->Sync(base::Context::background());

  // The names are sorted, and characters a tool name may not hold have become "_": server "a b"
  // with tool "x.y" gives a_b__x_y.
  EXPECT_EQ(listed(agent()), (std::vector<std::string>{"a_b__x_y", "github__create_issue", "github__list_issues"}));
  EXPECT_EQ(listed(agent({"github:create_issue"})), (std::vector<std::string>{"github__create_issue"}));
  EXPECT_TRUE(listed(agent({"gitlab"})).empty());

  Json described = listing(agent());
  // The indexes rely on the sorted order: 1 is create_issue and 2 is list_issues. The server's
  // name goes in front of a description, but a tool without one gets no such field.
  EXPECT_EQ(described[1].at("description"), "[github] Opens an issue");
  EXPECT_FALSE(described[2].contains("description"));

  // The upstream receives its own tool name; a tool outside the scopes is
  // unknown to this agent's server.
  EXPECT_EQ(text(call(agent(), "a_b__x_y", {{"k", 1}})), "x.y {\"k\":1}");
  EXPECT_EQ(call(agent({"github:create_issue"}), "github__list_issues").value("rpc_error", ""),
            "unknown tool \"github__list_issues\"");
}

TEST_F(HubTest, ToolsWhoseCutNamesCollideStayReachable) {
  const std::string server = "analytics-warehouse-prod";
  // The server name takes 24 bytes and "__" two more, which leaves 23 of the 49 for the tool: all
  // six would be cut to "query_the_quarterly_rev", long before the region that tells them apart.
  const std::string stem = "query_the_quarterly_revenue_report_for_region_";
  for (const char* region : {"north", "south", "east", "west", "center", "islands"}) {
    tools[server].push_back(tool(stem + region));
  }
  configure({stdio(server)});
  hub->Sync(base::Context::background());

  std::vector<std::string> names = listed(agent());
  ASSERT_EQ(names.size(), 6u);
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 6u);
  for (const auto& name : names) {
    EXPECT_LE(name.size(), kMaxToolName) << name;
    // Each name reaches its own tool upstream.
    const std::string got = text(call(agent(), name));
    // The upstream answers with its own full tool name, so the stem at the start shows that the
    // cut name was turned back into the original.
    EXPECT_EQ(got.rfind(stem, 0), 0u) << got;
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
  }
  // Distinct names alone would not be enough, as two of them might lead to the same tool; six
  // different answers show that each tool is reached.
  std::set<std::string> reached;
  for (const auto& name : names) reached.insert(text(call(agent(), name)));
  EXPECT_EQ(reached.size(), 6u);
}

TEST_F(HubTest, ArgumentsAndResultsPassThroughAsWritten) {
  tools["gh"] = {tool("raw")};
  configure({stdio("gh")});
  hub->Sync(base::Context::background());
  // Each part would change if something decoded and wrote it again: the number is 2^64 + 1 and
  // fits no 64-bit integer, 1.10 would become 1.1, the keys are not sorted, and the escape would
  // turn into the character itself.
  const std::string args = R"({"b":18446744073709551617,"a":1.10,"s":"\u00e9"})";
  // Goes to respond directly because callOn builds its arguments from a Json and parses the
  // result, which would lose the very text being compared.
  auto reply = mcp::respond(
      *hub->ServerFor(agent()),
      mcp::parseMessages(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"gh__raw","arguments":)" +
                         args + "}}")
          .messages.at(0),
      base::Context::background());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rawResult, R"({"z":1,"echo":)" + args +
                                  R"(,"big":123456789012345678901234567890,"content":[{"type":"text","text":"raw"}]})");
  // The audit counts the bytes of the arguments as they were sent, not of a shortened or sorted
  // copy.
  EXPECT_EQ(audit->Recent(1)[0].ArgBytes, static_cast<std::int64_t>(args.size()));
}

TEST_F(HubTest, StoredSecretsNeverReachTheAgentOrTheLog) {
  // A redactor standing in for the daemon's: one stored value.
  auto redact = [](std::string_view t) {
    std::string out(t);
    // The value is 14 bytes long, the quote included. The loop ends because the replacement does
    // not contain the value it searches for.
    for (std::size_t p; (p = out.find("s3cret-v4lue\"q")) != std::string::npos;) out.replace(p, 14, "{{SECRET_1}}");
    return out;
  };
  hub = std::make_unique<Hub>(*store, approvals, audit.get(), &gate, "", redact);
  hub->setConnector([this](const base::Context& ctx, const vault::Server& s) -> Hub::Connection {
    // A failed connection puts its error text both in the server's status and in a system event,
    // so the value could get out by either way.
    if (s.Name == "leaky") throw base::Error("initialize: 401 Unauthorized: bad token s3cret-v4lue\"q");
    return fakeConnect(ctx, s);
  });
  tools["gh"] = {tool("get", nullptr, "uses s3cret-v4lue\"q"), tool("raw")};
  configure({stdio("gh"), stdio("leaky")});
  hub->Sync(base::Context::background());

  EXPECT_EQ(statusOf("leaky").Error, "initialize: 401 Unauthorized: bad token {{SECRET_1}}");
  EXPECT_EQ(listing(agent())[0].at("description"), "[gh] uses {{SECRET_1}}");
  // In a result the value stands JSON-escaped; it is still found.
  Json r = call(agent(), "gh__raw", {{"echo", "token=s3cret-v4lue\"q"}});
  EXPECT_EQ(r.at("echo"), (Json{{"echo", "token={{SECRET_1}}"}}));
  EXPECT_EQ(base::encodeJSON(r).find("s3cret"), std::string::npos);
  // Reads the file itself and not the events in memory, so every field that was written is
  // covered.
  std::string log = base::readFile(dir.file("audit.jsonl"));
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(HubTest, InstructionsNameTheArchiveOnlyWhenItIsOffered) {
  EXPECT_EQ(hub->instructionsFor(agent()), kInstructions);
  struct Chats : Builtin {
    std::string Name() const override { return "chats"; }
    std::vector<mcp::Tool> Tools() const override { return {tool("search"), tool("get_thread")}; }
    Json Call(const base::Context&, const vault::Agent&, const std::string&, const Json&) override { return nullptr; }
  };
  hub->AddBuiltin(std::make_shared<Chats>());
  EXPECT_EQ(hub->instructionsFor(agent()), std::string(kInstructions) + kArchiveInstructions);
  // The provider is still there, but this agent's scopes do not admit its tools, so the text about
  // them is left out.
  EXPECT_EQ(hub->instructionsFor(agent({"github"})), kInstructions);
}

TEST_F(HubTest, AnApprovalNobodyAnswersIsAuditedAsATimeout) {
  Approvals quick{20ms};
  hub = std::make_unique<Hub>(*store, quick, audit.get(), &gate, "");
  hub->setConnector([this](const base::Context& ctx, const vault::Server& s) { return fakeConnect(ctx, s); });
  tools["gh"] = {tool("delete_repo")};
  vault::Server gh = stdio("gh");
  gh.Approval = "writes";
  configure({gh});
  hub->Sync(base::Context::background());
  EXPECT_EQ(text(call(agent(), "gh__delete_repo")), "no decision in Kelvorin before the timeout");
  // There is no "tool" event: the call ended at the approval and never went to the upstream.
  EXPECT_EQ(events(), (std::vector<std::string>{"approval timeout gh delete_repo"}));
}

TEST_F(HubTest, CallsAreAuditedWithTheirOutcome) {
  tools["gh"] = {tool("get"), tool("fail")};
  configure({stdio("gh")});
  hub->Sync(base::Context::background());

  EXPECT_EQ(text(call(agent(), "gh__get", {{"q", "abc"}})), "get {\"q\":\"abc\"}");
  Json failed = call(agent(), "gh__fail");
  EXPECT_TRUE(mcp::isErrorResult(failed));
  EXPECT_EQ(text(failed), "upstream says no");  // the upstream's result unchanged

  auto recent = audit->Recent(0);
  // The newest event is first, so index 1 is the successful call and index 0 the failed one.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].Kind, "tool");
  EXPECT_EQ(recent[1].Outcome, "ok");
  EXPECT_EQ(recent[1].Agent, "claude");
  // The arguments are {"q":"abc"}, which is 11 bytes.
  EXPECT_EQ(recent[1].ArgBytes, 11);
  EXPECT_GT(recent[1].Millis, 0);
  EXPECT_EQ(recent[0].Outcome, "error");
  // The outcome is "error" because of the upstream's answer, but Error stays empty, as the call
  // itself was carried out. A refusal at the gate, by contrast, does fill it.
  EXPECT_EQ(recent[0].Error, "");
}

TEST_F(HubTest, ADeadConnectionIsReconnectedOnceForTheCall) {
  tools["gh"] = {tool("get")};
  configure({stdio("gh")});
  hub->Sync(base::Context::background());
  // Ends the connection without telling the hub through Sync, so the call below is what has to
  // bring the server back.
  transports["gh"]->drop();

  EXPECT_EQ(text(call(agent(), "gh__get")), "get {}");
  // One connection from Sync and one for the call. The audit shows a single successful call, with
  // no trace of the lost connection.
  EXPECT_EQ(connects["gh"], 2);
  EXPECT_EQ(statusOf("gh").State, "ready");
  EXPECT_EQ(events(), (std::vector<std::string>{"tool ok gh get"}));
}

TEST_F(HubTest, AServerWithoutSessionIsNotConnected) {
  tools["gh"] = {tool("get")};
  configure({stdio("gh")});
  hub->Sync(base::Context::background());
  hub->Close();  // the entry stays, its session is gone
  Json r = call(agent(), "gh__get");
  // The tool is still known, so the answer is an error result that the agent can read; after the
  // removal below it is a protocol error about an unknown tool.
  EXPECT_EQ(text(r), "server gh is not connected");
  EXPECT_TRUE(mcp::isErrorResult(r));
  EXPECT_TRUE(events().empty());

  // A server removed from the configuration is gone from the agent's view.
  store->Update([](vault::State& st) { st.Servers.clear(); });
  // A new hub is needed because a closed one makes no more connections. It gets no connector, as
  // there is no server left to connect.
  hub = std::make_unique<Hub>(*store, approvals, audit.get(), &gate, "");
  hub->Sync(base::Context::background());
  EXPECT_EQ(call(agent(), "gh__get").value("rpc_error", ""), "unknown tool \"gh__get\"");
}

TEST_F(HubTest, ApprovalsGateWriteCalls) {
  tools["gh"] = {tool("create_issue"), tool("list_issues")};
  vault::Server gh = stdio("gh");
  gh.Approval = "writes";
  configure({gh});
  hub->Sync(base::Context::background());

  // A read passes without asking.
  EXPECT_FALSE(mcp::isErrorResult(call(agent(), "gh__list_issues")));

  struct Case {
    std::optional<bool> decision;  // nullopt: the agent goes away
    std::string want;
    std::vector<std::string> events;
  } cases[] = {
      {true, "create_issue {\"title\":\"t\"}", {"approval ok gh create_issue", "tool ok gh create_issue"}},
      {false, "denied by the user in Kelvorin", {"approval denied gh create_issue"}},
      {std::nullopt, "context canceled", {"approval error gh create_issue"}},
  };
  for (const auto& c : cases) {
    // The hub goes before the audit log it points to. Opening the log again also gives each case
    // an event list of its own, which the comparison at the end of the loop needs.
    hub.reset();
    audit = Audit::Open(dir.file("audit.jsonl"));
    hub = std::make_unique<Hub>(*store, approvals, audit.get(), &gate, "");
    hub->setConnector([this](const base::Context& ctx, const vault::Server& s) { return fakeConnect(ctx, s); });
    hub->Sync(base::Context::background());

    base::Context ctx = base::Context::background().withCancel();
    // The call blocks until someone decides, so it runs on another thread while this one plays the
    // user.
    auto result = std::async(std::launch::async, [&] { return call(agent(), "gh__create_issue", {{"title", "t"}}, ctx); });
    std::vector<Pending> waiting;
    // The assignment inside the predicate keeps the list that ended the wait, so no second List()
    // is needed that might differ from it.
    ASSERT_TRUE(testutil::waitFor([&] { return !(waiting = approvals.List()).empty(); }));
    EXPECT_EQ(waiting[0].Tool, "create_issue");
    EXPECT_EQ(waiting[0].Server, "gh");
    EXPECT_EQ(waiting[0].Args, "{\"title\":\"t\"}");
    if (c.decision) {
      approvals.Decide(waiting[0].ID, *c.decision);
    } else {
      ctx.cancel();
    }
    Json r = result.get();
    EXPECT_EQ(text(r), c.want);
    // An empty optional also differs from true, so both the denial and the cancelled call are
    // expected to be error results.
    EXPECT_EQ(mcp::isErrorResult(r), c.decision != true);
    EXPECT_EQ(events(), c.events);
  }
}

TEST_F(HubTest, TheGateStopsCallsThatLeaveTheMachine) {
  auto http = [](const std::string& name, const std::string& url) {
    vault::Server s = stdio(name);
    s.Kind = "http";
    s.URL = url;
    return s;
  };
  const std::pair<std::string, std::string> servers[] = {
      {"local", "http://localhost:8080/mcp"},
      {"local4", "http://127.0.0.1/mcp"},
      {"local6", "http://[::1]:3000"},
      {"remote", "https://mcp.example.com/mcp"},
      {"userinfo", "http://127.0.0.1@mcp.example.com/mcp"},
      {"subdomain", "http://localhost.example.com/mcp"},
      {"longer", "http://127.0.0.1.example.com/"},
  };
  // A stdio server has no URL to judge by, so its calls wait at the gate like those to a remote
  // host.
  std::vector<vault::Server> configured{stdio("pipe")};
  tools["pipe"] = {tool("get")};
  for (const auto& [name, url] : servers) {
    tools[name] = {tool("get")};
    configured.push_back(http(name, url));
  }
  configure(configured);
  hub->Sync(base::Context::background());

  struct Case {
    std::string tool;
    int waits;
  } cases[] = {{"local__get", 0},    {"local4__get", 0},    {"local6__get", 0}, {"remote__get", 1},
               {"userinfo__get", 1}, {"subdomain__get", 1}, {"longer__get", 1}, {"pipe__get", 1}};
  for (const auto& c : cases) {
    gate.waits = 0;
    call(agent(), c.tool);
    EXPECT_EQ(gate.waits, c.waits) << c.tool;
  }

  gate.refuse = "Dravlen: protected exit is down";
  Json r = call(agent(), "pipe__get");
  EXPECT_EQ(text(r), "Dravlen: protected exit is down");
  // A refusal at the gate has an outcome of its own, "blocked", so it can be told from an upstream
  // that failed.
  EXPECT_EQ(events().back(), "tool blocked pipe get");
  EXPECT_EQ(audit->Recent(1)[0].Error, "Dravlen: protected exit is down");
}

// A call that waited at the gate while its server was reconfigured follows
// the new configuration: its approval rule, and its connection, which is
// not torn down and made a third time.
TEST_F(HubTest, ACallPastTheGateUsesTheServersConfigurationOfThatMoment) {
  tools["gh"] = {tool("create_issue")};
  vault::Server gh = stdio("gh");
  configure({gh});
  hub->Sync(base::Context::background());
  ASSERT_EQ(connectCount("gh"), 1);

  // Runs on the calling thread inside Wait, so the new session is in place before the call goes
  // on. Sync can only finish here if the hub holds no lock it needs while it waits at the gate.
  gate.meanwhile = [&] {
    // The new variable makes sameConfig false, which forces the reconnect. The approval rule
    // changes with it: the first configuration asks for nothing, the second for every call.
    vault::Server changed = stdio("gh", {{"X", "1"}});
    changed.Approval = "all";
    configure({changed});
    hub->Sync(base::Context::background());
  };
  auto result = std::async(std::launch::async, [&] { return call(agent(), "gh__create_issue", {{"title", "t"}}); });
  std::vector<Pending> waiting;
  ASSERT_TRUE(testutil::waitFor([&] { return !(waiting = approvals.List()).empty(); }));
  approvals.Decide(waiting[0].ID, true);
  EXPECT_EQ(text(result.get()), "create_issue {\"title\":\"t\"}");
  // One connection from the first Sync and one from the Sync at the gate. A call that kept the
  // session it started with would find it closed and connect a third time.
  EXPECT_EQ(connectCount("gh"), 2);
  EXPECT_EQ(events(), (std::vector<std::string>{"approval ok gh create_issue", "tool ok gh create_issue"}));
}

// A provider with every capability, recording the order of gate and approval.
struct Recorder : Builtin {
  // Not owned; the test sets it to its own vector before the provider is added, because
  // NeedsApproval and Call write through it unchecked.
  std::vector<std::string>* trail;
  bool approval = true;
  std::string Name() const override { return "rec"; }
  std::vector<mcp::Tool> Tools() const override { return {tool("do"), tool("boom")}; }
  Json Call(const base::Context&, const vault::Agent& a, const std::string& t, const Json& args) override {
    // Thrown before anything is recorded, so a failing call leaves no "call" line in the trail.
    if (t == "boom") throw base::Error("provider failed");
    trail->push_back("call " + a.Name + " " + base::encodeJSON(args));
    return mcp::textResult("done");
  }
  bool NeedsApproval(const std::string&) const override {
    trail->push_back("approval?");
    return approval;
  }
  // Makes the hub send this provider's calls through the gate; the test below counts one wait for
  // them.
  bool Outbound() const override { return true; }
};

TEST_F(HubTest, BuiltinsAskForApprovalBeforeTheGate) {
  std::vector<std::string> trail;
  auto rec = std::make_shared<Recorder>();
  rec->trail = &trail;
  hub->AddBuiltin(rec);
  configure({});
  hub->Sync(base::Context::background());

  auto result = std::async(std::launch::async, [&] { return call(agent(), "rec__do", {{"a", 1}}); });
  std::vector<Pending> waiting;
  ASSERT_TRUE(testutil::waitFor([&] { return !(waiting = approvals.List()).empty(); }));
  // The call is known to be waiting for the decision here, so a zero shows that the gate comes
  // after it.
  EXPECT_EQ(gate.waits, 0);  // not yet at the gate
  approvals.Decide(waiting[0].ID, true);
  EXPECT_EQ(text(result.get()), "done");
  EXPECT_EQ(gate.waits, 1);
  EXPECT_EQ(trail, (std::vector<std::string>{"approval?", "call claude {\"a\":1}"}));

  rec->approval = false;
  Json failed = call(agent(), "rec__boom");
  // An exception from a provider reaches the agent as a tool result with its message and the audit
  // as an error; it does not become a protocol error.
  EXPECT_EQ(text(failed), "provider failed");
  EXPECT_EQ(events(), (std::vector<std::string>{"approval ok rec do", "tool ok rec do", "tool error rec boom"}));

  // Status lists the provider first among equals, sorted by name.
  auto st = statusOf("rec");
  EXPECT_EQ(st.Kind, "builtin");
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.Tools, 2);
  // An upstream tool with the same combined name: each gets a suffix of its
  // own and both stay reachable.
  tools["rec"] = {tool("do")};
  configure({stdio("rec")});
  hub->Sync(base::Context::background());
  // Works out the provider's name with the hub's own function, so the test does not depend on what
  // the suffix looks like.
  const std::string builtinName = suffixedToolName("rec", "do", true, 6);
  std::vector<std::string> names = listed(agent());
  EXPECT_EQ(std::count(names.begin(), names.end(), builtinName), 1);
  // Neither tool keeps the plain name once it is ambiguous, so an old "rec__do" is refused and
  // cannot end up at the wrong one of the two.
  EXPECT_EQ(std::count(names.begin(), names.end(), "rec__do"), 0);
  EXPECT_EQ(call(agent(), "rec__do").value("rpc_error", ""), "unknown tool \"rec__do\"");
  EXPECT_EQ(text(call(agent(), builtinName)), "done");
  std::string upstreamName;
  for (const auto& n : names) {
    if (n.rfind("rec__do_", 0) == 0 && n != builtinName) upstreamName = n;
  }
  // The answers tell the two apart: the provider says "done", the upstream echoes its tool name
  // and arguments.
  EXPECT_EQ(text(call(agent(), upstreamName)), "do {}");
}

TEST_F(HubTest, BuiltinToolsFollowTheScopesToo) {
  std::vector<std::string> trail;
  auto rec = std::make_shared<Recorder>();
  rec->trail = &trail;
  rec->approval = false;
  hub->AddBuiltin(rec);
  // There was no Sync, so a provider's tools are on offer as soon as it is added.
  EXPECT_EQ(listed(agent({"rec:do"})), (std::vector<std::string>{"rec__do"}));
  EXPECT_TRUE(listed(agent({"gh"})).empty());
  // A tool outside the scopes gets the same answer as one that does not exist, so the agent cannot
  // tell the difference.
  EXPECT_EQ(call(agent({"rec:do"}), "rec__boom").value("rpc_error", ""), "unknown tool \"rec__boom\"");
  EXPECT_EQ(text(call(agent({"rec:do"}), "rec__do")), "done");
  // Built-in providers show when they were added, not the zero time.
  EXPECT_FALSE(statusOf("rec").Since.isZero());
}

TEST_F(HubTest, ReconnectOfAnUnknownNameStillSyncs) {
  tools["gh"] = {tool("get")};
  configure({stdio("gh")});
  hub->Reconnect("nosuch");
  hub->Settle(base::Context::background(), 10s);
  // Reconnect returns before its work is done, so Settle may look before the attempt has begun and
  // find nothing to wait for. The result is ignored here because the next line reports a failure
  // with the actual state.
  testutil::waitFor([&] { return statusOf("gh").State == "ready"; });
  EXPECT_EQ(statusOf("gh").State, "ready");

  hub->Reconnect("gh");
  // Waits for the second attempt to start before Settle is asked to wait for its end; otherwise
  // the state "ready" could still be that of the first session.
  testutil::waitFor([&] { return connectCount("gh") >= 2; });
  hub->Settle(base::Context::background(), 10s);
  EXPECT_EQ(connects["gh"], 2);
  EXPECT_EQ(statusOf("gh").State, "ready");
}

TEST_F(HubTest, CloseEndsEverySession) {
  tools["a"] = {tool("get")};
  tools["b"] = {tool("get")};
  configure({stdio("a"), stdio("b")});
  hub->Sync(base::Context::background());
  hub->Close();
  EXPECT_TRUE(*closedFlags["a"]);
  EXPECT_TRUE(*closedFlags["b"]);
  // Nothing connects after the hub was closed.
  hub->Sync(base::Context::background());
  // Still the one connection from before Close, although the server remains configured and
  // enabled.
  EXPECT_EQ(connects["a"], 1);
}

}  // namespace
}  // namespace kelvo::hub

namespace kelvo::hub {
namespace {

// A remote server over streamable HTTP (the official SDK's server): its
// headers carry resolved secrets under their canonical names.
TEST(HubHttp, HeadersCarryResolvedSecrets) {
  // Without the Node peers the test fails instead of being skipped, so a missing setup cannot look
  // like a pass.
  if (mcp::testing::nodePath().empty()) GTEST_FAIL() << mcp::testing::missingPeersText();
  testutil::TempDir dir;
  testutil::MemKeys keys;
  auto store = vault::Store::Open(dir.path(), keys);
  store->SetSecret("remote/key", "key-2718281828", "");
  mcp::testing::NodeServer upstream(mcp::testing::fixture("http_server.mjs"), {"stateful"}, dir.file("node.log"));
  vault::Server remote;
  remote.Name = "remote";
  remote.Kind = "http";
  remote.URL = upstream.url();
  // The header is configured in lower case and asked for below as X-Api-Key. The value is a
  // reference, and the hub has to put the stored secret in its place before it sends the request.
  remote.Headers = {{"x-api-key", "ref:remote/key"}};
  remote.Enabled = true;
  store->Update([&](vault::State& st) { st.Servers = {remote}; });

  Approvals approvals{5min};
  // No connector is set, so this takes the hub's real connection; it also runs without an audit
  // log and without a gate.
  Hub hub(*store, approvals, nullptr, nullptr, "");
  hub.Sync(base::Context::background());
  vault::Agent a;
  a.Name = "claude";
  a.Scopes = {"*"};
  Json result = callOn(hub, a, "remote__header", {{"name", "X-Api-Key"}});
  EXPECT_EQ(result["content"][0]["text"], "key-2718281828");
}

}  // namespace
}  // namespace kelvo::hub

namespace kelvo::hub {
namespace {

// A real stdio child: the environment is built from scratch, a configured
// PATH replaces the composed one, and standard error goes to the log file.
TEST(HubStdio, ChildEnvironmentAndLog) {
  const std::string node = mcp::testing::nodePath();
  const std::string everything = mcp::testing::peerScript("server-everything");
  if (node.empty() || everything.empty()) GTEST_FAIL() << mcp::testing::missingPeersText();
  testutil::TempDir dir;
  testutil::MemKeys keys;
  auto store = vault::Store::Open(dir.path(), keys);
  store->SetSecret("svc/token", "tok-1618033988", "");
  vault::Server s;
  // The space becomes "_" both in the tool prefix and in the log file's name, as the call and the
  // last check expect.
  s.Name = "every thing";
  s.Kind = "stdio";
  // The command is Node's own path, because the PATH configured for the child holds only a
  // directory where Node would not be found.
  s.Command = node;
  s.Args = {everything, "stdio"};
  s.Env = {{"PATH", "/only/here"}, {"TOKEN", "ref:svc/token"}};
  s.Enabled = true;
  store->Update([&](vault::State& st) { st.Servers = {s}; });

  // Gives USER a known value for the length of the test, since the child's environment takes it
  // from this process.
  testutil::ScopedEnv user("USER", "tester");
  Approvals approvals{5min};
  Hub hub(*store, approvals, nullptr, nullptr, dir.path());
  hub.Sync(base::Context::background());
  vault::Agent a;
  a.Name = "claude";
  a.Scopes = {"*"};
  // Sends "arguments": null and not an empty object, so the call also covers a tool that is given
  // no arguments.
  Json result = callOn(hub, a, "every_thing__get-env", nullptr);
  Json env = base::parseJSON(result["content"][0]["text"].get<std::string>());
  const char* home = std::getenv("HOME");
  // Compares the whole environment, so any further variable passed on from the test process would
  // fail it. An unset HOME is expected as an empty string and not as a missing entry.
  EXPECT_EQ(env, (Json{{"HOME", home != nullptr ? home : ""},
                       {"LANG", "en_US.UTF-8"},
                       {"PATH", "/only/here"},
                       {"TOKEN", "tok-1618033988"},
                       {"USER", "tester"}}));
  // Only the owner may read or write the log, as a child's standard error can hold anything it
  // prints.
  EXPECT_EQ(testutil::fileMode(dir.file("every_thing.log")), 0600);
}

}  // namespace
}  // namespace kelvo::hub
