/*
 * Lists, reads and writes through open descriptors instead of full paths, so that renaming a
 * parent directory cannot redirect an operation. The path arguments serve only for error messages.
 * O_NOFOLLOW guards just the last component of a name, so names should be single components;
 * makeParentDirsAt therefore opens a nested path one directory at a time.
 */
#include "base/files_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/files.h"

namespace kelvo::base {
namespace {

bool isSymlinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::vector<std::string> listDirAt(int dirFd, const std::string& path) {
  // Opened afresh because a dup would share its read position with dirFd, and a second listing
  // could then start at the end.
  int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) throw Error(sysErrorText("open", path, errno));
  // On success the stream owns the descriptor and closedir closes it; only on failure is it closed
  // by hand.
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    throw Error(sysErrorText("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw Error(sysErrorText("readdir", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFd openDirAt(int dirFd, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw Error(sysErrorText("open", path, errno));
  return fd;
}

std::string readFileAt(int dirFd, const std::string& name, const std::string& path, struct stat* info) {
  // O_NONBLOCK: a FIFO put in a file's place must not hang the reader.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw Error(sysErrorText("open", path, errno));
  struct stat st {};
  // Examines the opened descriptor, not the name, so the file checked is the very one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw Error(sysErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) throw Error("read " + path + ": not a regular file");
  if (info != nullptr) *info = st;
  return readAllFrom(fd.get(), path);
}

std::string readAllFrom(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(sysErrorText("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void writeAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(sysErrorText("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Walks the components before the last slash, holding one open directory at a time. For
// "a/b/c.txt" it makes or enters "a", then "b", and returns "b"; "c.txt" is left to the caller. A
// name without a slash returns a duplicate of rootFd.
UniqueFd makeParentDirsAt(int rootFd, const std::string& root, const std::string& rel, mode_t mode) {
  // Duplicated so that cur can close what it holds at each step while rootFd stays open for the
  // caller.
  UniqueFd cur(::dup(rootFd));
  if (!cur) throw Error(sysErrorText("dup", root, errno));
  std::string path = root;
  std::size_t start = 0;
  for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
    std::string comp = rel.substr(start, slash - start);
    start = slash + 1;
    path = joinPath(path, comp);
    if (comp.empty() || comp == "." || comp == "..") throw Error("bad path in the target: " + path);
    // EEXIST says nothing about what is there; the openat below accepts only a real directory.
    if (::mkdirat(cur.get(), comp.c_str(), mode) != 0 && errno != EEXIST) {
      throw Error(sysErrorText("mkdir", path, errno));
    }
    UniqueFd next(::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved because isSymlinkAt may overwrite errno. The extra look is needed since the error
      // for a link opened with these flags differs between systems.
      int err = errno;
      if (isSymlinkAt(cur.get(), comp)) throw Error("open " + path + ": symbolic link in the target; not followed");
      throw Error(sysErrorText("open", path, err));
    }
    // The move closes the directory just left.
    cur = std::move(next);
  }
  return cur;
}

}  // namespace kelvo::base
