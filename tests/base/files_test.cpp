/*
 * Checks reading, atomic replacement, folder creation and owner-only folders, mainly against the
 * real file system. For the FilesRecorded tests, the operations under writeFileAtomic are swapped
 * for Recorder's, which log each step, may fail one of them or run a hook before an open, and
 * otherwise pass the call on to the system. Recorder's state is static and outlives a single test,
 * so the fixture clears it each time.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files_internal.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

TEST(Files, AtomicWriteReplacesWithMode) {
  testutil::TempDir dir;
  std::string path = dir.file("state");
  // Longer than the new content, so writing in place without truncating would leave a tail behind.
  testutil::writeFile(path, "old content that is longer");
  writeFileAtomic(path, "new", 0600);
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(testutil::fileMode(path), 0600);
  EXPECT_FALSE(fileExists(path + ".tmp"));
}

TEST(Files, FailedWriteLeavesTheOldFile) {
  testutil::TempDir dir;
  std::string path = dir.file("state");
  writeFileAtomic(path, "old");
  // A directory where the temporary file must go makes the write fail.
  makeDirs(path + ".tmp");
  EXPECT_THROW(writeFileAtomic(path, "new"), Error);
  EXPECT_EQ(readFile(path), "old");
}

// The same missing file gives a NotFound error from readFile but an empty optional from
// tryReadFile. For makeDirs an existing folder is fine, while a plain file at the path is an
// error.
TEST(Files, ReadErrorsAndDirectories) {
  testutil::TempDir dir;
  try {
    readFile(dir.file("missing"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_NE(std::string(e.what()).find("no such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(tryReadFile(dir.file("missing")).has_value());

  std::string nested = dir.file("a/b/c");
  makeDirs(nested, 0700);
  EXPECT_EQ(testutil::fileMode(nested), 0700);
  // The mode applies to the parents made on the way, not just to the last folder.
  EXPECT_EQ(testutil::fileMode(dir.file("a")), 0700);
  makeDirs(nested);  // existing is fine
  testutil::writeFile(dir.file("plain"), "x");
  EXPECT_THROW(makeDirs(dir.file("plain")), Error);
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("a", "b"), "a/b");
}

// Records the operations of writeFileAtomic by the path each descriptor was
// opened with, and makes the one named failAt fail with EIO.
struct Recorder {
  static inline std::vector<std::string> log;
  // Write and sync receive only a descriptor, so open remembers its path here. Descriptor numbers
  // are reused after a close, and the next open then overwrites the old entry.
  static inline std::map<int, std::string> paths;
  // Holds a whole log line such as "sync /x/state.tmp". Empty matches no operation, so nothing
  // fails.
  static inline std::string failAt;
  static inline std::function<void(const std::string& path)> beforeOpen;

  // Logs before it decides, so a failing step is itself the last entry in the log. EIO is what
  // produces the "input/output error" text in the expected messages.
  static bool failHere(const std::string& op) {
    log.push_back(op);
    if (op != failAt) return false;
    errno = EIO;
    return true;
  }
  static int open(const char* path, int flags, mode_t mode) {
    if (failHere("open " + std::string(path))) return -1;
    // Runs after the step is logged and just before the real open, the moment at which another
    // process could change the path.
    if (beforeOpen) beforeOpen(path);
    int fd = internal::systemFileOps().open(path, flags, mode);
    if (fd >= 0) paths[fd] = path;
    return fd;
  }
  static ssize_t write(int fd, const void* data, std::size_t size) {
    return failHere("write " + paths[fd]) ? -1 : internal::systemFileOps().write(fd, data, size);
  }
  static int sync(int fd) { return failHere("sync " + paths[fd]) ? -1 : internal::systemFileOps().sync(fd); }
  static int rename(const char* from, const char* to) {
    return failHere("rename " + std::string(from) + " " + to) ? -1 : internal::systemFileOps().rename(from, to);
  }
};

class FilesRecorded : public ::testing::Test {
 protected:
  FilesRecorded() : ops_({Recorder::open, Recorder::write, Recorder::sync, Recorder::rename}) {
    Recorder::log.clear();
    Recorder::paths.clear();
    Recorder::failAt.clear();
    Recorder::beforeOpen = nullptr;
  }
  // The hook captures a test's local variables by reference and must not outlive them.
  ~FilesRecorded() override { Recorder::beforeOpen = nullptr; }

  // The steps, in the order that makes the new content survive a power loss.
  std::vector<std::string> steps() const {
    std::string target = dir_.file("state");
    // Syncing the file before the rename keeps the final name from pointing at content not yet on
    // disk. Syncing the directory afterwards makes the rename itself last.
    return {"open " + target + ".tmp",   "write " + target + ".tmp", "sync " + target + ".tmp",
            "rename " + target + ".tmp " + target, "open " + dir_.path(), "sync " + dir_.path()};
  }

  testutil::TempDir dir_;
  internal::ScopedFileOps ops_;
};

TEST_F(FilesRecorded, WritesSyncsRenamesThenSyncsTheDirectory) {
  std::string target = dir_.file("state");
  writeFileAtomic(target, "content", 0600);
  EXPECT_EQ(Recorder::log, steps());
  EXPECT_EQ(readFile(target), "content");
}

TEST_F(FilesRecorded, EachFailingStepIsReportedAndLeavesNoTemporaryFile) {
  std::string target = dir_.file("state");
  const std::vector<std::string> all = steps();
  // Parallel to steps(): entry i is the error expected when step i fails. For the rename it names
  // only the temporary path.
  const std::vector<std::string> messages = {
      "open " + target + ".tmp: input/output error",  "write " + target + ".tmp: input/output error",
      "sync " + target + ".tmp: input/output error",  "rename " + target + ".tmp: input/output error",
      "open " + dir_.path() + ": input/output error", "sync " + dir_.path() + ": input/output error",
  };
  // With i = 2 the sync of the file fails, the log holds three steps and the old content stands.
  // With i = 4 or 5 the rename has already happened, so the call reports an error although the new
  // content is in place. An error therefore does not prove that the old file is still there.
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    testutil::writeFile(target, "old");
    Recorder::log.clear();
    Recorder::failAt = all[i];
    EXPECT_EQ(testutil::errorOf([&] { writeFileAtomic(target, "new"); }), messages[i]);
    // Nothing after the failing step ran.
    EXPECT_EQ(Recorder::log, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(i) + 1));
    // Before the rename the old file stands; after it, the new one.
    EXPECT_EQ(readFile(target), i < 4 ? "old" : "new");
    EXPECT_FALSE(fileExists(target + ".tmp"));
  }
}

// A plain truncating open would empty the victim through the hard link or the symlink, and would
// create a new file through the dangling one. When planted before the call, the stale entry is
// removed and the write succeeds.
TEST_F(FilesRecorded, WhatIsPlantedAtTheTemporaryPathIsNeitherFollowedNorTruncated) {
  std::string target = dir_.file("state");
  std::string tmp = target + ".tmp";
  std::string victim = dir_.file("victim");
  std::string elsewhere = dir_.file("created-through-link");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"stale file hard-linked to another", [&] { ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0); }},
      {"symlink to another file", [&] { ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0); }},
      {"dangling symlink", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(victim, "precious");
    c.plant();
    writeFileAtomic(target, "new", 0600);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(testutil::fileMode(target), 0600);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(fileExists(elsewhere));
    EXPECT_FALSE(fileExists(tmp));
    struct stat st {};
    // Uses lstat because stat would follow a link: the target itself must be a regular file, not a
    // planted symlink that was renamed into place.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }

  // Planted again after the stale one is removed: the write fails instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("raced: ") + c.name);
    testutil::writeFile(target, "old");
    // Puts the entry back after the stale one is gone and right before the temporary file is
    // opened. The open must then refuse an existing name. Opens of other paths, such as the
    // directory, are left alone.
    Recorder::beforeOpen = [&](const std::string& path) {
      if (path == tmp) c.plant();
    };
    EXPECT_NE(testutil::errorOf([&] { writeFileAtomic(target, "new"); }), "");
    Recorder::beforeOpen = nullptr;
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(fileExists(elsewhere));
    ::unlink(tmp.c_str());
  }
}

// In the missing case the parent folder is missing too, so makePrivateDir has to create both
// levels.
TEST(Files, PrivateDirIsCreatedOrNarrowedToOwnerOnly) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    int existingMode;  // -1: missing
  };
  const std::vector<Case> cases = {{"missing", -1}, {"open to all", 0777}, {"readable", 0755}, {"private", 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name) + "/state";
    if (c.existingMode >= 0) {
      makeDirs(path, 0700);
      // Set with chmod because the umask could take bits away from a mode given at creation, and
      // 0777 has to be exact here.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    makePrivateDir(path);
    EXPECT_EQ(testutil::fileMode(path), 0700);
  }
}

// The test needs a folder owned by someone else. Root can give one away to uid 65534; an ordinary
// user cannot, so "/" with owner 0 stands in. When run as root a chmod would succeed, so only the
// ownership check can keep the mode unchanged.
TEST(Files, PrivateDirOfAnotherUserIsRefusedUntouched) {
  testutil::TempDir dir;
  std::string path = dir.file("theirs");
  uid_t owner = 0;
  if (::geteuid() == 0) {
    makeDirs(path, 0755);
    owner = 65534;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  } else {
    path = "/";  // root's
  }
  const int modeBefore = testutil::fileMode(path);
  EXPECT_EQ(testutil::errorOf([&] { makePrivateDir(path); }),
            "directory " + path + " belongs to another user (uid " + std::to_string(owner) + ")");
  EXPECT_EQ(testutil::fileMode(path), modeBefore);
}

}  // namespace
}  // namespace kelvo::base
