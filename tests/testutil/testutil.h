// Helpers shared by the tests: temporary directories and environment
// variables that are restored when the test ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"

namespace kelvo::testutil {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The message of what fn throws, or "" when it returns normally.
std::string errorOf(const std::function<void()>& fn);

// Polls cond until it holds or limit has passed (a bound for a broken
// build, not a timing the test relies on); whether it held.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A context that ends while something waits on it: at a deadline `after`
// from now, or (cancel) cancelled by another thread once `after` has passed.
class EndingContext {
 public:
  EndingContext(bool cancel, std::chrono::milliseconds after);
  // Waits for the cancelling thread.
  ~EndingContext();
  EndingContext(const EndingContext&) = delete;
  EndingContext& operator=(const EndingContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  std::thread canceller_;
};

// Writes a whole file (mode 0644) or fails the test.
void writeFile(const std::string& path, const std::string& data);
// File mode bits (e.g. 0600), or -1 when the file is missing.
int fileMode(const std::string& path);

}  // namespace kelvo::testutil
