/*
 * Turns events into JSON lines appended to a file and keeps the newest ones in a bounded deque.
 * Add completes and redacts the event before either copy is made, then writes and stores it under
 * the mutex that Recent and Close also take. Once Close has set the descriptor to -1, only the
 * deque is fed.
 */
#include "hub/audit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"

namespace kelvo::hub {

base::OJson toJSON(const Event& e) {
  base::OJson o = base::OJson::object();
  o["time"] = base::formatRFC3339(e.Time);
  o["kind"] = e.Kind;
  if (!e.Agent.empty()) o["agent"] = e.Agent;
  if (!e.Server.empty()) o["server"] = e.Server;
  if (!e.Tool.empty()) o["tool"] = e.Tool;
  o["outcome"] = e.Outcome;
  if (!e.Error.empty()) o["error"] = e.Error;
  o["ms"] = e.Millis;
  if (e.ArgBytes != 0) o["arg_bytes"] = e.ArgBytes;
  if (!e.Masked.empty()) o["masked"] = base::OJson(e.Masked);
  if (!e.Model.empty()) o["model"] = e.Model;
  return o;
}

std::unique_ptr<Audit> Audit::Open(const std::string& path, Redact redact) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error(base::sysErrorText("open", path, errno));
  return std::unique_ptr<Audit>(new Audit(fd, std::move(redact)));
}

Audit::~Audit() {
  if (fd_ >= 0) ::close(fd_);
}

void Audit::Add(Event e) {
  if (e.Time.isZero()) e.Time = base::Time::now();
  if (redact_ && !e.Error.empty()) e.Error = redact_(e.Error);
  std::string line;
  try {
    // Encoding happens before the lock is taken. An event that cannot be encoded writes no line
    // but is still kept in memory.
    line = base::encodeJSON(toJSON(e)) + "\n";
  } catch (const std::exception&) {
    line.clear();  // auditing never fails what it audits
  }
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && !line.empty()) {
    // One write per line, so lines of concurrent events never interleave.
    ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  }
  recent_.push_back(std::move(e));
  while (recent_.size() > kMax) recent_.pop_front();
}

std::vector<Event> Audit::Recent(int n) const {
  std::lock_guard lock(mu_);
  std::size_t count = recent_.size();
  if (n > 0 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  // Walks from the back: with five events and n = 2 it returns the fifth, then the fourth.
  return std::vector<Event>(recent_.rbegin(), recent_.rbegin() + static_cast<std::ptrdiff_t>(count));
}

void Audit::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  int rc = ::close(fd_);
  // Cleared before the throw, so neither the destructor nor a second Close closes the descriptor
  // again.
  fd_ = -1;
  if (rc != 0) throw base::Error(base::sysErrorText("close", "audit log", errno));
}

}  // namespace kelvo::hub
