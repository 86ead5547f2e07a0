// The "kelvo" provider: lets an agent see what Kelvorin offers and propose
// new MCP servers. Proposals are stored as disabled drafts; only the user,
// in the app, can turn one into a running server. Secret values never leave
// the vault through it: the agent sees names only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "hub/hub.h"

namespace kelvo::builtin {

class Kelvo : public hub::Builtin {
 public:
  // status adds the daemon's own state (the "box" member of status); may be
  // empty.
  explicit Kelvo(hub::Hub& hub, std::function<base::OJson()> status = {}) : Hub(hub), Status(std::move(status)) {}

  std::string Name() const override { return "kelvo"; }
  // status, list_secrets, propose_server.
  std::vector<mcp::Tool> Tools() const override;
  // Throws base::Error for bad arguments, a refused proposal or an unknown
  // tool.
  mcp::Json Call(const base::Context& ctx, const vault::Agent& agent, const std::string& tool,
                 const mcp::Json& arguments) override;

  hub::Hub& Hub;
  std::function<base::OJson()> Status;

 private:
  mcp::Json proposeServer(const vault::Agent& agent, const mcp::Json& arguments);
};

}  // namespace kelvo::builtin
