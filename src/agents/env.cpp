// Where agents are looked for: the program search path, running the agents'
// own tools, the agent set, and the operations on the global Claude Code
// configuration that the account commands use.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "agents/agents.h"
#include "agents/agents_internal.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace kelvo::agents {
namespace {

using base::Error;
using base::Json;
namespace fs = std::filesystem;

// How a run ended, as the error of a failed command says it.
std::string exitText(const RunResult& r) {
  // The time limit is tested first, so a run stopped by it is reported as such even if a signal is
  // recorded too.
  if (r.timedOut) return "killed after " + std::to_string(kRunTimeLimitSeconds) + "s";
  if (r.signal != 0) {
    // A signal without a known name is given by number, as in "signal: signal 40".
    auto name = base::signalName(r.signal);
    return "signal: " + (name.empty() ? "signal " + std::to_string(r.signal) : std::string(name));
  }
  return "exit status " + std::to_string(r.exitCode);
}

// The runner used when Env is given none. Standard error is appended after all of standard output,
// so the two are not in the order they were written.
RunResult runForReal(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  base::ProcessSpec spec;
  spec.path = program;
  spec.args = args;
  spec.env = env;
  spec.timeout = std::chrono::seconds(kRunTimeLimitSeconds);
  auto res = base::runProcess(spec);
  RunResult out;
  out.exitCode = res.exitCode;
  out.signal = res.signal;
  out.timedOut = res.timedOut;
  out.output = std::move(res.out);
  out.output += res.err;
  return out;
}

bool isExecutableFile(const std::string& path) {
  // stat follows links, so a link to an executable counts. One execute bit, be it the owner's, the
  // group's or the others', is enough.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// env without the variables named in names, then the replacements.
std::vector<std::string> withVars(std::vector<std::string> env, const std::vector<std::string>& vars) {
  // Names are compared up to and including the "=": "PATH=/x" compares five characters and drops
  // "PATH=/bin" but keeps "PATHEXT=a". Each entry of vars must contain "=", because without one
  // the compared length wraps to 0 and every variable matches.
  auto named = [&](const std::string& kv) {
    return std::any_of(vars.begin(), vars.end(), [&](const std::string& v) {
      auto eq = v.find('=');
      return kv.compare(0, eq + 1, v, 0, eq + 1) == 0;
    });
  };
  env.erase(std::remove_if(env.begin(), env.end(), named), env.end());
  env.insert(env.end(), vars.begin(), vars.end());
  return env;
}

}  // namespace

Env::Env(std::string home, std::string applications, Runner runner)
    : home_(std::move(home)), applications_(std::move(applications)), runner_(std::move(runner)) {
  if (!runner_) runner_ = runForReal;
}

std::string Env::defaultApplicationsDir() {
#ifdef __APPLE__
  return "/Applications";
#else
  return "";
#endif
}

std::unique_ptr<Agent> Env::Get(const std::string& name) const {
  // All four agents are built anew for each call and the match is moved out of the list. Account
  // profiles and the MCP-only variant are not in it; they come from ClaudeProfile and
  // ClaudeMCPOnly.
  for (auto& agent : All()) {
    if (agent->Name() == name) return std::move(agent);
  }
  throw Error("unknown agent " + base::quote(name), base::ErrorKind::NotFound);
}

std::vector<std::unique_ptr<Agent>> Env::All() const {
  std::vector<std::unique_ptr<Agent>> all;
  all.push_back(internal::newClaude(*this, "", "", false));
  all.push_back(internal::newCodex(*this));
  all.push_back(internal::newQwen(*this));
  all.push_back(internal::newCursor(*this));
  return all;
}

std::unique_ptr<Agent> Env::ClaudeMCPOnly() const { return internal::newClaude(*this, "", "", true); }

std::unique_ptr<Agent> Env::ClaudeProfile(const std::string& profile, const std::string& dir) const {
  return internal::newClaude(*this, profile, dir, false);
}

// The caller's own PATH plays no part. The order is the priority, and run hands the same list to
// the tool as its PATH, so a tool that is a node script finds its interpreter in these folders
// too.
std::string Env::searchPath() const {
  std::vector<std::string> dirs{home_ + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin"};
  std::vector<std::string> versions;
  std::error_code ec;
  // A missing folder sets ec and the loop does not start; an error on the way ends it with the
  // versions found so far.
  for (fs::directory_iterator it(home_ + "/.nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
    versions.push_back(it->path().filename().string());
  }
  // Names sort as text, descending, so "v22.1.0" is searched before "v20.9.0".
  std::sort(versions.begin(), versions.end(), std::greater<>());
  for (const auto& v : versions) dirs.push_back(home_ + "/.nvm/versions/node/" + v + "/bin");
  for (const char* d : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) dirs.emplace_back(d);

  std::string joined;
  for (const auto& d : dirs) {
    if (!joined.empty()) joined += ':';
    joined += d;
  }
  return joined;
}

// The first folder with a match wins. An empty result means not found, which Installed and run
// both test for.
std::string Env::look(const std::string& program) const {
  for (const auto& dir : base::split(searchPath(), ':')) {
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

void Env::run(const std::string& program, const std::vector<std::string>& args) const {
  std::string path = look(program);
  if (path.empty()) throw Error(program + " not found", base::ErrorKind::NotFound);
  // HOME is set to home_ so that the tool edits the configuration under the same home this object
  // reads; all other variables are inherited.
  auto env = withVars(base::currentEnv(), {"PATH=" + searchPath(), "HOME=" + home_});
  RunResult r = runner_(path, args, env);
  if (r.exitCode == 0 && r.signal == 0 && !r.timedOut) return;

  std::string what = program + " ";
  // Only the first two arguments are named, as in "claude mcp add: exit status 1: ...". The later
  // ones include the Authorization header with its token, which this keeps out of the message.
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) what += (i > 0 ? " " : "") + args[i];
  throw Error(what + ": " + exitText(r) + ": " + std::string(base::trimSpace(r.output)));
}

// A missing file or a missing "mcpServers" gives nullopt, while an unreadable or invalid file
// throws, so the caller can tell "no servers" from "could not look".
std::optional<Json> Env::GlobalClaudeMCPServers() const {
  Json root;
  try {
    root = readJSON(home_ + "/.claude.json");
  } catch (const Error& e) {
    throw Error::wrap("read MCP servers from ~/.claude.json", e);
  }
  auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->is_object()) return std::nullopt;
  return *servers;
}

void Env::RestoreGlobalClaudeMCP(const Json& servers) const {
  if (!servers.is_object() || servers.empty()) return;
  const std::string path = home_ + "/.claude.json";
  Json root = readJSON(path);
  Json present = root.contains("mcpServers") && root["mcpServers"].is_object() ? root["mcpServers"] : Json::object();
  bool added = false;
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    // What is in the file now wins over the saved entry: restoring a and b into a file with b and
    // c adds a and leaves b and c as they are.
    if (present.contains(it.key())) continue;
    present[it.key()] = it.value();
    added = true;
  }
  // With nothing to add the file is not rewritten, so its layout stays too.
  if (!added) return;
  root["mcpServers"] = std::move(present);
  writeJSON(path, root);
}

// Every step runs even if an earlier one failed; the errors are collected and thrown together at
// the end.
void Env::TrimGlobalClaude() const {
  std::vector<Error> errors;
  auto step = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      errors.push_back(e);
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  };
  const std::string config = home_ + "/.claude.json";
  const std::string dir = home_ + "/.claude";
  const std::string settings = dir + "/settings.json";
  const std::string backups = dir + "/backups";

  step([&] { trimToMCPServers(config); });
  step([&] { removeIfExists(config + kBackupSuffix); });
  step([&] { removeIfExists(config + kTempSuffix); });
  // This has to come before the next step: taking out our URL may leave {} behind, and only then
  // is the settings file deleted.
  step([&] { internal::newClaude(*this, "", "", false)->DisableMasking(); });
  step([&] {
    // Settings that still hold anything stay, and their backup stays with them.
    if (!internal::exists(settings) || !emptyJSON(settings)) return;
    removeIfExists(settings);
    removeIfExists(settings + kBackupSuffix);
  });
  step([&] {
    std::error_code ec;
    std::vector<std::string> copies;
    // Paths are gathered first and removed afterwards, so the folder does not change while it is
    // being read.
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.rfind(".claude.json.backup.", 0) == 0) copies.push_back(it->path().string());
    }
    // Each copy is a step of its own, so one that cannot be removed does not keep the others.
    for (const auto& c : copies) step([&] { removeIfExists(c); });
  });
  ::rmdir(backups.c_str());
  ::rmdir(dir.c_str());
  // The results of the two rmdir calls are ignored: rmdir refuses a folder that still has
  // something in it, and such a folder simply stays.
  if (!errors.empty()) throw base::joinErrors(errors);
}

// The servers are put back even when the trim failed part way, and both failures are reported
// together. With nullopt nothing is restored.
void Env::TrimGlobalClaudeKeepingMCP(const std::optional<Json>& servers) const {
  std::vector<Error> errors;
  try {
    TrimGlobalClaude();
  } catch (const std::exception& e) {
    errors.emplace_back(e.what(), base::kindOf(e));
  }
  try {
    if (servers) RestoreGlobalClaudeMCP(*servers);
  } catch (const std::exception& e) {
    errors.emplace_back(e.what(), base::kindOf(e));
  }
  if (!errors.empty()) throw base::joinErrors(errors);
}

}  // namespace kelvo::agents
