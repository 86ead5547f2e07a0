/*
 * Puts three key holders, one backed by a plain file, one by a directory under the user's
 * configuration and one by a command-line tool, through the same Get, Put and Name calls. Each
 * test works in a temporary directory, expects Get to throw while nothing is stored, then stores
 * kKey with Put and reads the same 32 raw bytes back. The later steps cover what differs between
 * them: file text and modes, paths, and the tool's arguments and errors.
 */
#include "vault/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::vault {
namespace {

using base::Error;
using testutil::TempDir;

const std::string kKey(32, '\x5a');

TEST(FileKey, StoresBase64AndTrimsOnRead) {
  TempDir dir;
  FileKey keys(dir.file("key"));
  // Caught by hand because both the kind and the text matter; FAIL ends the test if Get returns
  // normally.
  try {
    keys.Get();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::KeyMissing);
    EXPECT_STREQ(e.what(), "vault key not found");
  }
  keys.Put(kKey);
  EXPECT_EQ(base::readFile(dir.file("key")), base64Encode(kKey));
  EXPECT_EQ(testutil::fileMode(dir.file("key")), 0600);
  EXPECT_EQ(keys.Get(), kKey);

  // Blanks around the text and a final newline, as a hand-edited file may have, must not change
  // the bytes read.
  testutil::writeFile(dir.file("key"), "  " + base64Encode(kKey) + " \n");
  EXPECT_EQ(keys.Get(), kKey);
  testutil::writeFile(dir.file("key"), "not base64!");
  EXPECT_THROW(keys.Get(), Error);
  EXPECT_EQ(keys.Name(), dir.file("key"));
}

TEST(LocalKeychain, KeepsKeyOutsideStateDirByServiceAndAccount) {
  TempDir dir;
  // Set before the holder is built, so its files land in the temporary directory and not in the
  // user's real configuration.
  testutil::ScopedEnv cfg("XDG_CONFIG_HOME", dir.path());
  LocalKeychain keys("Kelvorin", "vault-key");
  EXPECT_THROW(keys.Get(), Error);
  keys.Put(kKey);
  EXPECT_EQ(keys.Get(), kKey);
  const std::string file = dir.file("kelvorin/keychain/Kelvorin/vault-key");
  EXPECT_EQ(testutil::fileMode(file), 0600);
  EXPECT_EQ(testutil::fileMode(dir.file("kelvorin/keychain/Kelvorin")), 0700);
  EXPECT_NE(keys.Name().find(file), std::string::npos);
  EXPECT_NE(LocalKeychain("Kelvorin", "other").Name(), keys.Name());
}

// The Keychain is reached through the security tool; a stand-in script
// records its arguments and standard input and answers like the real tool.
TEST(Keychain, TalksToTheSecurityToolWithoutKeyInArgv) {
  TempDir dir;
  // The tool runs with a minimal environment, so a wrapper names the
  // stand-in's working directory.
  const std::string tool = dir.file("security");
  testutil::writeFile(tool, "#!/bin/sh\nFAKE_SECURITY_DIR='" + dir.path() + "' exec '" + KELVO_FIXTURES +
                                "/bin/security' \"$@\"\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  Keychain keys("Kelvorin", "vault-key", tool);
  EXPECT_EQ(keys.Name(), "the macOS Keychain (Kelvorin)");

  try {
    keys.Get();
    FAIL() << "empty keychain must report a missing key";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::KeyMissing);
  }

  keys.Put(kKey);
  const std::string args = base::readFile(dir.file("args"));
  // Other users may see a running process's arguments in process listings, so the encoded key must
  // not be among them.
  EXPECT_EQ(args.find(base64Encode(kKey)), std::string::npos) << args;
  EXPECT_EQ(keys.Get(), kKey);
  const std::string lastArgs = base::readFile(dir.file("args"));
  EXPECT_NE(lastArgs.find("find-generic-password -s Kelvorin -a vault-key -w"), std::string::npos) << lastArgs;

  testutil::writeFile(dir.file("fail"), "security: SecKeychainItemCopyContent: User interaction is not allowed.");
  try {
    // The tool's exit status and text must both reach the caller. Get puts its own prefix before
    // them; Put, below, passes them on bare.
    keys.Get();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "read key from Keychain: exit status 36: security: SecKeychainItemCopyContent: User interaction is "
              "not allowed.");
  }
  try {
    keys.Put(kKey);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "exit status 36: security: SecKeychainItemCopyContent: User interaction is not allowed.");
  }
}

}  // namespace
}  // namespace kelvo::vault
