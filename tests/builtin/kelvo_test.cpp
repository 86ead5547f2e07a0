/*
 * Drives the three tools of the built-in server through Kelvo::Call, with a vault store and a hub
 * behind it, and checks both the reply and what ends up in the store. The fixture opens the store
 * in a temporary directory, builds the hub on it and calls as the agent "claude". Each test puts a
 * Kelvo on that hub, calls a tool by name with JSON arguments and compares the text or error
 * message. Proposals are followed further, into the stored server entry, its note and the hub's
 * status.
 */
#include "builtin/kelvo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "testutil/mem_keys.h"
#include "testutil/testutil.h"

namespace kelvo::builtin {
namespace {

using namespace std::chrono_literals;
using base::Json;
using base::OJson;
using testutil::errorOf;

// The isError check doesn't stop the test, so the text is still returned for comparison. A reply
// without content throws from at() instead of passing as an empty string.
std::string resultText(const Json& r) {
  EXPECT_FALSE(r.contains("isError"));
  return r.at("content").at(0).at("text").get<std::string>();
}

class KelvoTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order written here: dir and keys
  // exist before the store opens, and store and approvals before the hub takes them. Moving the
  // fields around would break this.
  KelvoTest() : store(vault::Store::Open(dir.path(), keys)), hub(*store, approvals, nullptr, nullptr, "") {
    agent.Name = "claude";
  }

  // Without args the tool receives JSON null, not an empty object. status and list_secrets accept
  // that, while propose_server refuses it.
  Json call(Kelvo& k, const std::string& tool, const Json& args = nullptr) {
    return k.Call(base::Context::background(), agent, tool, args);
  }
  // Returns a copy of the list as it stands now, so fetch it again after each call that may change
  // the store.
  std::vector<vault::Server> servers() { return store->Snapshot().Servers; }

  testutil::TempDir dir;
  testutil::MemKeys keys;
  std::unique_ptr<vault::Store> store;
  hub::Approvals approvals{1min};
  hub::Hub hub;
  vault::Agent agent;
};

TEST_F(KelvoTest, Tools) {
  Kelvo k(hub);
  EXPECT_EQ(k.Name(), "kelvo");
  auto tools = k.Tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "status");
  EXPECT_EQ(tools[1].name, "list_secrets");
  EXPECT_EQ(tools[2].name, "propose_server");
  EXPECT_EQ(tools[0].hint("readOnlyHint"), true);
  EXPECT_EQ(tools[1].hint("readOnlyHint"), true);
  // propose_server writes to the store, so it carries no annotations at all, not even a
  // readOnlyHint of false.
  EXPECT_TRUE(tools[2].annotations.is_null());

  // Only name and kind are required by the schema. Whether command or url is needed depends on the
  // kind, and that is checked when the tool is called.
  const Json& schema = tools[2].inputSchema;
  EXPECT_EQ(schema.at("required"), Json::array({"name", "kind"}));
  EXPECT_EQ(schema.at("properties").at("kind").at("enum"), Json::array({"stdio", "http"}));
  EXPECT_EQ(schema.at("properties").at("args").at("items"), Json({{"type", "string"}}));
  EXPECT_EQ(schema.at("properties").at("env").at("additionalProperties"), Json({{"type", "string"}}));
  EXPECT_FALSE(k.NeedsApproval("propose_server"));
  EXPECT_FALSE(k.Outbound());
}

