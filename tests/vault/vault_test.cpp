/*
 * Drives the encrypted vault through its life: first open, saving, reopening, damage, refused keys
 * and directories, derived keys and kills in mid-save. The usual path is to open a store in a
 * fresh temporary directory, change it through Update, then compare Snapshot, the raw file or a
 * second Open with what is expected. Whole states are compared as encodeState text, so one string
 * comparison covers all encoded fields. Reopening needs the same key holder, because the first
 * Open puts the new key there and later ones read it back. The codec tests call decodeState and
 * encodeState directly and need no file.
 */
#include "vault/vault.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "testutil/mem_keys.h"
#include "testutil/testutil.h"

namespace kelvo::vault {
namespace {

using testutil::errorOf;

using base::Error;
using testutil::TempDir;

using testutil::MemKeys;


TEST(Vault, FirstOpenMakesKeyAndDefaultVault) {
  TempDir dir;
  MemKeys keys;
  auto store = Store::Open(dir.file("state"), keys);
  EXPECT_EQ(keys.puts, 1);
  EXPECT_EQ(keys.key.size(), 32u);
  EXPECT_EQ(testutil::fileMode(dir.file("state")), 0700);
  EXPECT_EQ(testutil::fileMode(store->Path()), 0600);
  EXPECT_EQ(store->Path(), dir.file("state/vault.kel"));

  State s = store->Snapshot();
  // The exact text is pinned, including that an empty secrets map is written as {} while empty
  // server and agent lists are written as null.
  EXPECT_EQ(encodeState(s),
            R"({"version":1,"secrets":{},"servers":null,"agents":null,"settings":{"listen":"127.0.0.1:47390",)"
            R"("upstream":"https://api.anthropic.com","mask":{"enabled":true,"demask_secrets":false},)"
            R"("dravlen_gate":"wait"}})");

  // Reopening with the same key reads it back and makes no new key.
  auto again = Store::Open(dir.file("state"), keys);
  EXPECT_EQ(keys.puts, 1);
  EXPECT_EQ(encodeState(again->Snapshot()), encodeState(s));
}

TEST(Vault, RefusesVaultWhoseKeyIsMissing) {
  TempDir dir;
  MemKeys keys;
  // The returned store is dropped at once; the call is made for the vault file it leaves on disk
  // and the key it leaves in keys.
  Store::Open(dir.path(), keys);
  MemKeys empty;
  // Making a new key here would hide the loss and could not decrypt the existing file, so Open
  // must stop, and the count below shows that no key was stored.
  EXPECT_EQ(errorOf([&] { Store::Open(dir.path(), empty); }),
            "vault " + dir.file("vault.kel") + " exists but its key is missing from memory");
  EXPECT_EQ(empty.puts, 0);

  MemKeys failing;
  failing.failPut = true;
  TempDir fresh;
  // The key has to be stored before the vault is written. In the other order, a failed Put would
  // leave a file encrypted with a key that nobody holds.
  EXPECT_EQ(errorOf([&] { Store::Open(fresh.path(), failing); }), "store vault key: disk full");
  EXPECT_FALSE(base::fileExists(fresh.file("vault.kel")));
}

TEST(Vault, DamagedOrForeignFiles) {
  TempDir dir;
  MemKeys keys;
  auto store = Store::Open(dir.path(), keys);
  const std::string good = base::readFile(store->Path());

  // Every flipped byte after the magic is caught by the tag.
  for (std::size_t i = 4; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_EQ(errorOf([&] { decrypt(keys.key, bad); }), "vault: wrong key or damaged file") << "byte " << i;
  }
  // Length boundary: 4 + 23 = 27 bytes is too short to be a vault at all, while 4 + 24 = 28 bytes,
  // two lines below, gets as far as decryption and fails there.
  EXPECT_EQ(errorOf([&] { decrypt(keys.key, "KEL1" + std::string(23, 'x')); }), "vault: not a Kelvorin vault file");
  EXPECT_EQ(errorOf([&] { decrypt(keys.key, "KEL2" + good.substr(4)); }), "vault: not a Kelvorin vault file");
  EXPECT_EQ(errorOf([&] { decrypt(keys.key, "KEL1" + std::string(24, 'x')); }), "vault: wrong key or damaged file");
  std::string otherKey(32, 'k');
  EXPECT_EQ(errorOf([&] { decrypt(otherKey, good); }), "vault: wrong key or damaged file");

  // Opening a damaged vault fails and leaves the file alone.
  std::string bad = good;
  bad[40] = static_cast<char>(bad[40] ^ 0x80);
  base::writeFileAtomic(store->Path(), bad);
  EXPECT_EQ(errorOf([&] { Store::Open(dir.path(), keys); }), "vault: wrong key or damaged file");
  // A failed Open must not replace the file with a default vault, or data that a backup of the key
  // could still recover would be lost.
  EXPECT_EQ(base::readFile(store->Path()), bad);
}

TEST(Vault, EverySaveHasAFreshNonce) {
  TempDir dir;
  MemKeys keys;
  auto store = Store::Open(dir.path(), keys);
  // An update that changes nothing still writes the file, so both saves encrypt the same state
  // with the same key. Different bytes can then come only from fresh randomness; repeating a nonce
  // under one key would break the encryption.
  store->Update([](State&) {});
  std::string first = base::readFile(store->Path());
  store->Update([](State&) {});
  std::string second = base::readFile(store->Path());
  EXPECT_NE(first, second);
  EXPECT_EQ(encodeState(decrypt(keys.key, first)), encodeState(decrypt(keys.key, second)));
}

TEST(Vault, DecodesOntoDefaults) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const State&)> check;
  };
  // Decoding starts from the default settings and overwrites just the fields present, at each
  // level of nesting. A missing listen keeps its default, but an empty one is a value and replaces
  // it, and setting one mask field leaves enabled at true.
  const Case cases[] = {
      {"no settings", R"({"version":1})",
       [](const State& s) {
         EXPECT_EQ(s.Settings.Listen, "127.0.0.1:47390");
         EXPECT_TRUE(s.Settings.Mask.Enabled);
         EXPECT_EQ(s.Settings.DravlenGate, "wait");
         EXPECT_EQ(s.Settings.Upstream, kDefaultUpstream);
       }},
      {"empty listen kept", R"({"settings":{"listen":""}})",
       [](const State& s) {
         EXPECT_EQ(s.Settings.Listen, "");
         EXPECT_EQ(s.Settings.DravlenGate, "wait");
       }},
      {"null secrets", R"({"secrets":null})", [](const State& s) { EXPECT_TRUE(s.Secrets.empty()); }},
      {"keys ignore case, unknown ignored", R"({"Settings":{"LISTEN":"[::1]:1"},"extra":[1,2]})",
       [](const State& s) { EXPECT_EQ(s.Settings.Listen, "[::1]:1"); }},
      {"mask settings merged", R"({"settings":{"mask":{"demask_secrets":true}}})",
       [](const State& s) {
         EXPECT_TRUE(s.Settings.Mask.Enabled);
         EXPECT_TRUE(s.Settings.Mask.DemaskSecrets);
       }},
      {"zero expiry is never", R"({"agents":[{"id":"a","expires":"0001-01-01T00:00:00Z"}]})",
       [](const State& s) {
         // ASSERT rather than EXPECT, because indexing an empty list on the next line would be
         // undefined behaviour.
         ASSERT_EQ(s.Agents.size(), 1u);
         EXPECT_TRUE(s.Agents[0].Expires.isZero());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(decodeState(c.json));
  }
  // The message must name the field with the wrong type, so that a user can find it.
  EXPECT_NE(errorOf([] { decodeState(R"({"settings":{"listen":5}})"); }).find("listen"), std::string::npos);
  EXPECT_NE(errorOf([] { decodeState("[]"); }), "");
  EXPECT_NE(errorOf([] { decodeState("{"); }), "");
}

TEST(Vault, FullStateRoundTripsByteForByte) {
  State s;
  // 1740824130 is 2025-03-01T10:15:30Z; the half second is written as .5 without trailing zeros,
  // and the second time, with no fraction, has no decimal point.
  s.Secrets["gh"] = Secret{"v<&>", "my note", base::Time::fromUnix(1740824130, 500'000'000),
                           base::Time::fromUnix(1740824131)};
  Server srv;
  srv.Name = "github";
  srv.Kind = "stdio";
  srv.Command = "/usr/bin/node";
  srv.Args = {"server.js", "ref:gh"};
  // TOKEN is given before A but must come out after it: keys are written in sorted order, which
  // keeps the text stable. The integrations below check the same thing.
  srv.Env = {{"TOKEN", "ref:gh"}, {"A", "1"}};
  srv.Enabled = true;
  srv.Draft = true;
  srv.Approval = "writes";
  srv.WriteTools = {"push"};
  s.Servers.push_back(srv);
  Agent a;
  a.ID = "0123456789ab";
  a.Name = "claude";
  a.TokenHash = std::string(64, 'f');
  a.Scopes = {"*"};
  // Expires and the last-used time stay unset, and are written as year 1 rather than left out.
  a.Created = base::Time::fromUnix(1740824130);
  s.Agents.push_back(a);
  s.Settings.Integrations = {{"codex", true}, {"claude", true}};
  s.Settings.Fallback = "direct";
  s.Settings.Mask.Types = {"EMAIL"};
  // This string is already JSON and goes into the output as an object, not as a quoted string.
  s.Mask = R"({"next":{"EMAIL":2},"entries":[]})";
  // The three empty fields are left out of the output, which shows just name and email.
  s.ClaudeProfiles["work"] = ClaudeProfile{"", "work", "me@example.com", "", ""};

  const std::string want =
      R"({"version":1,"secrets":{"gh":{"value":"v<&>","note":"my note","created":"2025-03-01T10:15:30.5Z",)"
      R"("updated":"2025-03-01T10:15:31Z"}},"servers":[{"name":"github","kind":"stdio","command":"/usr/bin/node",)"
      R"("args":["server.js","ref:gh"],"env":{"A":"1","TOKEN":"ref:gh"},"enabled":true,"draft":true,)"
      R"("approval":"writes","write_tools":["push"]}],"agents":[{"id":"0123456789ab","name":"claude",)"
      R"("token_hash":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","scopes":["*"],)"
      R"("created":"2025-03-01T10:15:30Z","expires":"0001-01-01T00:00:00Z","last_used":"0001-01-01T00:00:00Z"}],)"
      R"("settings":{"listen":"127.0.0.1:47390","upstream":"https://api.anthropic.com","mask":{"enabled":true,)"
      R"("types":["EMAIL"],"demask_secrets":false},"dravlen_gate":"wait","integrations":{"claude":true,"codex":true},)"
      R"("fallback":"direct"},"mask":{"next":{"EMAIL":2},"entries":[]},)"
      R"("claude_profiles":{"work":{"name":"work","email":"me@example.com"}}})";
  EXPECT_EQ(encodeState(s), want);
  // Text to state and back must give the same bytes, so a field that is written but not read would
  // show up here.
  EXPECT_EQ(encodeState(decodeState(want)), want);
}

