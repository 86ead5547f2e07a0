/*
 * Checks what a daemon does to its state directory at start and which addresses it agrees to
 * serve. Daemon::New takes the directory's lock, opens the vault with the given key store, applies
 * KELVO_LISTEN and a normalised gate policy to the stored settings, and sees to the admin token
 * file. The lock is held until the Daemon is destroyed, so tests that start a second one reset the
 * first. Settings are read back through a separate vault::Store with the same keys, to see what
 * reached the file.
 */
#include "server/daemon.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "testutil/mem_keys.h"
#include "testutil/testutil.h"

namespace kelvo::server {
namespace {

using testutil::TempDir;

TEST(AdminToken, MadeOnceAndKeptAcrossStarts) {
  TempDir dir;
  std::string token = ensureAdminToken(dir.path());
  EXPECT_TRUE(std::regex_match(token, std::regex("kela_[0-9a-f]{48}"))) << token;
  EXPECT_EQ(base::readFile(dir.file("admin.token")), token);  // no newline
  EXPECT_EQ(testutil::fileMode(dir.file("admin.token")), 0600);
  EXPECT_EQ(ensureAdminToken(dir.path()), token);
}

TEST(AdminToken, ShortTokensAreReplacedLongOnesKept) {
  struct Case {
    std::string content;
    bool kept;
  };
  // The limit is 32 characters after trimming. The second entry is 34 bytes long in the file but
  // has only 31 once the spaces and newline go, so it is replaced. A kept token may have any form,
  // even with spaces inside.
  const Case cases[] = {
      {std::string(31, 'x'), false},
      {"  " + std::string(31, 'x') + "\n", false},
      {std::string(32, 'x'), true},
      {" any form of text that is long enough \n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testutil::writeFile(dir.file("admin.token"), c.content);
    std::string token = ensureAdminToken(dir.path());
    if (c.kept) {
      EXPECT_EQ(token, std::string(base::trimSpace(c.content)));
    } else {
      EXPECT_EQ(token.rfind("kela_", 0), 0u) << c.content;
      // Five characters of prefix and 48 hex digits.
      EXPECT_EQ(token.size(), 53u);
    }
  }
}

TEST(Loopback, OnlyLoopbackAddressesAreServed) {
  struct Case {
    std::string listen;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:47390", true}, {"127.1.2.3:1", true},      {"localhost:47390", true},
      {"[::1]:47390", true},     {"0.0.0.0:47390", false},   {":47390", false},
      {"[::]:47390", false},     {"192.168.1.5:80", false},  {"example.com:80", false},
      {"10.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(checkLoopback(c.listen)) << c.listen;
    } else {
      try {
        checkLoopback(c.listen);
        // Reaching this line means that nothing was thrown. ADD_FAILURE records it and lets the
        // remaining addresses run.
        ADD_FAILURE() << c.listen << " accepted";
      } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "refusing to listen on " + c.listen + ": Kelvorin serves only loopback");
      }
    }
  }
  EXPECT_THROW(checkLoopback("127.0.0.1"), base::Error);  // no port: malformed
}

TEST(GatePolicy, UnknownValuesBecomeWait) {
  EXPECT_EQ(normaliseGatePolicy("off"), "off");
  EXPECT_EQ(normaliseGatePolicy("block"), "block");
  EXPECT_EQ(normaliseGatePolicy("wait"), "wait");
  EXPECT_EQ(normaliseGatePolicy("when-protected"), "wait");
  EXPECT_EQ(normaliseGatePolicy(""), "wait");
}

using testutil::MemKeys;

TEST(Daemon, NewAppliesListenAndNormalisesGate) {
  TempDir dir;
  MemKeys keys;
  {
    auto store = vault::Store::Open(dir.path(), keys);
    store->Update([](vault::State& s) { s.Settings.DravlenGate = "when-protected"; });
  }
  // Has to be set before Daemon::New, which reads the variable and writes it into the stored
  // settings.
  testutil::ScopedEnv listen("KELVO_LISTEN", "127.0.0.1:40001");
  auto d = Daemon::New(dir.path(), keys);
  EXPECT_EQ(testutil::fileMode(dir.file("logs")), 0700);
  auto reopened = vault::Store::Open(dir.path(), keys);
  EXPECT_EQ(reopened->Snapshot().Settings.Listen, "127.0.0.1:40001");
  EXPECT_EQ(reopened->Snapshot().Settings.DravlenGate, "wait");
  EXPECT_EQ(d->adminToken(), base::readFile(dir.file("admin.token")));
}

// Two daemons on one state directory would save the vault over each other.
TEST(Daemon, OneDaemonPerStateDirectory) {
  TempDir dir;
  MemKeys keys;
  auto first = Daemon::New(dir.path(), keys);
  // Refused before it touches a key store: two first starts at once must
  // not each make a key.
  MemKeys other;
  EXPECT_EQ(testutil::errorOf([&] { Daemon::New(dir.path(), other); }), "another Kelvorin daemon is using " + dir.path());
  // An empty key shows that the refused start never got as far as making one.
  EXPECT_EQ(other.key, "");
  EXPECT_EQ(testutil::fileMode(dir.file("daemon.lock")), 0600);
  // Destroying the daemon releases the lock, so the next start on the same directory succeeds.
  first.reset();
  EXPECT_NO_THROW(Daemon::New(dir.path(), keys).reset());
}

TEST(Daemon, AStartThatChangesNothingWritesNothing) {
  TempDir dir;
  MemKeys keys;
  testutil::ScopedEnv listen("KELVO_LISTEN", "127.0.0.1:40002");
  // The first start creates the vault and stores the listen address. With the variable unchanged,
  // the second start finds the settings already as it wants them.
  Daemon::New(dir.path(), keys).reset();
  const std::string vault = dir.file("vault.kel");
  struct stat before {};
  ASSERT_EQ(stat(vault.c_str(), &before), 0);
  const std::string content = base::readFile(vault);

  // A directory where the vault's temporary file goes makes every save
  // fail, as a full disk would: the start must not need one.
  base::makeDirs(dir.file("vault.kel.tmp"));
  EXPECT_NO_THROW(Daemon::New(dir.path(), keys).reset());
  struct stat after {};
  ASSERT_EQ(stat(vault.c_str(), &after), 0);
  // A save puts a new file in place of the old one, so an equal inode rules out a replacement; the
  // content check also covers a write in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(base::readFile(vault), content);
}

}  // namespace
}  // namespace kelvo::server
