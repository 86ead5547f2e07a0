// Claude Code account profiles: the admin routes under /api/claude-profiles,
// the checks behind them, and the daemon's handling of a profile's Claude
// Code as an agent integration.
#include "server/claude_profiles.h"

#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "dravlen/config.h"
#include "net/http_types.h"
#include "server/admin.h"
#include "server/daemon.h"

namespace kelvo::server {

using base::Error;
using base::ErrorKind;
using base::Json;
using base::OJson;

namespace {

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::InvalidInput); }

// Decides one byte at a time, so a multi-byte character passes here piece by piece; dotAtom must
// still run its UTF-8 check over the whole string before the text counts as valid.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8, checked as a whole
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Atoms of atext separated by single dots.
bool dotAtom(std::string_view s) {
  // Testing both ends here leaves the loop only doubled dots to find: ".ann", "ann." and "" fail
  // at once, while "a..b" fails at its second dot, when prev is already a dot.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return base::validUTF8(s);
}

// "[" printable ASCII other than "[", "]" and "\" "]".
bool domainLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    // The range 33 to 126 leaves out the space, the control characters and every byte of a
    // non-ASCII character, so unlike dotAtom this needs no UTF-8 check.
    if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

std::string member(const Json& body, const char* key) {
  std::string out;
  base::decodeMember(body, key, out);
  return out;
}

}  // namespace

// One leading character plus up to 47 more gives the limit of 48. Neither "." nor "/" can match,
// so a name that passes is a single path element and cannot be "..". The pattern is compiled once,
// on the first call.
bool validClaudeProfileName(std::string_view name) {
  static const RE2 pattern("^[a-z0-9][a-z0-9_-]{0,47}$");
  return RE2::FullMatch(name, pattern);
}

// Length is counted in code points, not bytes, so 100 characters of three bytes each pass at 300
// bytes. Decoding is also needed to find the controls from U+0080 to U+009F, which UTF-8 writes as
// two bytes. Callers trim first, so a title of blanks arrives empty and fails the count.
void validateClaudeTitle(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = base::decodeRune(text, i, cp);
    if (n == 0) {
      n = 1;  // a stray byte counts as one character, and is no control
    } else if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      throw invalid(kBadTitle);
    }
    i += n;
    ++count;
  }
  if (count == 0 || count > 100) throw invalid(kBadTitle);
}

std::optional<std::string> parseSingleAddress(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (!dotAtom(local)) return std::nullopt;
  if (!dotAtom(domain) && !domainLiteral(domain)) return std::nullopt;
  return std::string(text);
}

std::string newClaudeProfileName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string name = "claude-";
  // The alphabet has 32 letters and digits, so the index runs from 0 to 31 and never reaches the
  // terminating null. 26 draws of 5 bits give 130 random bits, which is why no check against
  // existing names is made. The result has 7 + 26 = 33 characters and fits validClaudeProfileName.
  for (int i = 0; i < 26; ++i) name += kAlphabet[randombytes_uniform(32)];
  return name;
}

