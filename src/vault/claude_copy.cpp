// The copy of portable configuration into a profile directory. The target
// may hold anything the profile's own Claude Code (or anyone else) put there,
// symbolic links included, so every step on it goes from the target's
// directory descriptor one component at a time with O_NOFOLLOW: nothing it
// creates, reads or appends to can lie outside the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/files_at.h"
#include "vault/claude_portable.h"
#include "vault/claude_portable_internal.h"

namespace kelvo::vault {
namespace {

class Copier {
 public:
  Copier(std::string source, std::string target, ClaudeCopyReport& report)
      : source_(std::move(source)), target_(std::move(target)), report_(report) {}

  void run(const ClaudeItems& selected) {
    base::makeDirs(target_, 0700);
    targetFd_.reset(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!targetFd_) throw base::Error(base::sysErrorText("open", target_, errno));
    base::UniqueFd sourceFd = internal::openClaudeRoot(source_);
    if (!sourceFd) return;
    internal::walkClaudePortableAt(sourceFd.get(), source_, selected,
                                   [&](int dirFd, const std::string& name, const std::string& rel, ClaudeItem) {
                                     copyFile(dirFd, name, rel);
                                   });
  }

 private:
  void copyFile(int srcDirFd, const std::string& srcName, const std::string& rel) {
    std::string data = base::readFileAt(srcDirFd, srcName, base::joinPath(source_, rel));
    auto slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    base::UniqueFd dir = base::makeParentDirsAt(targetFd_.get(), target_, rel, 0700);
    std::string path = base::joinPath(target_, rel);
    base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno != EEXIST) throw base::Error(base::sysErrorText("open", path, errno));
      existing(dir.get(), name, rel, data);
      return;
    }
    try {
      base::writeAllTo(fd.get(), data, path);
      if (::close(fd.release()) != 0) throw base::Error(base::sysErrorText("close", path, errno));
    } catch (...) {
      fd.reset();
      ::unlinkat(dir.get(), name.c_str(), 0);
      throw;
    }
    ++report_.Copied;
  }

  // rel exists in the target already: identical, a memory index to merge
  // into, or left as it is.
  void existing(int dirFd, const std::string& name, const std::string& rel, const std::string& data) {
    std::string path = base::joinPath(target_, rel);
    std::string current;
    struct stat st {};
    try {
      current = base::readFileAt(dirFd, name, path, &st);
    } catch (const base::Error&) {
      report_.Kept.push_back(rel);  // a link, a directory, unreadable: the target's own
      return;
    }
    if (current == data) {
      ++report_.Unchanged;
      return;
    }
    if (!isMemoryIndex(rel)) {
      report_.Kept.push_back(rel);
      return;
    }
    auto lines = mergeMemoryIndex(current, data);
    if (lines.empty()) {
      ++report_.Unchanged;
      return;
    }
    std::string add = !current.empty() && current.back() != '\n' ? "\n" : "";
    for (const auto& l : lines) add += l + "\n";
    append(dirFd, name, path, st, add);
    report_.Merged.push_back(rel);
  }

  // Appends to the file read before; refuses one swapped in since.
  void append(int dirFd, const std::string& name, const std::string& path, const struct stat& seen,
              std::string_view add) {
    base::UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw base::Error(base::sysErrorText("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw base::Error(base::sysErrorText("stat", path, errno));
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) throw base::Error(path + " changed during the copy");
    base::writeAllTo(fd.get(), add, path);
    if (::close(fd.release()) != 0) throw base::Error(base::sysErrorText("close", path, errno));
  }

  std::string source_;
  std::string target_;
  ClaudeCopyReport& report_;
  base::UniqueFd targetFd_;
};

}  // namespace

base::OJson ClaudeCopyReport::toJSON() const {
  base::OJson j = base::OJson::object();
  j["copied"] = Copied;
  j["unchanged"] = Unchanged;
  if (!Kept.empty()) j["kept"] = Kept;
  if (!Merged.empty()) j["merged"] = Merged;
  return j;
}

ClaudeCopyResult CopyClaudePortable(const std::string& source, const std::string& target,
                                    const ClaudeItems& selected) {
  ClaudeCopyResult result;
  try {
    Copier(source, target, result.Report).run(selected);
  } catch (const base::Error& e) {
    result.Error = e;
  } catch (const std::exception& e) {
    result.Error = base::Error(e.what());
  }
  return result;
}

}  // namespace kelvo::vault