TEST(Vault, FailedUpdateRollsBack) {
  TempDir dir;
  MemKeys keys;
  auto store = Store::Open(dir.path(), keys);
  store->Update([](State& s) { s.Secrets["keep"] = Secret{"v", "", {}, {}}; });
  const std::string before = encodeState(store->Snapshot());
  const std::string fileBefore = base::readFile(store->Path());
  // The callback changes a setting and erases a secret before it throws, so the old state has to
  // be restored in full, not just the last change.
  EXPECT_EQ(errorOf([&] {
              store->Update([](State& s) {
                s.Settings.Listen = "127.0.0.1:1";
                s.Secrets.erase("keep");
                throw Error("nope");
              });
            }),
            "nope");
  EXPECT_EQ(encodeState(store->Snapshot()), before);
  EXPECT_EQ(base::readFile(store->Path()), fileBefore);
}

TEST(Vault, FailedSaveKeepsOldFileAndMemoryChange) {
  TempDir dir;
  MemKeys keys;
  auto store = Store::Open(dir.path(), keys);
  const std::string fileBefore = base::readFile(store->Path());
  // A directory now occupies the temporary file's name, so opening it for writing fails, even for
  // root, whom permission bits would not stop.
  base::makeDirs(store->Path() + ".tmp");  // the save cannot create its temporary file
  EXPECT_THROW(store->Update([](State& s) { s.Settings.Listen = "127.0.0.1:2"; }), Error);
  // Unlike a callback that throws, a failed save is not rolled back: memory holds the new value
  // while the file still holds the old one.
  EXPECT_EQ(store->Snapshot().Settings.Listen, "127.0.0.1:2");
  EXPECT_EQ(base::readFile(store->Path()), fileBefore);
}

