// kelvo agents, connect and disconnect: the daemon's agent integrations
// listed and switched.
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/cli.h"
#include "cli/reply.h"
#include "net/http_types.h"

namespace kelvo::cli {
namespace {

using base::Error;
using base::Json;

// Used by both the table and the text after connecting, so a change of either word shows in both.
std::string yesNo(const Json& integration, std::string_view key) { return flag(integration, key) ? "yes" : "—"; }

// The note of an integration: what went wrong, else why it cannot mask.
std::string noteOf(const Json& integration) {
  if (std::string err = cell(integration, "error"); !err.empty()) return err;
  // The masking note is only an explanation for an integration that cannot mask; with can_mask set
  // it is dropped even if the daemon sent one.
  return flag(integration, "can_mask") ? "" : cell(integration, "masking_note");
}

// Shared by connect and disconnect, which differ only in enabled. A failed request throws, so
// neither prints its message unless the daemon accepted the switch.
Json switchIntegration(const std::string& name, bool enabled) {
  Client c = mustClient();
  base::OJson body = base::OJson::object();
  body["enabled"] = enabled;
  Json reply;
  // One path segment, escaped so that no name reaches another route; the
  // daemon answers names it does not know.
  c.Do("POST", "/api/integrations/" + net::escapePathSegment(name), &body, &reply);
  return reply;
}

}  // namespace

// Rows keep the order of the reply; unlike serversTable, nothing is sorted here.
std::string integrationsTable(const Json& integrations) {
  std::string table = "AGENT\tINSTALLED\tON\tMCP\tMASKING\tARCHIVE\tNOTE\n";
  for (const Json& i : entries(integrations)) {
    table += cell(i, "name") + "\t" + yesNo(i, "installed") + "\t" + yesNo(i, "enabled") + "\t" + yesNo(i, "mcp") +
             "\t" + yesNo(i, "masking") + "\t" + yesNo(i, "archive") + "\t" + noteOf(i) + "\n";
  }
  return alignTable(table);
}

// The yes and dash values come from the daemon's reply, not from what was asked for, so "is on"
// can stand beside a part that is not active.
std::string connectedText(const Json& integration) {
  std::string out = cell(integration, "title") + " is on: MCP " + yesNo(integration, "mcp") + ", masking " +
                    yesNo(integration, "masking") + ", archive " + yesNo(integration, "archive") + ".\n";
  if (!flag(integration, "can_mask")) {
    if (std::string note = cell(integration, "masking_note"); !note.empty()) out += "Note: " + note + "\n";
  }
  return out + "Start a new session of the agent to pick it up.\n";
}

// Only the title is taken from the reply; the rest is fixed and relies on the request having
// succeeded.
std::string disconnectedText(const Json& integration) {
  return cell(integration, "title") + " is off: Kelvorin entries removed from its config.\n";
}

void agentsCommand(const Args& /*args*/) {
  Client c = mustClient();
  Json reply;
  c.Do("GET", "/api/integrations", nullptr, &reply);
  std::fputs(integrationsTable(reply).c_str(), stdout);
}

void connectCommand(const Args& args) {
  // The names in the usage text are a hint and not a check. Another name is still sent, and the
  // daemon's error is what the user sees.
  if (args.size() != 1) throw Error("usage: kelvo connect claude|codex|qwen|cursor   (kelvo agents to see all)");
  std::fputs(connectedText(switchIntegration(args[0], true)).c_str(), stdout);
}

void disconnectCommand(const Args& args) {
  if (args.size() != 1) throw Error("usage: kelvo disconnect claude|codex|qwen|cursor");
  std::fputs(disconnectedText(switchIntegration(args[0], false)).c_str(), stdout);
}

}  // namespace kelvo::cli
