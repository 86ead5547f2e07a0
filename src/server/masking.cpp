// The daemon's side of masking: the shared token table, kept in the vault,
// and the two maskers built over it from the settings and the secrets.
#include <chrono>

#include "base/error.h"
#include "base/log.h"
#include "server/daemon.h"

#include "base/platform.h"

namespace kelvo::server {

void Daemon::rebuildMasker() {
  std::lock_guard lock(rebuildMu_);
  const vault::State st = Store->Snapshot();
  mask::Options full;
  if (!st.Settings.Mask.Types.empty()) {
    std::set<mask::Type> types(st.Settings.Mask.Types.begin(), st.Settings.Mask.Types.end());
    types.insert(mask::kSecret);
    full.Types = std::move(types);
  }
  full.DemaskSecrets = st.Settings.Mask.DemaskSecrets;
  auto next = std::make_shared<mask::Masker>(*table_, full);
  // Stored secrets are masked wherever they appear, found by value. Shorter
  // ones would match too much ordinary text.
  for (const auto& [name, secret] : st.Secrets) {
    if (secret.Value.size() >= 6) table_->Token(mask::kSecret, secret.Value);
  }
  masker_.store(std::move(next));

  mask::Options secretsOnly;
  secretsOnly.Types = std::set<mask::Type>{mask::kSecret};
  secretMasker_.store(std::make_shared<mask::Masker>(*table_, secretsOnly));
  // Values only, no detectors: what the hub redacts is stored secrets, not
  // whatever merely looks like a key (an agent may well fetch a new token).
  storedMasker_.store(
      std::make_shared<mask::Masker>(*table_, secretsOnly, std::vector<std::shared_ptr<const mask::Detector>>{}));
}

std::string Daemon::redactStored(std::string_view text) {
  auto m = storedMasker_.load();
  if (!m) return std::string(text);
  // Not through Mask: its result cache is no place for one-off texts.
  const std::vector<mask::Span> spans = m->spans(text);
  if (spans.empty()) return std::string(text);
  const std::vector<std::string> tokens = table_->Tokens(text, spans);
  std::string out;
  std::size_t last = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    out.append(text.substr(last, spans[i].Start - last));
    out += tokens[i];
    last = spans[i].End;
  }
  out.append(text.substr(last));
  return out;
}

std::string Daemon::redactSecrets(const std::string& text) {
  auto m = secretMasker_.load();
  if (!m) return text;
  return m->Mask(text).masked;
}

void Daemon::scheduleSave() {
  std::lock_guard lock(saveMu_);
  if (savePending_) return;
  savePending_ = true;
  // The previous timer has cleared the flag, so it is done or finishing its
  // save; wait for it before starting the next.
  if (saveTimer_.joinable()) saveTimer_.join();
  saveTimer_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock wait(m);
    cv.wait_for(wait, stop, std::chrono::seconds(2), [] { return false; });
    {
      std::lock_guard lock(saveMu_);
      savePending_ = false;
    }
    // On shutdown the daemon saves the table itself once more.
    if (!stop.stop_requested()) saveTable();
  });
}

void Daemon::saveTable() {
  std::lock_guard lock(tableSaveMu_);
  // An unchanged table is not written again: a start and stop that change
  // nothing leave the vault alone (and work on a full disk).
  const std::uint64_t gen = table_->Generation();
  if (gen == savedGen_) return;
  try {
    // The text is made before the vault's lock is taken: requests that read
    // the vault meanwhile wait only for its encryption and write. Once
    // written, the vault makes the text from the live table again whenever
    // something else changes, and this copy is freed.
    std::string text = table_->MarshalJSON();
    Store->Update([&](vault::State& s) { s.Mask = vault::SharedText(std::move(text)); });
    Store->SetMaskSource(tableSource());
    savedGen_ = gen;
  } catch (const std::exception&) {
    // The next change or the shutdown tries again.
  }
  // The text of a large table and its encrypted copies are gone now.
  base::releaseFreeMemory();
}

vault::SharedText::Source Daemon::tableSource() const {
  return [table = table_] { return table->MarshalJSON(); };
}

void Daemon::stopSaveTimer() {
  std::jthread timer;
  {
    std::lock_guard lock(saveMu_);
    timer = std::move(saveTimer_);
  }
  // Leaving the scope asks the timer to stop and waits for it.
}

Daemon::~Daemon() {
  stopSaveTimer();
  // The hub's own threads (a sync in the background, say) call back into the
  // maskers and the table, which are members destroyed before it would be.
  Hub.reset();
}

}  // namespace kelvo::server
