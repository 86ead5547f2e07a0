#include "chats/sync.h"

namespace kelvo::chats {

using base::OJson;

base::OJson toJSON(const Report& r) {
  OJson j;
  j["started"] = base::formatRFC3339(r.Started);
  j["ms"] = r.Millis;
  OJson scanned = OJson::object();
  for (const auto& [k, v] : r.Scanned) scanned[k] = v;
  j["scanned"] = scanned;
  OJson imported = OJson::object();
  for (const auto& [k, v] : r.Imported) imported[k] = v;
  j["imported"] = imported;
  j["unchanged"] = r.Skipped;
  j["merged_duplicates"] = r.Merged;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  j["running"] = r.Running;
  return j;
}

Syncer::Syncer(Store& s, std::string home, Redactor redact, std::string claudeProfilesDir)
    : store(s), Home(std::move(home)), Redact(std::move(redact)), ClaudeProfilesDir(std::move(claudeProfilesDir)) {}

Report Syncer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace kelvo::chats
