// The "telegram" provider: the agent talks to people through the user's own
// Telegram bot. The bot token stays in the vault; agents never see it, and no
// error text carries it (it is part of every request URL).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/hub.h"
#include "net/http_client.h"
#include "vault/vault.h"

namespace kelvo::builtin {

class Telegram : public hub::Builtin {
 public:
  explicit Telegram(vault::Store& store) : Store(store) {}

  std::string Name() const override { return "telegram"; }
  // get_me, get_updates, send_message.
  std::vector<mcp::Tool> Tools() const override;
  // Throws base::Error for bad arguments, a missing token, a failed request
  // or a refusal by the Bot API.
  mcp::Json Call(const base::Context& ctx, const vault::Agent& agent, const std::string& tool,
                 const mcp::Json& arguments) override;
  bool Outbound() const override { return true; }

  vault::Store& Store;
  std::string SecretName;  // the secret holding the bot token; "" means "telegram/bot"
  std::string BaseURL;     // "" means "https://api.telegram.org"
  // The client for Bot API calls; none means one with a 30-second limit per
  // call.
  std::optional<net::HttpClient> Client;

 private:
  // The raw "result" of a Bot API method, as text and decoded.
  struct Reply {
    std::string raw;
    base::Json value;
  };
  Reply api(const base::Context& ctx, const std::string& method, const std::map<std::string, std::string>& params);

  std::mutex mu_;
  // The next update to fetch; kept in memory only, so a restarted daemon
  // shows what Telegram still holds as unread.
  std::int64_t offset_ = 0;
};

}  // namespace kelvo::builtin
