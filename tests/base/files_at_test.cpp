/*
 * Exercises the helpers that make parent folders, read files and list names relative to an open
 * folder descriptor, without following symbolic links. The fixture creates a root inside a
 * temporary folder and opens it before each test. Calls get that descriptor for the lookup and a
 * full path, which is what the error messages name. Files that must stay out of reach are placed
 * beside the root, so a followed link would lead to them.
 */
#include "base/files_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

using testutil::errorOf;

class FilesAt : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("root");
    makeDirs(root_);
    rootFd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd_);
  }

  testutil::TempDir dir_;
  std::string root_;
  // Declared last, so it is closed before dir_ is destroyed.
  UniqueFd rootFd_;
};

// Only the folders a and a/b are made, not the last name. The descriptor returned is for the
// folder that will hold it, which is why the file can then be created with openat.
TEST_F(FilesAt, ParentDirsAreMadeInsideTheRoot) {
  UniqueFd parent = makeParentDirsAt(rootFd_.get(), root_, "a/b/file", 0700);
  ASSERT_TRUE(parent);
  UniqueFd f(::openat(parent.get(), "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(f);
  EXPECT_EQ(testutil::fileMode(root_ + "/a/b"), 0700);
  EXPECT_TRUE(fileExists(root_ + "/a/b/file"));
  // A name without folders is held by the root itself.
  UniqueFd same = makeParentDirsAt(rootFd_.get(), root_, "top", 0700);
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(same.get(), &a), 0);
  ASSERT_EQ(::fstat(rootFd_.get(), &b), 0);
  // Two descriptors can differ and still stand for one folder, so the inode numbers are compared.
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(FilesAt, ParentDirsRefuseLinksAndDots) {
  makeDirs(dir_.file("outside"));
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), (root_ + "/link").c_str()), 0);
  testutil::writeFile(root_ + "/plain", "x");
  struct Case {
    std::string rel, error;
  };
  // Each message ends at the component that was refused. In "a//file" the second component is
  // empty, so the path stops after "a/".
  const Case cases[] = {
      {"link/file", "open " + root_ + "/link: symbolic link in the target; not followed"},
      {"plain/file", "open " + root_ + "/plain: not a directory"},
      {"a/../file", "bad path in the target: " + root_ + "/a/.."},
      {"a//file", "bad path in the target: " + root_ + "/a/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { makeParentDirsAt(rootFd_.get(), root_, c.rel, 0700); }), c.error) << c.rel;
  }
  EXPECT_FALSE(fileExists(dir_.file("outside/file")));
}

TEST_F(FilesAt, ReadFileAtReadsOnlyRegularFilesNotThroughLinks) {
  testutil::writeFile(root_ + "/f", "hello");
  testutil::writeFile(dir_.file("secret"), "s");
  ASSERT_EQ(::symlink(dir_.file("secret").c_str(), (root_ + "/l").c_str()), 0);
  // An ordinary blocking open of a FIFO for reading waits for a writer, so a helper that opened it
  // that way would hang here instead of reporting an error.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  struct stat st {};
  EXPECT_EQ(readFileAt(rootFd_.get(), "f", root_ + "/f", &st), "hello");
  EXPECT_EQ(st.st_size, 5);
  EXPECT_NE(errorOf([&] { readFileAt(rootFd_.get(), "l", root_ + "/l"); }), "");
  EXPECT_EQ(errorOf([&] { readFileAt(rootFd_.get(), "fifo", root_ + "/fifo"); }),
            "read " + root_ + "/fifo: not a regular file");
  // The link and the FIFO are listed although neither can be read, and the names come in sorted
  // order, not in the order of creation.
  EXPECT_EQ(listDirAt(rootFd_.get(), root_), (std::vector<std::string>{"f", "fifo", "l"}));
}

}  // namespace
}  // namespace kelvo::base
