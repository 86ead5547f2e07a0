// The kelvo command line: a thin client of the daemon's admin API, plus
// `serve`, which turns the executable into the daemon itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "net/http_client.h"
#include "vault/state.h"

namespace kelvo::cli {

using Args = std::vector<std::string>;

// Runs the command line; returns the exit status.
int run(const Args& args);

const std::string& usageText();

// The connection to the daemon.
struct Client {
  std::string base;   // "http://" + listen address, no trailing slash
  std::string token;  // the admin token
  net::HttpClient http{std::chrono::seconds(60)};

  // Sends one admin request with the admin token. path is appended to base
  // unchanged (callers escape what they put in it). When body is given it is
  // sent as JSON; when out is given the reply is decoded into it. Throws
  // base::Error with the daemon's own error text, or with the texts for a
  // daemon that cannot be reached or does not answer in time.
  void Do(const std::string& method, const std::string& path, const base::OJson* body = nullptr,
          base::Json* out = nullptr) const;
};

// The daemon's listen address from "daemon.json", or "127.0.0.1:47390".
std::string listenAddr();
// Reads the admin token; throws when the daemon has never run.
Client newClient();
// newClient, or the error line and exit status 1.
Client mustClient();

// Every value of the flag, in order, and the other arguments.
std::pair<std::vector<std::string>, Args> flagValues(const Args& args, const std::string& name);
// The last value of the flag (or def), and the other arguments.
std::pair<std::string, Args> flagValue(const Args& args, const std::string& name, const std::string& def);
// "KEY=VALUE" (or "KEY: VALUE") texts as a map; nullopt for an empty list.
std::optional<std::map<std::string, std::string>> kv(const std::vector<std::string>& list);
// A secret typed at a hidden prompt, or piped in.
std::string readSecretValue(const std::string& label);
// The absolute path of an executable.
std::string lookPath(const std::string& command);

// Terminal helpers (terminal.cpp).
bool stdinIsTerminal();
// Writes the prompt to stderr and reads one line from the terminal on stdin
// with echo off.
std::string readHiddenLine(const std::string& prompt);
// Reads all of stdin.
std::string readAllStdin();

// Aligns tab-separated cells (table.cpp): every cell but the last of its
// line is padded to the widest cell of its column plus 2 spaces, widths in
// code points. Lines end with "\n"; the header is simply the first line.
std::string alignTable(std::string_view text);

// Administrative commands (commands.cpp); each takes the arguments after
// its command word and throws base::Error for the error line.
void statusCommand(const Args& args);
void secretCommand(const Args& args);
void serverCommand(const Args& args);
void agentCommand(const Args& args);
void maskCommand(const Args& args);
void approvalsCommand(const Args& args);
void chatsCommand(const Args& args);
// The texts of kelvo chats for the daemon's replies (chats.cpp).
std::string chatsSearchText(const base::Json& reply);
std::string chatsShowText(const base::Json& reply);
std::string chatsProjectsText(const base::Json& reply);
std::string chatsSyncText(const base::Json& report);
std::string chatsStatusText(const base::Json& status);
void activityCommand(const Args& args);

// kelvo run [--] COMMAND [ARGS...] (run.cpp): the program with its model
// traffic through the masking proxy, on a credential of its own that is
// deleted when it ends. Returns the program's exit status (255 when a
// signal ended it); throws base::Error when it cannot be started.
int runCommand(const Args& args);

// What those commands print, built from the daemon's decoded replies.
std::string statusReport(const base::Json& reply);       // GET /api/status
std::string secretsTable(const base::Json& items);       // GET /api/secrets
std::string serversTable(const base::Json& views);       // GET /api/servers
std::string agentsTable(const base::Json& agents, const base::Time& now);  // GET /api/agents
std::string approvalsList(const base::Json& pending, const base::Time& now);  // GET /api/approvals
std::string activityTable(const base::Json& events);                        // GET /api/activity
// The stderr line of `mask`: found counts, time and whether the round trip
// gave the input back.
std::string maskSummary(const base::Json& reply, const std::string& input);

struct ScopesTTL {
  std::vector<std::string> scopes;
  std::chrono::nanoseconds ttl{0};  // 0: no expiry
  Args rest;
};
// --scopes (default "*", split at commas) and --ttl (default 2160h).
ScopesTTL parseScopesTTL(const Args& args);
// Hours with fractions, as the daemon's "ttl_hours" wants them.
double ttlHours(std::chrono::nanoseconds ttl);
// POST /api/agents; the reply {"agent": {...}, "token": "kel_..."}.
base::Json addAgent(const Client& c, const std::string& name, const std::vector<std::string>& scopes,
                    std::chrono::nanoseconds ttl);

// kelvo agents, connect NAME and disconnect NAME (connect.cpp): the agent
// integrations listed and switched through the daemon.
void agentsCommand(const Args& args);
void connectCommand(const Args& args);
void disconnectCommand(const Args& args);
// What they print, from the daemon's replies: the table of GET
// /api/integrations, and the lines for the integration record that POST
// /api/integrations/NAME answers when switching on and off.
std::string integrationsTable(const base::Json& integrations);
std::string connectedText(const base::Json& integration);
std::string disconnectedText(const base::Json& integration);

// kelvo import claude [--apply] (import.cpp): the MCP servers of Claude
// Code's ".claude.json" in the home directory moved into the daemon, their
// literal credentials into the vault. Claude Code's file is only read.
void importCommand(const Args& args);
struct PlannedSecret {
  std::string name;
  std::string value;
};
struct ImportedServer {
  vault::Server server;                // as POST /api/servers takes it
  std::vector<PlannedSecret> secrets;  // stored first, in this order
};
// Whether a remote MCP server at url answers with an OAuth challenge.
using OAuthProbe = std::function<bool(const std::string& url)>;
// The servers of a ".claude.json" text as the import would send them, in
// byte order of their names; "kelvorin", invalid names and entries with
// neither command nor URL are left out. probe is asked only for a URL with
// no headers and no OAuth client. Throws base::Error for text that is not
// such a file (a member of the wrong type included).
std::vector<ImportedServer> planClaudeImport(std::string_view claudeJSON, const OAuthProbe& probe);
// "%-22s %-6s %-17s secrets: %s\n": name, kind, enabled or "disabled
// (OAuth)", the secret names joined with ", ".
std::string importLine(const ImportedServer& planned);
// One MCP initialize POST (10 s limit): true on 401 or 403. URLs beginning
// "http://127.0.0.1" or "http://localhost" are not asked; a failed request
// means false.
bool needsOAuth(const std::string& url);

// kelvo ui (ui.cpp): a one-time login link to the daemon's web console,
// printed and then opened with the desktop's opener, if there is one.
void uiCommand(const Args& args);
// The program that opens a link on this desktop: $KELVO_OPENER when set,
// else /usr/bin/open on macOS and xdg-open from PATH elsewhere; "" when
// there is none.
std::string desktopOpener();
// Starts opener with url in a process group of its own, its output
// discarded, and waits at most limit for its end; true when it ended with
// status 0 by then. One still running then is left to run.
bool openLink(const std::string& opener, const std::string& url, std::chrono::milliseconds limit);

// kelvo install and uninstall (install.cpp): the daemon started at login.
void installCommand(const Args& args);
void uninstallCommand(const Args& args);

// A remote MCP server behind an OAuth sign-in, run through mcp-remote as a
// stdio server whose client information comes from the secret (oauth.cpp).
vault::Server oauthServer(const std::string& name, const std::string& serverURL, const std::string& redirect,
                          const std::string& secretName);

}  // namespace kelvo::cli
