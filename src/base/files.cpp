/*
 * Writes files by way of a synced temporary file and a rename, and holds the path, directory and
 * error-text helpers around that. writeFileAtomic runs writeTemp, the rename and syncDir in that
 * order, and each makes its replaceable system calls through ops(). Reads and the directory
 * helpers call the system directly. Failures become Error values whose text comes from
 * sysErrorText, so errno must be taken before another call can change it.
 */
#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/error.h"
#include "base/fd.h"
#include "base/files_internal.h"
#include "base/platform.h"

namespace kelvo::base {
namespace internal {
namespace {

// Null means the system's operations are in use; ops() looks here on every call.
std::atomic<const FileOps*> installedOps{nullptr};

}  // namespace

const FileOps& systemFileOps() {
  static const FileOps ops{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      syncFile,
      [](const char* from, const char* to) { return ::rename(from, to); },
  };
  return ops;
}

// Keeps its own copy of ops and installs the address of that copy, so the argument may be a
// temporary. Nested scopes must end in reverse order, since each one restores the pointer it
// found.
ScopedFileOps::ScopedFileOps(const FileOps& ops) : ops_(ops) { previous_ = installedOps.exchange(&ops_); }

ScopedFileOps::~ScopedFileOps() { installedOps.store(previous_); }

}  // namespace internal

namespace {

const internal::FileOps& ops() {
  const internal::FileOps* installed = internal::installedOps.load();
  return installed != nullptr ? *installed : internal::systemFileOps();
}

// "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file at tmp, never one that was there: a stale file (a crash's
// leftover) is removed first, and whatever appears in its place meanwhile,
// a symlink included, makes O_EXCL fail instead of being followed or
// truncated.
UniqueFd createTemp(const std::string& tmp, mode_t mode) {
  ::unlink(tmp.c_str());  // a directory stays and fails the open
  UniqueFd f(ops().open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) throw Error(sysErrorText("open", tmp, errno));
  return f;
}

void writeAll(int fd, const std::string& tmp, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, so the loop goes on from off: if 4096 of 10000 bytes
    // were taken, the next call offers the remaining 5904.
    ssize_t n = ops().write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(sysErrorText("write", tmp, errno));
    }
    off += static_cast<std::size_t>(n);
  }
}

// The temporary file, complete and on disk.
void writeTemp(const std::string& tmp, std::string_view data, mode_t mode) {
  UniqueFd f = createTemp(tmp, mode);
  try {
    // open's mode passes through the umask; the file's must be exact.
    if (::fchmod(f.get(), mode) != 0) throw Error(sysErrorText("chmod", tmp, errno));
    writeAll(f.get(), tmp, data);
    // The data must be on disk before the rename. Otherwise a power loss could leave the new name
    // pointing at a file without its content.
    if (ops().sync(f.get()) != 0) throw Error(sysErrorText("sync", tmp, errno));
  } catch (...) {
    ::unlink(tmp.c_str());
    // The message was built before the unlink, so the unlink's own errno cannot change the reason
    // reported.
    throw;
  }
}

// A rename is an entry in the directory: it is durable once the directory is.
void syncDir(const std::string& dir) {
  UniqueFd d(ops().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!d) throw Error(sysErrorText("open", dir, errno));
  // EINVAL: a file system that cannot sync directories has nothing to sync.
  if (ops().sync(d.get()) != 0 && errno != EINVAL) throw Error(sysErrorText("sync", dir, errno));
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only an ASCII capital at the start is lowered, so that the reason reads on after the colon.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string sysErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += errnoText(err);
  return out;
}

void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The same directory means the same file system in the usual case, which rename needs to replace
  // the target in one step.
  std::string tmp = path + ".tmp";
  writeTemp(tmp, data, mode);
  if (ops().rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    throw Error(sysErrorText("rename", tmp, e));
  }
  syncDir(parentDir(path));
}

std::string readFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    int e = errno;
    // Only ENOENT becomes NotFound. A refused permission, for example, stays Generic, so callers
    // do not take an unreadable file for an absent one.
    throw Error(sysErrorText("open", path, e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(sysErrorText("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> tryReadFile(const std::string& path) {
  try {
    return readFile(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool fileExists(const std::string& path) {
  struct stat st{};
  // Follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
  // examined.
  return ::stat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw Error(sysErrorText("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  // Parents come first: for "/a/b/c" with only "/a" present, the calls go down to "/a", return,
  // then make "/a/b" and "/a/b/c". The test for slash > 0 ends the recursion at the root.
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash), mode);
  // EEXIST is accepted because another process may have made the directory since the stat, and
  // because a trailing slash makes the recursion create it first.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw Error(sysErrorText("mkdir", path, errno));
}

void makePrivateDir(const std::string& path) {
  makeDirs(path, 0700);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw Error(sysErrorText("stat", path, errno));
  // Checked before the chmod: a process running as root could change the mode of another user's
  // directory without any error.
  if (st.st_uid != ::geteuid()) {
    throw Error("directory " + path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is also set back to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    throw Error(sysErrorText("chmod", path, errno));
  }
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  // "/a/" and "/b" give "/a/b". An empty a returns b unchanged, its leading slash included, and an
  // empty b leaves "/a/".
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string homeDir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

std::int64_t modTimeNanos(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  // Widened before multiplying, so a narrower time type cannot overflow: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace kelvo::base
