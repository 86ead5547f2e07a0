// The "adiantum" SQLite VFS: every page of the main database, its rollback
// journal and its write-ahead log is stored encrypted with Adiantum under a
// 32-byte key, with the page's position in the file as tweak.
#pragma once

namespace kelvo::chats {

inline constexpr const char* AdiantumVFSName = "adiantum";

// Registers the VFS with SQLite once per process (safe to call from many
// threads and many times). A database opened with "vfs=adiantum" in its URI
// takes the key from the URI parameter "_pragma=hexkey('<64 hex digits>')".
void registerAdiantumVFS();

}  // namespace kelvo::chats
