/*
 * Carries a configuration text from disk to a judgement by Dravlen's own program. The text that
 * ReadConfig returns can be given to StageConfig, and the path that comes back can be given to
 * ConfigValues, which passes it on in DRAVLEN_CONF and wraps the printed values in an
 * EffectiveConfig for Anchor to search. Reading and staging apply the same size limit. No state is
 * kept between calls; what links them is the file on disk.
 */
#include "dravlen/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "dravlen/reader_internal.h"

namespace kelvo::dravlen {
namespace {

using base::Error;
using base::ErrorKind;

// The "=" belongs to the key, so a longer name such as PF_ANCHOR_X does not match.
constexpr std::string_view kAnchorKey = "PF_ANCHOR=";
constexpr std::string_view kConfEnv = "DRAVLEN_CONF=";

Error tooLarge() { return Error("Dravlen configuration is larger than 64 KiB", ErrorKind::InvalidInput); }

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Two 32-bit draws make 64 bits, written as 16 hex digits with the lowest four bits first: 0x1f
// would give "f1" and fourteen zeros.
std::string randomPart() {
  std::random_device rd;
  const std::uint64_t n = (std::uint64_t{rd()} << 32) | rd();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[i] = kDigits[(n >> (4 * i)) & 0xf];
  return out;
}

// A new file of ours under a fresh random name: O_EXCL never opens what is
// already there, a symlink planted under the name included.
base::UniqueFd createStaged(std::string& path) {
  const std::string dir = tempDir();
  // A name already taken leads to a new one, for 101 tries at most; any other error ends the loop
  // at once.
  for (int attempt = 0;; ++attempt) {
    path = base::joinPath(dir, "kelvo-dravlen-" + randomPart() + ".conf");
    base::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f) return f;
    if (errno != EEXIST || attempt >= 100) throw Error(base::sysErrorText("open", path, errno));
  }
}

// One write may take just part of the data, so the loop drops what was taken and goes on with the
// rest.
void writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(base::sysErrorText("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again without end. An empty search text would match at every position, hence the
// early return.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Our environment with DRAVLEN_CONF set to path, whatever it held before.
std::vector<std::string> configEnv(const std::string& path) {
  std::vector<std::string> env;
  for (std::string& kv : base::currentEnv()) {
    if (!std::string_view(kv).starts_with(kConfEnv)) env.push_back(std::move(kv));
  }
  env.push_back(std::string(kConfEnv) + path);
  return env;
}

}  // namespace

std::string EffectiveConfig::Anchor() const {
  for (const std::string& line : base::split(text_, '\n')) {
    // A bare "PF_ANCHOR=" gives "" as well, so the result does not tell an empty value from a
    // missing line.
    if (std::string_view(line).starts_with(kAnchorKey)) return line.substr(kAnchorKey.size());
  }
  return "";
}

std::string ReadConfig(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved first because building the message may change it before the kind is chosen.
    const int e = errno;
    throw Error(base::sysErrorText("stat", path, e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
  }
  if (!S_ISREG(st.st_mode)) throw Error("Dravlen configuration must be a regular file", ErrorKind::InvalidInput);
  if (st.st_size > static_cast<off_t>(kMaxConfigSize)) throw tooLarge();

  // O_NONBLOCK: should a fifo be swapped in after the stat, opening it does
  // not wait for a writer.
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) throw Error(base::sysErrorText("open", path, errno));
  // One byte past the limit tells a file that grew since the stat.
  std::string text(kMaxConfigSize + 1, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so this goes on until end of file or a full buffer. A file
  // of 65536 bytes passes; one of 65537 fills the buffer and is refused below.
  while (got < text.size()) {
    const ssize_t n = ::read(f.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(base::sysErrorText("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfigSize) throw tooLarge();
  text.resize(got);
  return text;
}

std::string StageConfig(std::string_view text) {
  if (text.size() > kMaxConfigSize) throw tooLarge();
  if (base::trimSpace(text).empty()) throw Error("Dravlen configuration is empty", ErrorKind::InvalidInput);

  std::string path;
  base::UniqueFd f = createStaged(path);
  // The failure is kept rather than thrown on the spot, so that the file is closed and removed
  // first.
  std::optional<Error> failed;
  try {
    // open's mode passed through the umask; the file's must be exactly 0600.
    if (::fchmod(f.get(), 0600) != 0) throw Error(base::sysErrorText("chmod", path, errno));
    writeAll(f.get(), path, text);
  } catch (const Error& e) {
    failed = e;
  }
  // release gives up ownership, so the descriptor is not closed a second time. A close can report
  // a write that failed late, but an earlier error takes precedence.
  if (::close(f.release()) != 0 && !failed) failed = Error(base::sysErrorText("close", path, errno));
  if (failed) {
    std::vector<Error> errors{*failed};
    if (::unlink(path.c_str()) != 0) errors.emplace_back(base::sysErrorText("remove", path, errno));
    throw base::joinErrors(errors);
  }
  return path;
}

EffectiveConfig ConfigValues(const base::Context& ctx, const std::string& program, const std::string& configPath) {
  static constexpr std::string_view kCannot = "could not validate Dravlen configuration";
  const base::Context limited = ctx.withTimeout(kConfigLimit);
  base::ProcessSpec spec;
  spec.path = program;
  spec.args = {"config"};
  spec.env = configEnv(configPath);
  spec.timeout = kConfigLimit;

  base::ProcessResult r;
  try {
    r = base::runProcess(spec, limited);
  } catch (const std::exception& e) {
    throw Error::wrap(kCannot, e);
  }
  if (r.timedOut) {
    // The caller's own end explains itself; our limit is a timeout.
    if (ctx.done()) throw Error::wrap(kCannot, ctx.err());
    throw Error::wrap(kCannot, Error(base::exitText(r), ErrorKind::Timeout));
  }
  if (!r.ok()) {
    std::string reason(base::trimSpace(r.err));
    // Standard error counts as Dravlen's verdict only if the program exited by itself; after a
    // signal the text is ignored and the failure is reported as a general one.
    if (r.signal == 0 && !reason.empty()) {
      replaceAll(reason, configPath, "config");
      throw Error("invalid Dravlen configuration: " + reason, ErrorKind::InvalidInput);
    }
    throw Error::wrap(kCannot, Error(base::exitText(r)));
  }

  std::string values = std::move(r.out);
  // "A=1\nPF_ANCHOR=x\nTUN_IFACE=y\n" becomes "A=1\nPF_ANCHOR=x", without a final line feed. The
  // anchor is looked for after this cut, so one printed below TUN_IFACE does not count.
  if (auto cut = values.find("\nTUN_IFACE="); cut != std::string::npos) values.resize(cut);
  // The first line counts as well: it follows the line feed put before it.
  if (("\n" + values).find("\n" + std::string(kAnchorKey)) == std::string::npos) {
    throw Error("Dravlen did not return an effective configuration");
  }
  return EffectiveConfig(std::move(values));
}

Locations Locations::FromEnvironment() {
  Locations at;
  if (const char* p = std::getenv("KELVO_DRAVLEN"); p != nullptr && *p != '\0') at.program = p;
  if (const char* c = std::getenv("KELVO_DRAVLEN_CONF"); c != nullptr && *c != '\0') at.installedConfig = c;
  return at;
}

}  // namespace kelvo::dravlen