TEST(Vault, CrashBetweenWriteAndRenameLeavesReadableVault) {
  TempDir dir;
  MemKeys keys;
  auto store = Store::Open(dir.path(), keys);
  store->Update([](State& s) { s.Settings.Listen = "127.0.0.1:3"; });
  // What a crash after writing the temporary file and before the rename
  // leaves behind: a half-written temporary file beside the intact vault.
  testutil::writeFile(store->Path() + ".tmp", "KEL1garbage");
  // Open reads the vault file and is not disturbed by the leftover beside it.
  auto reopened = Store::Open(dir.path(), keys);
  EXPECT_EQ(reopened->Snapshot().Settings.Listen, "127.0.0.1:3");
  // The next save needs the same temporary name, so it must replace the leftover. The last Open
  // reads from disk to prove that the save arrived.
  reopened->Update([](State& s) { s.Settings.Listen = "127.0.0.1:4"; });
  EXPECT_EQ(Store::Open(dir.path(), keys)->Snapshot().Settings.Listen, "127.0.0.1:4");
}

TEST(Vault, KeysOfAnyLengthButThirtyTwoBytesAreRefused) {
  // The good key ends in a zero byte: a 31-byte prefix read as 32 bytes, or a
  // 33-byte key cut to 32, would open this vault were the length not checked.
  std::string good(32, '\x5a');
  good.back() = '\0';
  TempDir existing;
  MemKeys goodKeys;
  // Set in advance so that Open encrypts with this key instead of making one.
  goodKeys.key = good;
  Store::Open(existing.path(), goodKeys);
  const std::string vaultBefore = base::readFile(existing.file("vault.kel"));

  // One byte short and one byte long, 31 and 33. Each is tried on an existing vault, which must
  // stay unchanged, and on an empty directory, where no vault may appear.
  for (const std::string& key : {good.substr(0, 31), good + "x"}) {
    SCOPED_TRACE(key.size());
    const std::string want = "vault: key has " + std::to_string(key.size()) + " bytes, want 32";
    MemKeys keys;
    keys.key = key;
    EXPECT_EQ(errorOf([&] { Store::Open(existing.path(), keys); }), want);
    EXPECT_EQ(base::readFile(existing.file("vault.kel")), vaultBefore);
    TempDir fresh;
    EXPECT_EQ(errorOf([&] { Store::Open(fresh.path(), keys); }), want);
    EXPECT_FALSE(base::fileExists(fresh.file("vault.kel")));
  }
}

