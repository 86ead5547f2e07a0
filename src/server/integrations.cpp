// Agent integrations: each agent's configuration points at our /mcp endpoint
// with a credential of its own and, where the agent allows it, its model
// traffic at the proxy with a second one. The switches live in the
// "integrations" setting; switching on applies them with fresh credentials,
// a background round repairs what was revoked or edited away.
#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "server/daemon.h"

namespace kelvo::server {

using base::Error;
using base::OJson;

namespace {

// Added to an agent's name to name its second credential: "claude" for /mcp, "claude-proxy" for
// the proxy. Issuing, checking and revoking must agree on it, or a repair would keep replacing a
// token it does not recognise.
constexpr const char* kProxySuffix = "-proxy";

void audit(hub::Audit& log, const std::string& name, const std::string& tool, const std::string& err) {
  hub::Event e;
  e.Kind = "system";
  e.Server = name;
  e.Tool = tool;
  e.Outcome = err.empty() ? "ok" : "error";
  e.Error = err;
  log.Add(e);
}

}  // namespace

agents::Env Daemon::agentEnv() const { return agents::Env(agentsHome_); }

// Makes work on one agent exclusive by keeping its name in agentsBusy_. With wait, the call blocks
// until the name is free and then returns true; without it, a busy name returns false at once.
// Each successful claim needs a releaseAgent, or a later waiting claim on that name never returns.
bool Daemon::claimAgent(const std::string& name, bool wait) {
  std::unique_lock lock(agentsMu_);
  if (wait) agentsFree_.wait(lock, [&] { return agentsBusy_.count(name) == 0; });
  return agentsBusy_.insert(name).second;
}

void Daemon::releaseAgent(const std::string& name) {
  {
    std::lock_guard lock(agentsMu_);
    agentsBusy_.erase(name);
  }
  // Waiters may be after different names, so all of them wake and check their own; waking just one
  // could pick a waiter whose agent is still busy.
  agentsFree_.notify_all();
}

// Replaces the credential held under this name. The old record is removed here and not through
// RevokeAgent, which throws when there is none, as on a first switch-on. A zero lifetime means no
// expiry. The returned token has to go into the agent's configuration, because the vault keeps
// only its hash.
std::string Daemon::issue(const std::string& name, const std::vector<std::string>& scopes) {
  Store->Update([&](vault::State& st) {
    auto it = std::find_if(st.Agents.begin(), st.Agents.end(),
                           [&](const vault::Agent& a) { return a.ID == name || a.Name == name; });
    if (it != st.Agents.end()) st.Agents.erase(it);
  });
  return Store->AddAgent(name, scopes, std::chrono::nanoseconds::zero()).token;
}

void Daemon::revokeQuietly(const std::string& name) {
  try {
    Store->RevokeAgent(name);
  } catch (const Error& e) {
    if (e.kind() != base::ErrorKind::NotFound) throw;
  }
}

void Daemon::applyIntegration(agents::Agent& agent, bool force) {
  if (!agent.Installed()) throw Error(agent.Title() + " is not installed");
  const agents::Status st = agent.Status();
  const std::string name = agent.Name();
  // Without force, a configuration that still works keeps its token. The token must also belong to
  // this name: another agent's live token found here is replaced as well.
  if (force || !st.MCP || !validIntegrationToken(st.MCPToken, name)) {
    agent.EnableMCP(mcpURL(), issue(name, {"*"}));
  }
  if (!st.CanMask) return;
  const std::string proxyName = name + kProxySuffix;
  if (force || !st.Masking || !validIntegrationToken(st.MaskingToken, proxyName)) {
    agent.EnableMasking(proxyBase() + issue(proxyName, {"proxy"}));
  }
}

void Daemon::removeIntegration(agents::Agent& agent) {
  // A failed edit stops neither the other edit nor the revoking, so an entry left behind in the
  // configuration holds a dead token. The first failure is rethrown at the end.
  std::exception_ptr first;
  try {
    agent.DisableMCP();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    agent.DisableMasking();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  revokeQuietly(agent.Name());
  revokeQuietly(agent.Name() + kProxySuffix);
  if (first) std::rethrow_exception(first);
}

OJson Daemon::integrationRecord(const agents::Agent& agent, bool enabled, const std::string& err) {
  agents::Status st = agent.Status();
  if (st.Name.rfind(agents::kProfilePrefix, 0) == 0) st.Name = "claude";
  // An entry counts as on only while its token authenticates, so a revoked token shows as off even
  // though the agent's configuration still has it.
  st.MCP = st.MCP && !st.MCPToken.empty() && validToken(st.MCPToken);
  st.Masking = st.Masking && !st.MaskingToken.empty() && validToken(st.MaskingToken);
  if (!err.empty()) st.Error = err;
  OJson j = st.toJSON();
  j["enabled"] = enabled;
  return j;
}

OJson Daemon::Integrations() {
  const auto switches = Store->Snapshot().Settings.Integrations;
  const agents::Env env = agentEnv();
  std::vector<std::pair<bool, OJson>> rows;
  for (auto& agent : env.All()) {
    // Read before the active profile's integration takes the agent's place: the switches are keyed
    // by "claude", not by the profile's own name.
    const std::string shown = agent->Name();
    if (shown == "claude") {
      if (auto profile = activeClaudeIntegration()) agent = std::move(profile);
    }
    const auto on = switches.find(shown);
    rows.emplace_back(agent->Installed(), integrationRecord(*agent, on != switches.end() && on->second, ""));
  }
  // Installed agents come first; the stable sort keeps the order of env.All() within both groups.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first && !b.first; });
  OJson out = OJson::array();
  for (auto& [installed, row] : rows) out.push_back(std::move(row));
  return out;
}

std::pair<OJson, std::string> Daemon::SetIntegration(const std::string& name, bool enabled) {
  auto empty = [] {
    OJson j = agents::Status{}.toJSON();
    j["enabled"] = false;
    return j;
  };
  std::unique_ptr<agents::Agent> agent;
  try {
    // An unknown name throws here, before a switch is stored for it.
    agent = agentEnv().Get(name);
    Store->Update([&](vault::State& st) {
      if (enabled) {
        st.Settings.Integrations[name] = true;
      } else {
        st.Settings.Integrations.erase(name);
      }
    });
  } catch (const Error& e) {
    return {empty(), e.what()};
  }
  std::string err;
  // The switch is stored before the claim is awaited. A repair round then either holds the claim
  // already, and this call applies its change afterwards, or claims later and sees the new switch.
  claimAgent(name, true);
  if (const auto active = name == "claude" ? activeClaudeProfile() : std::nullopt) {
    err = switchActiveClaude(*active, enabled);
    agent = claudeProfileIntegration(*active);
  } else {
    try {
      if (enabled) {
        applyIntegration(*agent, true);
      } else {
        removeIntegration(*agent);
        if (name == "claude") revokeClaudeProfileIntegrations();
      }
    } catch (const std::exception& e) {
      // The text goes to the audit log and back to the caller, so stored secrets in it are masked
      // first.
      err = redactStored(e.what());
    }
  }
  releaseAgent(name);
  audit(*Audit, name, enabled ? "agent.on" : "agent.off", err);
  return {integrationRecord(*agent, enabled, err), err};
}

void Daemon::repairIntegrations() {
  const auto switches = Store->Snapshot().Settings.Integrations;
  const agents::Env env = agentEnv();
  // Claims the agent when its switch is still on once claimed: a round can
  // take a while, and a switch turned off meanwhile (which claims the agent
  // after it changed the switch) must not be undone.
  auto claimSwitchedOn = [this](const std::string& name) {
    if (!claimAgent(name, false)) return false;
    const auto now = Store->Snapshot().Settings.Integrations;
    if (auto it = now.find(name); it != now.end() && it->second) return true;
    releaseAgent(name);
    return false;
  };
  for (const auto& [name, on] : switches) {
    if (!on) continue;
    if (name == "claude") {
      if (const auto profile = activeClaudeProfile()) {
        if (!claimSwitchedOn(name)) continue;
        if (const std::string err = switchActiveClaude(*profile, true); !err.empty()) {
          audit(*Audit, "claude", "agent.repair", err);
        }
        releaseAgent(name);
        continue;
      }
    }
    std::unique_ptr<agents::Agent> agent;
    try {
      agent = env.Get(name);
    } catch (const Error&) {
      continue;  // a switch of an agent this version does not know
    }
    // Installed() is tested before claiming: in the other order, skipping an agent that is not
    // installed would leave its claim held.
    if (!agent->Installed() || !claimSwitchedOn(name)) continue;
    try {
      applyIntegration(*agent, false);
    } catch (const std::exception& e) {
      audit(*Audit, name, "agent.repair", redactStored(e.what()));
    }
    releaseAgent(name);
  }
}

std::string Daemon::switchActiveClaude(const std::string& profile, bool on) {
  // Both steps run even if the first one fails, and their errors are joined into one redacted
  // text. An empty result means success.
  std::vector<Error> errs;
  try {
    if (on) {
      configureClaudeProfileIntegration(profile);
    } else {
      revokeClaudeProfileIntegrations();
    }
  } catch (const std::exception& e) {
    errs.push_back(Error(e.what(), base::kindOf(e)));
  }
  try {
    keepGlobalClaudeMCP(on);
  } catch (const std::exception& e) {
    errs.push_back(Error(e.what(), base::kindOf(e)));
  }
  return errs.empty() ? "" : redactStored(base::joinErrors(errs).what());
}

void Daemon::keepIntegrations(const base::Context& ctx) {
  if (!ctx.sleepFor(std::chrono::seconds(3))) return;
  do {
    // Rounds never overlap, as the pause starts only when a round has ended. A false from sleepFor
    // ends the loop.
    repairIntegrations();
  } while (ctx.sleepFor(repairEvery_));
}

void Daemon::onShutdown() {
  const vault::State snap = Store->Snapshot();
  if (snap.Settings.Fallback != "direct") return;
  const agents::Env env = agentEnv();
  for (const auto& [name, on] : snap.Settings.Integrations) {
    if (!on) continue;
    try {
      std::unique_ptr<agents::Agent> agent = name == "claude" ? activeClaudeIntegration() : nullptr;
      if (!agent) agent = env.Get(name);
      // Only masking is undone; the switch stays on, so a repair round after the next start finds
      // masking off and enables it with a fresh token. A failure is logged and the remaining
      // agents still get their turn.
      agent->DisableMasking();
    } catch (const std::exception& e) {
      base::logWarn("fallback: masking stays on", {{"agent", name}, {"err", e.what()}});
    }
  }
}

}  // namespace kelvo::server
