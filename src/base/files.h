// Files kelvo writes: a temporary file beside the target, then a rename, so
// a crash or a power loss leaves either the old or the new content, never a
// torn file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace kelvo::base {

// Writes data to path atomically with the given mode: a fresh temporary file
// path + ".tmp" (a stale one is removed first; a symlink put there is never
// followed), written and synced, renamed over path, then path's directory
// synced so that the rename survives a power loss. Throws base::Error naming
// the step that failed: the old file is untouched then, unless only the last
// step (syncing the directory) failed, after which path holds the new data.
void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file; throws base::Error with kind NotFound when it does not exist.
std::string readFile(const std::string& path);
// The whole file, or nullopt when it cannot be read for any reason.
std::optional<std::string> tryReadFile(const std::string& path);

bool fileExists(const std::string& path);

// Creates the directory and missing parents with the mode; throws base::Error.
void makeDirs(const std::string& path, mode_t mode = 0700);

// Creates the directory like makeDirs with mode 0700, or gives an existing
// one mode 0700. Throws base::Error when that fails, and "directory %s
// belongs to another user (uid %d)" when its owner is not our user.
void makePrivateDir(const std::string& path);

// a joined with b by one "/".
std::string joinPath(std::string_view a, std::string_view b);

// The user's home directory ($HOME, else the password database), or "".
std::string homeDir();

// A file's modification time in nanoseconds since the Unix epoch (the field
// is named differently on macOS and Linux).
std::int64_t modTimeNanos(const struct stat& st);

// The system's reason for an errno value, lower-cased: "no such file or directory".
std::string errnoText(int err);
// The message of errno as "open /x: no such file or directory".
std::string sysErrorText(std::string_view op, std::string_view path, int err);

}  // namespace kelvo::base