TEST(Vault, StateDirectoryIsMadePrivateAtEveryOpen) {
  TempDir dir;
  MemKeys keys;
  std::string state = dir.file("state");
  Store::Open(state, keys);
  // The directory exists by now, so creating it with the right mode is not enough: each Open has
  // to bring the mode back to 0700.
  for (mode_t wider : {0755, 0711, 0777}) {
    ASSERT_EQ(::chmod(state.c_str(), wider), 0);
    Store::Open(state, keys);
    EXPECT_EQ(testutil::fileMode(state), 0700) << std::oct << wider;
  }
}

TEST(Vault, StateDirectoryOfAnotherUserIsRefused) {
  TempDir dir;
  std::string state = dir.file("state");
  uid_t owner = 0;
  // Root can give a directory away, here to uid 65534. Other users cannot, so they try the root
  // directory, which already belongs to uid 0; for root that one would be its own.
  if (::geteuid() == 0) {
    base::makeDirs(state, 0755);
    owner = 65534;
    ASSERT_EQ(::chown(state.c_str(), owner, owner), 0);
  } else {
    state = "/";  // root's
  }
  const int modeBefore = testutil::fileMode(state);
  MemKeys keys;
  EXPECT_EQ(errorOf([&] { Store::Open(state, keys); }),
            "directory " + state + " belongs to another user (uid " + std::to_string(owner) + ")");
  // The owner is checked before anything is changed: no key is stored, no vault is written, and
  // the directory keeps its mode.
  EXPECT_EQ(keys.puts, 0);
  EXPECT_FALSE(base::fileExists(base::joinPath(state, "vault.kel")));
  EXPECT_EQ(testutil::fileMode(state), modeBefore);
}

