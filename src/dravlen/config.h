// Dravlen configurations bound to Claude Code account profiles: reading the
// installed one safely, staging a text in a private temporary file, asking
// Dravlen to validate a file and print its effective values, and taking the
// firewall anchor out of those values. The configuration format is
// Dravlen's; kelvo passes the text through unread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace kelvo::dravlen {

// The configuration Dravlen runs, and the program that validates one; the
// account commands pass these.
inline constexpr const char* kInstalledConfig = "/usr/local/etc/dravlen.conf";
inline constexpr const char* kConfigProgram = "/usr/local/bin/dravlen";
// The most bytes any configuration text may hold (64 KiB).
inline constexpr std::size_t kMaxConfigSize = 65536;
// How long "dravlen config" may run before it is killed.
inline constexpr std::chrono::seconds kConfigLimit{6};

// Where Dravlen's tool and its active configuration file are. These are
// fixed on a real installation; KELVO_DRAVLEN and KELVO_DRAVLEN_CONF, when
// set and not empty, put substitutes in their place (tests, other layouts).
struct Locations {
  std::string program = kConfigProgram;
  std::string installedConfig = kInstalledConfig;

  // The defaults with this process's overrides applied.
  static Locations FromEnvironment();
};

// Dravlen's effective configuration as it printed it: KEY=value lines, at
// least one of them beginning "PF_ANCHOR=". Two are the same configuration
// when their texts are equal byte for byte.
class EffectiveConfig {
 public:
  EffectiveConfig() = default;
  explicit EffectiveConfig(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // What follows "PF_ANCHOR=" on the first line that begins with it, or ""
  // when no line does.
  std::string Anchor() const;

  bool operator==(const EffectiveConfig&) const = default;

 private:
  std::string text_;
};

// The text of the configuration file at path, links followed. Throws
// base::Error: the system's "stat PATH: reason" as it comes (NotFound when
// nothing is there); "Dravlen configuration must be a regular file" and
// "Dravlen configuration is larger than 64 KiB" (also when the file grew
// past the limit while being read), both InvalidInput; "open PATH: reason"
// or "read PATH: reason" when it cannot be read.
std::string ReadConfig(const std::string& path);

// Writes text to a new file "kelvo-dravlen-<random>.conf" in the system's
// temporary directory ($TMPDIR, else /tmp), mode 0600, created exclusively,
// and returns its path; the caller removes the file when done with it.
// Throws base::Error: "Dravlen configuration is larger than 64 KiB" or
// "Dravlen configuration is empty" (nothing but white space), both
// InvalidInput and without creating a file; the system's error when the
// file cannot be created; the write or close error joined with the removal
// error, if any, when the file cannot be written whole (it is removed).
std::string StageConfig(std::string_view text);

// Runs program with the one argument "config" and this process's
// environment plus DRAVLEN_CONF=configPath, for at most kConfigLimit
// within ctx, and returns the effective configuration it prints: its
// output up to the line that begins "TUN_IFACE=", which is dropped with
// everything after it. Throws base::Error:
//   "invalid Dravlen configuration: %s" (InvalidInput) when Dravlen exits
//   with a failing status and says why on standard error; %s is that text
//   trimmed, with every occurrence of configPath replaced by "config";
//   "could not validate Dravlen configuration: %w" for every other failure:
//   a program that cannot be started, a failing status without a reason,
//   "signal: killed" (Timeout) at the time limit, ctx's own error when ctx
//   ends first; the cause's kind is kept;
//   "Dravlen did not return an effective configuration" when the output
//   kept has no line beginning "PF_ANCHOR=".
EffectiveConfig ConfigValues(const base::Context& ctx, const std::string& program, const std::string& configPath);

}  // namespace kelvo::dravlen
