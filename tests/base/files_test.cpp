#include "base/files.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

TEST(Files, AtomicWriteReplacesWithMode) {
  testutil::TempDir dir;
  std::string path = dir.file("state");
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
  EXPECT_EQ(testutil::fileMode(dir.file("a")), 0700);
  makeDirs(nested);  // existing is fine
  testutil::writeFile(dir.file("plain"), "x");
  EXPECT_THROW(makeDirs(dir.file("plain")), Error);
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("a", "b"), "a/b");
}

}  // namespace
}  // namespace kelvo::base
