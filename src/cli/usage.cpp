/*
 * Holds the command-line help as one constant string, handed out by reference.
 */
#include "cli/cli.h"

namespace kelvo::cli {

// The string is built on the first call, which the language makes safe across threads, and later
// calls return the same object, so a caller may keep the reference while the program runs.
const std::string& usageText() {
  // The pieces are adjacent literals that join into one, so a line without its own \n would run
  // into the next. Nothing ties this text to the code that parses arguments: a changed option or
  // default has to be changed here by hand, and the forms of "kelvo run" and "kelvo ui" are also
  // spelled out in the usage errors of their commands.
  static const std::string text =
      "kelvo — keys, MCP and masking for AI agents\n"
      "\n"
      "Daemon\n"
      "  kelvo serve                         run the daemon in the foreground\n"
      "  kelvo install | uninstall           start the daemon at login (launchd)\n"
      "  kelvo status                        daemon, Dravlen, servers\n"
      "  kelvo ui                            open the web console (prints a one-time login link)\n"
      "\n"
      "Secrets (values are read from stdin or a hidden prompt, never from argv)\n"
      "  kelvo secret set NAME [--note N]\n"
      "  kelvo secret ls | rm NAME\n"
      "\n"
      "MCP servers\n"
      "  kelvo server ls\n"
      "  kelvo server add-stdio NAME [--env K=ref:secret]... -- COMMAND [ARGS...]\n"
      "  kelvo server add-http NAME URL [--header K=ref:secret]...\n"
      "  kelvo server confirm|enable|disable|reconnect|rm NAME\n"
      "  kelvo server approval NAME none|writes|all   when to ask (default none)\n"
      "  kelvo import claude [--apply]       move MCP servers and their keys from Claude Code\n"
      "\n"
      "Agents\n"
      "  kelvo agent ls\n"
      "  kelvo agent add NAME [--scopes a,b] [--ttl 720h]   prints the token once\n"
      "  kelvo agent revoke NAME|ID\n"
      "  kelvo agents                        which agents work through Kelvorin\n"
      "  kelvo connect claude|codex|qwen|cursor      MCP, masking and archive for that agent\n"
      "  kelvo disconnect claude|codex|qwen|cursor\n"
      "  kelvo claude add NAME EMAIL CONFIG | list | use NAME [--reinstall] [-- ARGS...]\n"
      "  kelvo claude reinstall | restore [NAME]\n"
      "  kelvo claude copy-config FROM TO    copy rules and memory (FROM: an account or legacy)\n"
      "  kelvo run [--] COMMAND [ARGS...]    run an agent with masked model traffic\n"
      "\n"
      "Chat archive (Claude Code, Codex, Qwen)\n"
      "  kelvo chats search QUERY | show ID | projects | sync | status\n"
      "\n"
      "Other\n"
      "  kelvo approvals [allow|deny ID]\n"
      "  kelvo activity [-n 50]\n"
      "  kelvo mask                          mask stdin, print the result and timing\n";
  return text;
}

}  // namespace kelvo::cli