TEST_F(KelvoTest, StatusListsServersAfterTheBox) {
  // The callback supplies the box object, whose keys are printed in the order given here. With no
  // servers to list, the reply has null, not an empty array.
  Kelvo bare(hub, [] { return OJson{{"dravlen", "ok"}, {"masking", true}}; });
  EXPECT_EQ(resultText(call(bare, "status")),
            "{\n  \"box\": {\n    \"dravlen\": \"ok\",\n    \"masking\": true\n  },\n  \"servers\": null\n}");

  store->Update([](vault::State& s) {
    vault::Server srv;
    srv.Name = "github";
    srv.Kind = "stdio";
    srv.Command = "/usr/bin/false";
    s.Servers.push_back(srv);
  });
  // Lets the hub pick up the entry just stored before its status is read.
  hub.Sync(base::Context::background());
  auto k = std::make_shared<Kelvo>(hub);
  hub.AddBuiltin(k);

  OJson got = base::parseOrderedJSON(resultText(call(*k, "status")));
  ASSERT_EQ(got.size(), 1u) << "no box without a status source";
  const OJson& list = got.at("servers");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "github");
  EXPECT_EQ(list[0].at("state"), "disabled");
  EXPECT_EQ(list[1].at("name"), "kelvo");
  EXPECT_EQ(list[1].at("kind"), "builtin");
  EXPECT_EQ(list[1].at("tool_names"), OJson::array({"status", "list_secrets", "propose_server"}));
}

TEST_F(KelvoTest, ListSecretsGivesNamesOnly) {
  Kelvo k(hub);
  EXPECT_EQ(resultText(call(k, "list_secrets")), "null");
  // Stored in reverse order on purpose of the check: the names come back sorted. Comparing the
  // whole text also proves that neither value is in it.
  store->SetSecret("zeta", "value-z", "");
  store->SetSecret("github/token", "ghp_verysecret", "");
  const std::string text = resultText(call(k, "list_secrets"));
  EXPECT_EQ(text, "[\n  \"github/token\",\n  \"zeta\"\n]");
}

