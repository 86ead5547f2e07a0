// Test seam of base/files.cpp: the system calls that writeFileAtomic makes,
// so that a test can watch their order or make one of them fail.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelvo::base::internal {

struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*sync)(int fd);  // base::syncFile
  int (*rename)(const char* from, const char* to);
};

// The system's operations.
const FileOps& systemFileOps();

// Routes writeFileAtomic through ops while alive; not for use while another
// thread writes files.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(const FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  const FileOps* previous_;
  FileOps ops_;
};

}  // namespace kelvo::base::internal
