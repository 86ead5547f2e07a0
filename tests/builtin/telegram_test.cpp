/*
 * Runs the Telegram tools against a local HTTP server in place of the Bot API and checks both
 * ends: the form each tool sends, and the text or error the agent gets back. A test queues replies
 * with answer(), makes calls through the fixture and reads the recorded requests with seen().
 * Replies are handed out in the order queued, one per request, so each must be queued before the
 * call that is to receive it. The fixture stores the bot token as a secret and points BaseURL at
 * the local server. The read offset carries over from one get_updates call to the next within a
 * test.
 */
#include "builtin/telegram.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>

#include "base/error.h"
#include "base/strings.h"
#include "net/http_types.h"
#include "testutil/mem_keys.h"
#include "testutil/peers.h"
#include "testutil/testutil.h"

namespace kelvo::builtin {
namespace {

using base::Json;
using testutil::errorOf;

// The unreachable-API test searches the error for the word SECRET, so a different value must keep
// that word or the check proves nothing.
constexpr const char* kToken = "123456:SECRET-token";

// Decodes a form-encoded body. An empty body gives an empty map, a key without "=" gets an empty
// value, and the last of several equal keys wins.
std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& pair : base::split(body, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Plus signs become spaces before the percent escapes are decoded. The other way round,
    // "bye%2B1" would first turn into "bye+1" and then wrongly into "bye 1".
    auto decode = [](std::string s) {
      for (char& c : s) {
        if (c == '+') c = ' ';
      }
      return net::unescapePath(s);
    };
    // Only the first "=" separates, so "a=b=c" gives the key a and the value "b=c".
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

// A stand-in for the Bot API: records each request and answers the next
// scripted reply (or {"ok":true,"result":true} once the script runs out).
class FakeBotAPI {
 public:
  struct Seen {
    std::string method, path, contentType;
    std::map<std::string, std::string> form;
  };
  struct Reply {
    int status;
    std::string body;
  };

  FakeBotAPI()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          Reply reply{200, R"({"ok":true,"result":true})"};
          {
            // Recording the request and taking its reply happen under one lock, so the order in
            // seen_ matches the order in which replies are used. The lock is released before the
            // response is written.
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.path, r.headers.get("Content-Type"), parseForm(r.body)});
            if (!script_.empty()) {
              reply = script_.front();
              script_.pop_front();
            }
          }
          // Every reply is labelled as JSON, even the HTML page in the failure test, so the client
          // can't tell them apart by content type.
          w.header().set("Content-Type", "application/json");
          w.writeHeader(reply.status);
          w.write(reply.body);
        }) {}

  void answer(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    script_.push_back({status, std::move(body)});
  }
  // Returns a copy made under the lock. It doesn't grow with later requests, so call it again
  // after further tool calls.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string origin() const { return server_.url(""); }

 private:
  std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<Seen> seen_;
  // Declared last because its handler uses the mutex, the script and the record: they exist before
  // the server is built and outlive it on destruction.
  mcp::testing::LocalServer server_;
};

std::string resultText(const Json& r) {
  EXPECT_FALSE(r.contains("isError"));
  return r.at("content").at(0).at("text").get<std::string>();
}

class TelegramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = vault::Store::Open(dir.path(), keys);
    store->SetSecret("telegram/bot", kToken, "");
    tg = std::make_unique<Telegram>(*store);
    // Telegram appends "/bot", the token and the method name to this, so the origin has no path of
    // its own.
    tg->BaseURL = api.origin();
  }
  Json call(const std::string& tool, const Json& args = nullptr) {
    return tg->Call(base::Context::background(), agent, tool, args);
  }
  std::string callError(const std::string& tool, const Json& args = nullptr) {
    return errorOf([&] { call(tool, args); });
  }

  testutil::TempDir dir;
  testutil::MemKeys keys;
  std::unique_ptr<vault::Store> store;
  FakeBotAPI api;
  std::unique_ptr<Telegram> tg;
  vault::Agent agent = [] {
    vault::Agent a;
    a.Name = "claude";
    return a;
  }();
};

TEST_F(TelegramTest, ToolsInOrder) {
  auto tools = tg->Tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "get_me");
  EXPECT_EQ(tools[1].name, "get_updates");
  EXPECT_EQ(tools[2].name, "send_message");
  EXPECT_EQ(tools[0].hint("readOnlyHint"), true);
  EXPECT_EQ(tools[1].hint("readOnlyHint"), true);
  EXPECT_TRUE(tools[2].annotations.is_null());
  EXPECT_EQ(tools[2].inputSchema.at("required"), Json::array({"chat_id", "text"}));
  EXPECT_TRUE(tg->Outbound());
  EXPECT_FALSE(tg->NeedsApproval("send_message"));
  EXPECT_EQ(tg->Name(), "telegram");
}