// All rows share one store, so accepted drafts pile up and the order of rows matters. Rejected
// rows may use the name gh before the accepted one because a refusal stores nothing. Later rows
// named gh still get a type error, not a duplicate error, since the arguments are decoded first.
TEST_F(KelvoTest, ProposeServer) {
  // Makes ref:github resolvable in the "secrets" row, so that only ref:missing is reported there.
  // The plain value x is not a reference and is not looked up.
  store->SetSecret("github", "ghp_x", "");
  struct Case {
    const char* what;
    Json args;
    std::string wantError;  // "" when the draft is saved
    std::string wantText;   // checked when set
  };
  // The size rows sit one past the limit: 4097 bytes against 4096, and 65 arguments against 64.
  // The command and url rule covers stdio and http only, so the kind unix is saved with neither.
  const Case cases[] = {
      {"double underscore", {{"name", "git__hub"}, {"kind", "stdio"}, {"command", "/bin/gh"}},
       "invalid server name \"git__hub\"", ""},
      {"empty name", {{"kind", "stdio"}, {"command", "/bin/gh"}}, "invalid server name \"\"", ""},
      {"space in name", {{"name", "my server"}, {"kind", "http"}, {"url", "http://127.0.0.1:1/mcp"}},
       "invalid server name \"my server\"", ""},
      {"dot and slash", {{"name", "acme.io/files"}, {"kind", "http"}, {"url", "http://127.0.0.1:1/mcp"}}, "",
       "Draft \"acme.io/files\" saved. The user must confirm it in the Kelvorin app before it starts."},
      {"stdio without command", {{"name", "gh"}, {"kind", "stdio"}, {"url", "http://x"}},
       "stdio needs command, http needs url", ""},
      {"http without url", {{"name", "gh"}, {"kind", "http"}, {"command", "/bin/gh"}},
       "stdio needs command, http needs url", ""},
      {"unknown kind", {{"name", "socket"}, {"kind", "unix"}}, "", ""},
      {"secrets", {{"name", "gh"}, {"kind", "stdio"}, {"command", "/bin/gh"},
                   {"env", {{"TOKEN", "ref:github"}, {"OTHER", "ref:missing"}, {"PLAIN", "x"}}}}, "",
       "Draft \"gh\" saved. The user must confirm it in the Kelvorin app before it starts. "
       "Missing secrets the user should add in the app: missing."},
      {"null arguments", nullptr, "unexpected end of JSON input", ""},
      {"wrong type", {{"name", "gh"}, {"kind", "stdio"}, {"args", "-v"}},
       "json: cannot unmarshal string into field \"args\" of type []string", ""},
      {"wrong map value", {{"name", "gh"}, {"kind", "http"}, {"headers", {{"X", 1}}}},
       "json: cannot unmarshal number into field \"headers\" of type string", ""},
      {"a built-in's name", {{"name", "chats"}, {"kind", "http"}, {"url", "http://127.0.0.1:1/mcp"}},
       "invalid server name \"chats\"", ""},
      {"escape sequence", {{"name", "esc"}, {"kind", "stdio"}, {"command", "/bin/ok\u001b[2K"}},
       "the command holds a control character: \"/bin/ok\\x1b[2K\"", ""},
      {"line break in a header", {{"name", "hdr"}, {"kind", "http"}, {"url", "http://x"}, {"headers", {{"X", "a\r\nY: b"}}}},
       "a header value holds a control character: \"a\\r\\nY: b\"", ""},
      {"huge note", {{"name", "big"}, {"kind", "stdio"}, {"command", "/bin/x"}, {"note", std::string(4097, 'n')}},
       "proposal too large: the note is over 4096 bytes", ""},
      {"huge kind", {{"name", "big"}, {"kind", std::string(4097, 'k')}, {"command", "/bin/x"}},
       "proposal too large: the kind is over 4096 bytes", ""},
      {"many arguments", {{"name", "many"}, {"kind", "stdio"}, {"command", "/bin/x"}, {"args", std::vector<std::string>(65, "a")}},
       "proposal too large: more than 64 arguments", ""},
  };
  Kelvo k(hub);
  // Counts the accepted rows so far. Comparing it after every row ties an unexpected entry to the
  // row that stored it.
  std::size_t saved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.wantError.empty()) {
      EXPECT_EQ(errorOf([&] { call(k, "propose_server", c.args); }), c.wantError);
      EXPECT_EQ(servers().size(), saved) << "nothing stored";
      continue;
    }
    std::string text = resultText(call(k, "propose_server", c.args));
    if (!c.wantText.empty()) {
      EXPECT_EQ(text, c.wantText);
    }
    auto list = servers();
    // New drafts are appended, so back() below is the one this row created.
    ASSERT_EQ(list.size(), ++saved);
    const vault::Server& s = list.back();
    EXPECT_EQ(s.Name, c.args.at("name"));
    EXPECT_EQ(s.Kind, c.args.at("kind"));
    EXPECT_TRUE(s.Draft);
    EXPECT_FALSE(s.Enabled);
    EXPECT_EQ(s.Approval, "");
  }

  // Index 2 is the third accepted row, after acme.io/files and socket. The entry is copied because
  // the list returned by servers() is gone at the end of this statement.
  const auto gh = servers()[2];
  EXPECT_EQ(gh.Command, "/bin/gh");
  EXPECT_EQ(gh.Env, (std::map<std::string, std::string>{{"TOKEN", "ref:github"}, {"OTHER", "ref:missing"}, {"PLAIN", "x"}}))
      << "references are stored, never resolved";
}

// env is searched before headers, each in key order: A gives env-a, B gives env-b, then
// Authorization gives env-a again. A secret used twice is named twice.
TEST_F(KelvoTest, ProposeServerMissingSecretsInOrder) {
  Kelvo k(hub);
  std::string text = resultText(call(k, "propose_server",
                                     {{"name", "api"},
                                      {"kind", "http"},
                                      {"url", "http://127.0.0.1:1/mcp"},
                                      {"env", {{"B", "ref:env-b"}, {"A", "ref:env-a"}}},
                                      {"headers", {{"Authorization", "ref:env-a"}}}}));
  EXPECT_TRUE(text.ends_with(" Missing secrets the user should add in the app: env-a, env-b, env-a.")) << text;
}