TEST(Vault, DeriveKeyDependsOnKeyAndPurpose) {
  TempDir dir;
  MemKeys keys;
  // The first Open makes the key, and the later ones on this directory read it from keys, so the
  // same purpose must give the same result across separate stores.
  auto chats = Store::Open(dir.path(), keys)->DeriveKey("chats");
  EXPECT_EQ(Store::Open(dir.path(), keys)->DeriveKey("chats"), chats);
  EXPECT_NE(Store::Open(dir.path(), keys)->DeriveKey("other"), chats);
  TempDir dir2;
  MemKeys keys2;
  // A new directory and holder get a newly made key, so even the same purpose must give a
  // different result.
  EXPECT_NE(Store::Open(dir2.path(), keys2)->DeriveKey("chats"), chats);
}

TEST(Vault, DeriveKeyIsHkdfSha256) {
  // RFC 5869 has no vector without salt for this info, so check against an
  // HKDF computed by OpenSSL for key = 32 bytes of 0x0b, info "kelvorin/chats".
  TempDir dir;
  MemKeys keys;
  keys.key = std::string(32, '\x0b');
  // DeriveKey gets "chats" but the expected value was computed for "kelvorin/chats", so the prefix
  // is part of the derivation. Changing it would change every derived key.
  auto got = Store::Open(dir.path(), keys)->DeriveKey("chats");
  std::string hex;
  // Two digits per byte with a leading zero, so 0x04 becomes "04"; without the padding the strings
  // could not be compared.
  for (auto b : got) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "4541a783945a4238370c1f953ac75b170882f299d2a5519cd3ea18bc2bf8c204");
}

}  // namespace
}  // namespace kelvo::vault

namespace kelvo::vault {
namespace {

// A process killed at random moments while it saves again and again never
// leaves a vault that cannot be opened.
TEST(Vault, KilledWhileSavingLeavesOpenableVault) {
  TempDir dir;
  FileKey keys(dir.file("key"));
  // Makes the key and the first vault before any child runs, so a kill cannot interrupt their
  // creation.
  Store::Open(dir.file("state"), keys);
  // The wait before the kill grows from 5 ms in round 0 to 47 ms in round 14, so kills land at
  // different points of opening and saving.
  for (int round = 0; round < 15; ++round) {
    pid_t child = ::fork();
    // Must end the test on failure: with child at -1, the kill below would signal every process
    // this user may signal.
    ASSERT_GE(child, 0);
    // The child stays in the endless loop until it is killed, so it does not go on to run the
    // parent's checks.
    if (child == 0) {
      auto store = Store::Open(dir.file("state"), keys);
      for (int i = 0;; ++i) {
        store->Update([i](State& s) {
          // The value's length cycles from 1000 to 5999 bytes, so successive files differ in size
          // and a mix of two saves would not decrypt.
          s.Secrets["n"] = Secret{std::string(1000 + i % 5000, 'x'), "", {}, {}};
        });
      }
    }
    ::usleep(static_cast<useconds_t>(5000 + round * 3000));
    ::kill(child, SIGKILL);
    // Waiting makes sure the child is gone before the vault is opened again, and leaves no zombie
    // behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    State s = Store::Open(dir.file("state"), keys)->Snapshot();
    // Each save rewrites the same entry, so there is one secret, or none if no save has finished
    // yet.
    EXPECT_LE(s.Secrets.size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvo::vault