TEST_F(TelegramTest, WithoutTokenEveryToolAsksForIt) {
  // The secret goes away after the Telegram object was built, so the error shows that the token is
  // looked up at call time. The same holds for SecretName, changed below.
  store->DeleteSecret("telegram/bot");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"get_me", nullptr},
           {"get_updates", nullptr},
           {"send_message", {{"chat_id", 5}, {"text", "hi"}}},
       }) {
    EXPECT_EQ(callError(tool, args), "add the bot token to Kelvorin as secret \"telegram/bot\"") << tool;
  }
  EXPECT_TRUE(api.seen().empty());

  tg->SecretName = "bots/helper";
  EXPECT_EQ(callError("get_me"), "add the bot token to Kelvorin as secret \"bots/helper\"");
}

TEST_F(TelegramTest, GetMeReturnsTheResultAsSentWithTheTokenInThePath) {
  // The id is above 2^53, so passing it through a double would change its digits. Sorting the keys
  // would put first_name first, so the exact comparison also shows that their order is kept.
  api.answer(R"({"ok":true,"result":{"id":98765432109876543,"is_bot":true,"first_name":"Helper"}})");
  EXPECT_EQ(resultText(call("get_me")), R"({"id":98765432109876543,"is_bot":true,"first_name":"Helper"})");
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, std::string("/bot") + kToken + "/getMe");
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_TRUE(seen[0].form.empty());
}

// Builds a successful getUpdates reply with one private text message per id. An empty list gives
// an empty result array.
std::string updatesReply(const std::vector<std::int64_t>& ids) {
  Json result = Json::array();
  for (auto id : ids) {
    result.push_back({{"update_id", id},
                      {"message",
                       {{"message_id", id * 10}, {"date", 1740824130}, {"text", "m"}, {"chat", {{"id", 1}, {"type", "private"}}}}}});
  }
  return base::encodeJSON(Json{{"ok", true}, {"result", result}});
}

// The offset is one more than the highest update id marked as read: 41 gives 42. A reply only
// affects the requests after it, so the fifth call is there to show that id 39 didn't pull the
// offset back to 40. An empty reply leaves it alone too.
TEST_F(TelegramTest, GetUpdatesAdvancesTheOffsetOnlyWhenMarkingRead) {
  api.answer(updatesReply({40, 41}));
  call("get_updates", {{"mark_read", false}});
  api.answer(updatesReply({40, 41}));
  call("get_updates");  // marks read
  api.answer(updatesReply({}));
  call("get_updates");
  api.answer(updatesReply({39}));  // an older id never lowers the offset
  call("get_updates");
  api.answer(updatesReply({}));
  call("get_updates", Json::object());

  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].form.count("offset"), 0u) << "no offset before anything was read";
  EXPECT_EQ(seen[1].form.count("offset"), 0u) << "mark_read false keeps the offset";
  EXPECT_EQ(seen[2].form["offset"], "42");
  EXPECT_EQ(seen[3].form["offset"], "42");
  EXPECT_EQ(seen[4].form["offset"], "42");
  EXPECT_EQ(seen[0].path, std::string("/bot") + kToken + "/getUpdates");
  EXPECT_EQ(seen[0].form["timeout"], "0");
  // The form field holds a JSON array as text. The empty edit list of other update kinds is not
  // requested, only messages.
  EXPECT_EQ(seen[0].form["allowed_updates"], R"(["message"])");
}

// Values from 1 to 100 are passed on. Anything outside falls back to the default of 50 and is not
// clamped, so 500 gives 50, not 100.
TEST_F(TelegramTest, GetUpdatesLimit) {
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "50"},
      {{{"limit", 0}}, "50"},
      {{{"limit", 500}}, "50"},
      {{{"limit", -3}}, "50"},
      {{{"limit", 1}}, "1"},
      {{{"limit", 100}}, "100"},
  };
  for (const auto& [args, want] : cases) {
    api.answer(updatesReply({}));
    call("get_updates", args);
    EXPECT_EQ(api.seen().back().form["limit"], want) << args;
  }
}

TEST_F(TelegramTest, GetUpdatesMessageRecords) {
  // The first update has no text, so its caption is used, and unknown fields are dropped. The
  // second has both, and the text wins. The third holds an edited_message, so it is neither listed
  // nor counted.
  api.answer(R"({"ok":true,"result":[
    {"update_id":7,"message":{"message_id":70,"date":1740824130,"caption":"a photo",
      "chat":{"id":-100200,"type":"supergroup","title":"Team <dev>"},
      "from":{"id":5,"first_name":"Ann","extra":1}},"unknown":true},
    {"update_id":9,"message":{"message_id":90,"date":0,"text":"hi","caption":"ignored",
      "chat":{"id":5,"type":"private"},
      "from":{"id":5,"first_name":"Ann","last_name":"Lee","username":"annlee"}}},
    {"update_id":10,"edited_message":{"message_id":1}}
  ]})");
  // The js delimiter is needed because the text contains a closing parenthesis followed by a
  // quote, after @annlee, which would end a plain raw string. The private chat has no title, so
  // chat_title is left out, while a date of 0 is still printed, as the start of 1970.
  const std::string want = R"js({
  "count": 2,
  "messages": [
    {
      "update_id": 7,
      "chat_id": -100200,
      "chat_type": "supergroup",
      "chat_title": "Team \u003cdev\u003e",
      "message_id": 70,
      "from": "Ann",
      "date": "2025-03-01T10:15:30Z",
      "text": "a photo"
    },
    {
      "update_id": 9,
      "chat_id": 5,
      "chat_type": "private",
      "message_id": 90,
      "from": "Ann Lee (@annlee)",
      "date": "1970-01-01T00:00:00Z",
      "text": "hi"
    }
  ]
})js";
  EXPECT_EQ(resultText(call("get_updates")), want);

  // The highest id before this call was 10, from the update that was not listed, so this request
  // carries offset 11.
  api.answer(updatesReply({}));
  EXPECT_EQ(resultText(call("get_updates")), "{\n  \"count\": 0,\n  \"messages\": []\n}");
  EXPECT_EQ(api.seen().back().form["offset"], "11") << "updates without a message count as read too";
}