TEST_F(KelvoTest, DuplicateNameKeepsTheExistingServer) {
  store->Update([](vault::State& s) {
    vault::Server srv;
    srv.Name = "github";
    srv.Kind = "http";
    srv.URL = "https://example.invalid/mcp";
    srv.Enabled = true;
    s.Servers.push_back(srv);
  });
  // The proposal differs from the stored entry in kind and command, so comparing the whole encoded
  // state would reveal an overwrite or merge as well as an extra entry.
  const vault::State before = store->Snapshot();
  Kelvo k(hub);
  EXPECT_EQ(errorOf([&] { call(k, "propose_server", {{"name", "github"}, {"kind", "stdio"}, {"command", "/bin/x"}}); }),
            "server \"github\" already exists");
  EXPECT_EQ(vault::encodeState(store->Snapshot()), vault::encodeState(before));
}

TEST_F(KelvoTest, ProposalNoteNamesTheAgent) {
  const std::pair<Json, std::string> cases[] = {
      {"needs GitHub", "Proposed by claude. needs GitHub"},
      {"  ", "Proposed by claude."},
      {nullptr, "Proposed by claude."},
  };
  Kelvo k(hub);
  int i = 0;
  for (const auto& [note, want] : cases) {
    // Numbered names s0, s1 and s2 keep the rows from failing as duplicates. The null row leaves
    // the note key out entirely, and a note of only spaces gives the same result.
    Json args = {{"name", "s" + std::to_string(i++)}, {"kind", "http"}, {"url", "http://127.0.0.1:1/mcp"}};
    if (!note.is_null()) args["note"] = note;
    call(k, "propose_server", args);
    EXPECT_EQ(servers().back().Note, want) << note;
  }
}

// Sync is never called here: the proposal itself has to bring the draft to the hub. That may
// happen after the call returns, so the status is polled until the server shows up.
TEST_F(KelvoTest, ProposalStartsASync) {
  Kelvo k(hub);
  call(k, "propose_server", {{"name", "later"}, {"kind", "stdio"}, {"command", "/bin/x"}});
  std::string state;
  testutil::waitFor([&] {
    for (const auto& s : hub.Status()) {
      if (s.Name == "later") state = s.State;
    }
    return !state.empty();
  });
  EXPECT_EQ(state, "draft");
}

TEST_F(KelvoTest, AnAgentsDraftsWaitingForTheUserAreCapped) {
  Kelvo k(hub);
  for (int i = 0; i < 10; ++i) {
    call(k, "propose_server", {{"name", "d" + std::to_string(i)}, {"kind", "stdio"}, {"command", "/bin/x"}});
  }
  // d0 to d9 fill the allowance of ten. The refused d10 is accepted further down under the same
  // name, which works only because nothing was stored for it here.
  EXPECT_EQ(errorOf([&] { call(k, "propose_server", {{"name", "d10"}, {"kind", "stdio"}, {"command", "/bin/x"}}); }),
            "10 drafts proposed by claude are waiting for the user; they must be confirmed or removed first");
  // Another agent has its own allowance, one whose name begins with this
  // one's too; a confirmed draft frees a place.
  agent.Name = "codex";
  call(k, "propose_server", {{"name", "c0"}, {"kind", "stdio"}, {"command", "/bin/x"}});
  // A draft of this agent has a note starting "Proposed by claude.2.", which also begins with
  // "Proposed by claude.", so a plain prefix match on notes would count it against the wrong
  // agent.
  agent.Name = "claude.2";
  call(k, "propose_server", {{"name", "c1"}, {"kind", "stdio"}, {"command", "/bin/x"}});
  agent.Name = "claude";
  // Entry 0 is d0, the first draft stored, so claude is back to nine waiting drafts and d10 fits.
  store->Update([](vault::State& st) { st.Servers[0].Draft = false; });
  call(k, "propose_server", {{"name", "d10"}, {"kind", "stdio"}, {"command", "/bin/x"}});
  // Ten drafts d0 to d9, then c0, c1 and finally d10 make 13.
  EXPECT_EQ(servers().size(), 13u);
}

TEST_F(KelvoTest, UnknownTool) {
  Kelvo k(hub);
  EXPECT_EQ(errorOf([&] { call(k, "delete_server"); }), "unknown tool \"delete_server\"");
}

}  // namespace
}  // namespace kelvo::builtin