// Works on the text alone, without touching the file system, so symbolic links are not resolved
// and the path need not exist. "/a//b/../c/" keeps a, drops b at the "..", adds c and gives
// "/a/c"; "/.." finds nothing to remove and gives "/".
std::string cleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') throw invalid(kRelativeConfig);
  std::vector<std::string> parts;
  for (const auto& part : base::split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

ClaudeProfileRequest checkClaudeProfileRequest(const Json& body) {
  if (!body.is_object() && !body.is_null()) throw invalid("json: cannot unmarshal " + base::jsonTypeName(body) + " into a Claude profile");
  ClaudeProfileRequest req;
  vault::ClaudeProfile& p = req.profile;
  // Decoding errors are thrown again as InvalidInput whatever kind they had, so a wrongly typed
  // member is reported as the client's mistake.
  try {
    vault::fromJSON(body, p);
    base::decodeMember(body, "use_current", req.useCurrent);
  } catch (const Error& e) {
    throw Error(e.what(), ErrorKind::InvalidInput);
  }
  p.Name = std::string(base::trimSpace(p.Name));
  p.Email = std::string(base::trimSpace(p.Email));
  p.DisplayName = std::string(base::trimSpace(p.DisplayName));
  // Must run before a name is generated, since afterwards the name is never empty. A new profile
  // without a name needs a title; a named one may leave it out, and putClaudeProfile then keeps
  // the stored title if the profile exists.
  if (p.Name.empty() || !p.DisplayName.empty()) validateClaudeTitle(p.DisplayName);
  if (p.Name.empty()) p.Name = newClaudeProfileName();
  if (!validClaudeProfileName(p.Name)) throw invalid(kBadProfileName);
  // Only the verdict is used; the profile keeps the trimmed address as the client wrote it.
  if (!parseSingleAddress(p.Email)) throw invalid(kBadEmail);
  // Counts how many of the three sources are given. Zero is allowed and makes a profile that
  // listedProfile shows as direct; a path together with a text gives 2 and is refused.
  const int sources = int(req.useCurrent) + int(!p.DravlenConfig.empty()) + int(!p.DravlenConfigText.empty());
  if (sources > 1) throw invalid(kOneSource);
  if (!p.DravlenConfig.empty()) p.DravlenConfig = cleanAbsolutePath(p.DravlenConfig);
  return req;
}

void putClaudeProfile(vault::State& state, vault::ClaudeProfile profile) {
  if (auto it = state.ClaudeProfiles.find(profile.Name); it != state.ClaudeProfiles.end()) {
    if (!base::equalFoldASCII(it->second.Email, profile.Email)) throw invalid(kOtherAccount);
    if (profile.DisplayName.empty()) profile.DisplayName = it->second.DisplayName;
  }
  const std::string name = profile.Name;
  state.ClaudeProfiles[name] = std::move(profile);
}

void renameClaudeProfile(vault::State& state, const std::string& name, const std::string& displayName) {
  // Uses find rather than the index operator, which would create an empty profile under an unknown
  // name.
  auto it = state.ClaudeProfiles.find(name);
  if (it == state.ClaudeProfiles.end()) throw invalid(kProfileNotFound);
  it->second.DisplayName = displayName;
}

// Takes the profile by value, so clearing the text changes a copy and never the stored state.
OJson profileView(vault::ClaudeProfile profile) {
  profile.DravlenConfigText.clear();
  return vault::toJSON(profile);
}

OJson listedProfile(const vault::ClaudeProfile& profile) {
  OJson o = profileView(profile);
  // Computed from the profile itself, because the view has already lost its text and would make a
  // text-configured profile look direct.
  o["direct"] = profile.DravlenConfig.empty() && profile.DravlenConfigText.empty();
  return o;
}

OJson listedProfiles(const vault::State& state) {
  OJson out = OJson::array();
  for (const auto& [name, p] : state.ClaudeProfiles) out.push_back(listedProfile(p));  // std::map: by name
  return out;
}

// The first matching line wins and one trailing carriage return is dropped, so "verdict=ok\r"
// gives "ok". A line with nothing after the "=" gives an empty string, not "unknown".
std::string statusVerdict(std::string_view output) {
  for (const auto& line : base::split(output, '\n')) {
    if (line.starts_with("verdict=")) {
      std::string rest = line.substr(8);
      if (!rest.empty() && rest.back() == '\r') rest.pop_back();
      return rest;
    }
  }
  return "unknown";
}

OJson claudeSources(const std::string& stateDir, const vault::State& state,
                    const std::vector<vault::LegacyClaude>& legacy) {
  // Each entry is paired with its title so that sorting need not read the JSON. The map yields
  // profiles by name and the sort is stable, so profiles with equal titles stay in name order.
  std::vector<std::pair<std::string, OJson>> profiles;
  for (const auto& [name, p] : state.ClaudeProfiles) {
    OJson o = OJson::object();
    const std::string title = p.DisplayName.empty() ? name : p.DisplayName;
    o["id"] = name;
    o["title"] = title;
    o["profile"] = true;
    o["summary"] = vault::ClaudePortableSummary(vault::ClaudeProfileDir(stateDir, name)).toJSON();
    profiles.emplace_back(title, std::move(o));
  }
  std::stable_sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson out = OJson::array();
  for (auto& [title, o] : profiles) out.push_back(std::move(o));
  for (const auto& l : legacy) {
    if (l.Redundant) continue;
    OJson o = OJson::object();
    o["id"] = l.ID;
    o["title"] = kLegacyTitle;
    o["profile"] = false;
    // The member is left out, not sent as a zero time, when the saving time is unknown.
    if (!l.Saved.isZero()) o["saved"] = base::formatRFC3339(l.Saved);
    o["summary"] = l.Summary.toJSON();
    out.push_back(std::move(o));
  }
  return out;
}

std::string copySource(const std::string& stateDir, const vault::State& state, const std::string& target,
                       const std::string& from) {
  if (from.starts_with("legacy")) return vault::LegacyClaudeConfig(stateDir, from);
  // A profile cannot be its own source. The name must be valid and stored before a directory is
  // built from it; otherwise the empty result makes the copy route answer 400.
  if (from == target || !validClaudeProfileName(from) || !state.ClaudeProfiles.contains(from)) return "";
  return vault::ClaudeProfileDir(stateDir, from);
}

// Daemon operations

dravlen::EffectiveConfig Daemon::configuredDravlen(const base::Context& ctx, const vault::ClaudeProfile& profile) {
  // A path takes precedence over a text and is read where it lies. A profile with neither makes
  // this function throw, so callers test for a configuration first.
  if (!profile.DravlenConfig.empty()) return dravlen::ConfigValues(ctx, dravlenAt_.program, profile.DravlenConfig);
  if (profile.DravlenConfigText.empty()) throw Error("Claude profile " + base::quote(profile.Name) + " has no Dravlen configuration");
  // Dravlen reads its configuration from a file, so the text is staged in one for the length of
  // the call. Both the normal and the throwing path remove it; a new exit added here must do the
  // same, or the file stays behind.
  const std::string staged = dravlen::StageConfig(profile.DravlenConfigText);
  try {
    dravlen::EffectiveConfig out = dravlen::ConfigValues(ctx, dravlenAt_.program, staged);
    std::remove(staged.c_str());
    return out;
  } catch (...) {
    std::remove(staged.c_str());
    throw;
  }
}

// The file holds just a name, trimmed because it may end in a line feed. A missing or unreadable
// file, an empty one and the name of a profile that no longer exists all mean that no profile is
// active.
std::optional<std::string> Daemon::activeClaudeProfile() {
  std::string name;
  try {
    name = std::string(base::trimSpace(base::readFile(base::joinPath(Dir, "claude-active-profile"))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (name.empty() || !Store->Snapshot().ClaudeProfiles.contains(name)) return std::nullopt;
  return name;
}

std::unique_ptr<agents::Agent> Daemon::claudeProfileIntegration(const std::string& name) const {
  return agentEnv().ClaudeProfile(name, vault::ClaudeProfileDir(Dir, name));
}

std::unique_ptr<agents::Agent> Daemon::activeClaudeIntegration() {
  const auto name = activeClaudeProfile();
  if (!name) return nullptr;
  return claudeProfileIntegration(*name);
}

void Daemon::configureClaudeProfileIntegration(const std::string& name) {
  // Held from reading the switch until the change is done, so this cannot interleave with
  // revokeClaudeProfileIntegrations, which takes the same lock.
  std::lock_guard lock(claudeIntegrationMu_);
  const auto switches = Store->Snapshot().Settings.Integrations;
  const auto on = switches.find("claude");
  auto agent = claudeProfileIntegration(name);
  // A "claude" switch that was never set counts as off, so the integration is removed rather than
  // left as it was.
  if (on != switches.end() && on->second) {
    applyIntegration(*agent, false);
  } else {
    removeIntegration(*agent);
  }
}

void Daemon::revokeClaudeProfileIntegrations() {
  std::lock_guard lock(claudeIntegrationMu_);
  for (const auto& [name, p] : Store->Snapshot().ClaudeProfiles) {
    try {
      auto agent = claudeProfileIntegration(name);
      removeIntegration(*agent);
    } catch (const std::exception&) {
      // Each profile on its own; what stays is repaired away next time.
    }
  }
}

// The two steps are independent: the trim runs even when applying or removing failed. Errors are
// collected with their kinds and thrown together at the end, so neither hides the other.
void Daemon::keepGlobalClaudeMCP(bool on) {
  const agents::Env env = agentEnv();
  std::vector<Error> errs;
  try {
    auto agent = env.ClaudeMCPOnly();
    if (on) {
      applyIntegration(*agent, false);
    } else {
      removeIntegration(*agent);
    }
  } catch (const std::exception& e) {
    errs.push_back(Error(e.what(), base::kindOf(e)));
  }
  try {
    env.TrimGlobalClaude();
  } catch (const std::exception& e) {
    errs.push_back(Error(e.what(), base::kindOf(e)));
  }
  if (!errs.empty()) throw Error::wrap("global Claude MCP config", base::joinErrors(errs));
}

// Routes

void Daemon::claudeProfileRoutes(const AdminRoute& route) {
  using W = net::ResponseWriter;
  using R = net::Request;

  route("GET /api/claude-profiles", [this](W& w, R&) { writeJSON(w, 200, listedProfiles(Store->Snapshot())); });

  // The steps run from cheap to costly and the store is changed last: body, field checks, current
  // configuration, trial by Dravlen, update. A failure at any of them is reported as InvalidInput
  // and leaves the stored profiles as they were.
  route("PUT /api/claude-profiles", [this](W& w, R& r) {
    Json body;
    try {
      body = readJSON(r);
    } catch (const std::exception& e) {
      throw invalid(e.what());
    }
    ClaudeProfileRequest req = checkClaudeProfileRequest(body);
    vault::ClaudeProfile& p = req.profile;
    if (req.useCurrent) {
      try {
        // Stores the text as it is now, so later changes to the installed configuration do not
        // reach this profile.
        p.DravlenConfigText = dravlen::ReadConfig(dravlenAt_.installedConfig);
      } catch (const std::exception& e) {
        throw invalid(e.what());
      }
    }
    if (!p.DravlenConfig.empty() || !p.DravlenConfigText.empty()) {
      try {
        // Called only for its exceptions; the values are dropped. It runs before the update, so no
        // program is started while the state is being changed.
        configuredDravlen(r.ctx, p);
      } catch (const std::exception& e) {
        throw invalid(e.what());
      }
    }
    try {
      // The profile is passed as a copy, so p.Name is still intact for the lookup below.
      Store->Update([&](vault::State& st) { putClaudeProfile(st, p); });
    } catch (const std::exception& e) {
      throw invalid(e.what());
    }
    // Read back from the store, because putClaudeProfile may have filled in the earlier display
    // name, which p does not have.
    writeJSON(w, 200, profileView(Store->Snapshot().ClaudeProfiles.at(p.Name)));
  });

  // Answers 200 even when Dravlen is missing or fails: the verdict is then "unknown" and the list
  // of matching profiles is empty. The two halves are independent, so a failed status call does
  // not prevent the comparison.
  route("GET /api/claude-profiles/network/status", [this](W& w, R& r) {
    std::string verdict = "unknown";
    try {
      base::ProcessSpec spec;
      spec.path = dravlenAt_.program;
      spec.args = {"status", "--porcelain"};
      spec.env = base::currentEnv();
      // Bounds the wait for the status command, so a hanging program does not hold up the reply
      // beyond it.
      spec.timeout = std::chrono::seconds(3);
      const base::ProcessResult res = base::runProcess(spec, r.ctx);
      if (res.ok()) verdict = statusVerdict(res.out);
    } catch (const std::exception&) {
      // Not installed or not startable: the verdict stays unknown.
    }
    std::vector<std::string> names;
    std::optional<dravlen::EffectiveConfig> current;
    try {
      current = dravlen::ConfigValues(r.ctx, dravlenAt_.program, dravlenAt_.installedConfig);
    } catch (const std::exception&) {
    }
    // Without the installed configuration's values there is nothing to compare with, so no profile
    // is tried. Direct profiles are skipped because configuredDravlen throws for them.
    if (current) {
      for (const auto& [name, p] : Store->Snapshot().ClaudeProfiles) {
        if (p.DravlenConfig.empty() && p.DravlenConfigText.empty()) continue;
        try {
          // Compares the values Dravlen reports rather than the configuration texts. A profile
          // that cannot be evaluated is passed over and the rest are still tried.
          if (configuredDravlen(r.ctx, p) == *current) names.push_back(name);
        } catch (const std::exception&) {
          // A configuration Dravlen rejects matches nothing.
        }
      }
    }
    std::sort(names.begin(), names.end());
    OJson o = OJson::object();
    o["configured_profiles"] = names;
    o["verdict"] = verdict;
    writeJSON(w, 200, o);
  });

  route("GET /api/claude-profiles/recovery/status", [this](W& w, R&) {
    OJson o = OJson::object();
    o["available"] = !vault::LatestClaudeSessionBackup(Dir).empty();
    writeJSON(w, 200, o);
  });

  route("GET /api/claude-profiles/config/current", [this](W& w, R&) {
    std::string text;
    try {
      text = dravlen::ReadConfig(dravlenAt_.installedConfig);
    } catch (const std::exception& e) {
      return fail(w, 404, std::string("read current Dravlen config: ") + e.what());
    }
    OJson o = OJson::object();
    o["text"] = text;
    writeJSON(w, 200, o);
  });

  route("GET /api/claude-profiles/config/sources", [this](W& w, R&) {
    OJson out;
    try {
      // The list is built completely before anything is written, so one unreadable summary gives a
      // plain 500 and not a partial list.
      out = claudeSources(Dir, Store->Snapshot(), vault::LegacyClaudeConfigs(Dir));
    } catch (const std::exception& e) {
      return fail(w, 500, e.what());
    }
    writeJSON(w, 200, out);
  });

  route("POST /api/claude-profiles/{name}/copy-config", [this](W& w, R& r) {
    std::string from;
    std::vector<std::string> items;
    try {
      const Json body = readJSON(r);
      if (!body.is_object() && !body.is_null()) throw invalid("json: cannot unmarshal " + base::jsonTypeName(body) + " into a copy request");
      base::decodeMember(body, "from", from);
      base::decodeMember(body, "items", items);
    } catch (const std::exception& e) {
      throw invalid(e.what());
    }
    // Outside the try block, so its errors keep their own kind. It runs before the profile lookup:
    // a bad item is reported even when the profile does not exist.
    const vault::ClaudeItems selected = vault::ParseClaudeItems(items);
    const std::string name = r.pathValue("name");
    // One snapshot serves both the target check and copySource, so the two see the same set of
    // profiles.
    const vault::State st = Store->Snapshot();
    if (!validClaudeProfileName(name) || !st.ClaudeProfiles.contains(name)) return fail(w, 404, kProfileNotFound);
    const std::string source = copySource(Dir, st, name, from);
    if (source.empty()) return fail(w, 400, kNoCopySource);
    const vault::ClaudeCopyResult res = vault::CopyClaudePortable(source, vault::ClaudeProfileDir(Dir, name), selected);
    // The copy reports failure in its result instead of throwing, so this must be tested before
    // the report is used.
    if (res.Error) return fail(w, 500, res.Error->what());
    writeJSON(w, 200, res.Report.toJSON());
  });

  route("POST /api/claude-profiles/{name}/integration", [this](W& w, R& r) {
    const std::string name = r.pathValue("name");
    if (!validClaudeProfileName(name) || !Store->Snapshot().ClaudeProfiles.contains(name)) {
      return fail(w, 404, kProfileNotFound);
    }
    try {
      configureClaudeProfileIntegration(name);
    } catch (const std::exception& e) {
      // The message goes through redactStored first, since it comes from work on the profile's
      // files and is sent to the client.
      return fail(w, 500, redactStored(e.what()));
    }
    w.writeHeader(204);
  });

  route("GET /api/claude-profiles/{name}", [this](W& w, R& r) {
    // The snapshot is kept in a variable because the iterator points into it until the reply is
    // written.
    const vault::State st = Store->Snapshot();
    const auto it = st.ClaudeProfiles.find(r.pathValue("name"));
    if (it == st.ClaudeProfiles.end()) return fail(w, 404, kProfileNotFound);
    writeJSON(w, 200, vault::toJSON(it->second));
  });

  route("PATCH /api/claude-profiles/{name}", [this](W& w, R& r) {
    std::string title;
    try {
      const Json body = readJSON(r);
      if (!body.is_object() && !body.is_null()) throw invalid("json: cannot unmarshal " + base::jsonTypeName(body) + " into a rename");
      title = std::string(base::trimSpace(member(body, "display_name")));
    } catch (const std::exception& e) {
      throw invalid(e.what());
    }
    // Checked here even when empty, unlike in the PUT route: a rename without a title is refused
    // rather than keeping the old one.
    validateClaudeTitle(title);
    const std::string name = r.pathValue("name");
    try {
      // The existence check happens inside the update, on the state being changed, so the profile
      // cannot vanish between check and rename.
      Store->Update([&](vault::State& st) { renameClaudeProfile(st, name, title); });
    } catch (const std::exception& e) {
      throw invalid(e.what());
    }
    writeJSON(w, 200, profileView(Store->Snapshot().ClaudeProfiles.at(name)));
  });
}

}  // namespace kelvo::server