// Types are checked strictly: the string "5" is not turned into a number and 1.5 is not cut to 1.
// The same decoding errors apply to the API's own reply, as the quoted update_id shows.
TEST_F(TelegramTest, BadInputIsTheToolsError) {
  EXPECT_EQ(callError("get_updates", {{"limit", "5"}}), "json: cannot unmarshal string into field \"limit\" of type int");
  EXPECT_EQ(callError("send_message", {{"chat_id", 1.5}, {"text", "x"}}),
            "json: cannot unmarshal number into field \"chat_id\" of type int64");
  api.answer(R"({"ok":true,"result":[{"update_id":"7"}]})");
  EXPECT_EQ(callError("get_updates"), "json: cannot unmarshal string into field \"update_id\" of type int64");
  EXPECT_EQ(callError("delete_chat"), "unknown tool \"delete_chat\"");
}

TEST_F(TelegramTest, SendMessage) {
  // Text made up only of whitespace counts as missing. Both refusals come before any request is
  // sent.
  EXPECT_EQ(callError("send_message", {{"chat_id", 5}, {"text", " \n\t "}}), "chat_id and text are required");
  EXPECT_EQ(callError("send_message", {{"text", "hello"}}), "chat_id and text are required");
  EXPECT_TRUE(api.seen().empty());

  api.answer(R"({"ok":true,"result":{"message_id":7,"chat":{"id":-5}}})");
  // The text must arrive with its outer spaces, "&" and "+" intact: whitespace matters for the
  // emptiness check only, and an unescaped "&" would split the form field.
  EXPECT_EQ(resultText(call("send_message", {{"chat_id", -5}, {"text", " Hi & bye+1 "}, {"reply_to_message_id", 3}})),
            "Sent, message_id 7");
  // A result that is not an object carries no message id. The send still counts as done and
  // reports 0.
  api.answer(R"({"ok":true,"result":true})");
  EXPECT_EQ(resultText(call("send_message", {{"chat_id", 9}, {"text", "x"}})), "Sent, message_id 0");

  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(seen[0].form, (std::map<std::string, std::string>{
                              {"chat_id", "-5"}, {"text", " Hi & bye+1 "}, {"reply_to_message_id", "3"}}));
  // Without reply_to_message_id the field is left out of the form, not sent empty or as 0.
  EXPECT_EQ(seen[1].form, (std::map<std::string, std::string>{{"chat_id", "9"}, {"text", "x"}}));
}

// The API's description is used when the reply has one, otherwise the HTTP status. In the last
// case ok is a string, not a boolean, so the reply is rejected although its status is 200. The
// errors name the API method, getMe, not the tool, get_me.
TEST_F(TelegramTest, FailedCalls) {
  api.answer("<html><body>Bad Gateway</body></html>", 502);
  EXPECT_EQ(callError("get_me"), "telegram getMe: HTTP 502");
  api.answer(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", 400);
  EXPECT_EQ(callError("send_message", {{"chat_id", 5}, {"text", "x"}}),
            "telegram sendMessage: Bad Request: chat not found");
  api.answer(R"({"ok":"yes"})");
  EXPECT_EQ(callError("get_me"), "telegram getMe: HTTP 200");
}

TEST_F(TelegramTest, OversizedReplyIsCutAndRejected) {
  // 9 << 20 is 9,437,184 bytes of payload. Cutting the body loses the closing quote and brace, so
  // what remains is not valid JSON and the call fails despite status 200.
  api.answer(R"({"ok":true,"result":")" + std::string(9 << 20, 'a') + "\"}");
  EXPECT_EQ(callError("get_me"), "telegram getMe: HTTP 200");
}

TEST_F(TelegramTest, UnreachableAPIKeepsTheTokenOutOfTheError) {
  // A bound socket that never listens refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, which lets the system choose a free one at bind. getsockname then reads
  // back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  tg->BaseURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The socket stays open during the call, so that no other process can take the port and answer.
  std::string err = callError("get_me");
  ::close(fd);
  EXPECT_EQ(err, "telegram getMe: request failed");
  // The token is part of the request path, so an error that quoted the URL would show it to the
  // agent.
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::builtin
