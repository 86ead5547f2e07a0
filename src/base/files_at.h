// File operations relative to an open directory that never follow a
// symbolic link, for trees whose content someone else controls: walking
// them, reading from them and writing into them without ever leaving them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace kelvo::base {

// The entry names of the open directory dirFd in byte order, "." and ".."
// left out; path names it in errors. Throws base::Error.
std::vector<std::string> listDirAt(int dirFd, const std::string& path);

// The directory name in dirFd, opened for reading without following a
// symbolic link. Throws base::Error "open PATH: reason".
UniqueFd openDirAt(int dirFd, const std::string& name, const std::string& path);

// The whole content of the regular file name in dirFd, opened without
// following a symbolic link (and without blocking on a FIFO); path names it
// in errors, info (when given) receives the file's status. Throws
// base::Error, "read PATH: not a regular file" for anything else.
std::string readFileAt(int dirFd, const std::string& name, const std::string& path, struct stat* info = nullptr);

// Everything left to read from fd; path names it in errors. Throws
// base::Error "read PATH: reason".
std::string readAllFrom(int fd, const std::string& path);

// Writes all of data to fd; throws base::Error "write PATH: reason".
void writeAllTo(int fd, std::string_view data, const std::string& path);

// The directory that holds rel ("/"-separated, relative to the open
// directory rootFd, which root names in errors), each missing directory on
// the way made with mode. A component that is a symbolic link or anything
// but a directory is not followed: "open PATH: symbolic link in the target;
// not followed", or the system's "open PATH: reason". Empty, "." and ".."
// components are refused ("bad path in the target: PATH"). Throws
// base::Error.
UniqueFd makeParentDirsAt(int rootFd, const std::string& root, const std::string& rel, mode_t mode = 0700);

}  // namespace kelvo::base
