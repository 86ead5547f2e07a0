// Files kelvo writes: a temporary file beside the target, then a rename, so
// a crash leaves either the old or the new content, never a torn file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelvo::base {

// Writes data to path atomically with the given mode (the temporary file is
// path + ".tmp"). Throws base::Error naming the step that failed; the old
// file is untouched then.
void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file; throws base::Error with kind NotFound when it does not exist.
std::string readFile(const std::string& path);
// The whole file, or nullopt when it cannot be read for any reason.
std::optional<std::string> tryReadFile(const std::string& path);

bool fileExists(const std::string& path);

// Creates the directory and missing parents with the mode; throws base::Error.
void makeDirs(const std::string& path, mode_t mode = 0700);

// a joined with b by one "/".
std::string joinPath(std::string_view a, std::string_view b);

// The user's home directory ($HOME, else the password database), or "".
std::string homeDir();

// The system's reason for an errno value, lower-cased: "no such file or directory".
std::string errnoText(int err);
// The message of errno as "open /x: no such file or directory".
std::string sysErrorText(std::string_view op, std::string_view path, int err);

}  // namespace kelvo::base
