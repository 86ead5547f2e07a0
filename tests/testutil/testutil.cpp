/*
 * Gives tests temporary directories, scoped environment variables, polling, contexts that end by
 * themselves and small file helpers. The classes do their work in the constructor and undo or
 * finish it in the destructor, so cleanup also runs when a test returns early.
 */
#include "testutil/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kelvo::testutil {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, which tells the destructor to unset it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The deadline is checked after cond, so even a zero limit tries cond once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

EndingContext::EndingContext(bool cancel, std::chrono::milliseconds after)
    : ctx_(cancel ? base::Context::background().withCancel() : base::Context::background().withTimeout(after)) {
  if (cancel) canceller_ = std::thread([ctx = ctx_, after] {
      std::this_thread::sleep_for(after);
      ctx.cancel();
    });
}

EndingContext::~EndingContext() {
  if (canceller_.joinable()) canceller_.join();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f << data;
}

int fileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace kelvo::testutil
