// Shared by the portable-configuration walk and the confined copy.
#pragma once

#include <functional>
#include <string>

#include "base/fd.h"
#include "vault/claude_portable.h"

namespace kelvo::vault::internal {

// A regular file met by the walk: the open directory that holds it, its
// name there, its path relative to the root and its part.
using ClaudeFileVisit =
    std::function<void(int dirFd, const std::string& name, const std::string& rel, ClaudeItem item)>;

// The directory root opened for reading (a symbolic link at root itself is
// followed: the caller chose the path), or an empty descriptor when it does
// not exist. Throws base::Error for any other failure.
base::UniqueFd openClaudeRoot(const std::string& root);

// walkClaudePortable over an open root; root names it in errors.
void walkClaudePortableAt(int rootFd, const std::string& root, const ClaudeItems& selected,
                          const ClaudeFileVisit& visit);

}  // namespace kelvo::vault::internal
