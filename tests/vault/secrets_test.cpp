/*
 * Exercises the secrets part of the vault: which names are accepted, how setting and deleting
 * change the entries, and how a ref: string becomes a value. Apart from the name rule, the tests
 * open a real store on disk through openStore and read results back through its query methods.
 * Failures are compared by message, which errorOf hands back as a string.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "base/error.h"
#include "testutil/testutil.h"
#include "vault/vault.h"

namespace kelvo::vault {
namespace {

using testutil::errorOf;

// The FileKey dies when this returns, so the store must not need it after Open. The key file lies
// beside the state directory, not in it.
std::unique_ptr<Store> openStore(const testutil::TempDir& dir) {
  FileKey keys(dir.file("key"));
  return Store::Open(dir.file("state"), keys);
}


TEST(ValidName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Length is tried on both sides of its limit: 64 bytes pass, 65 fail. Non-ASCII letters fail,
  // and so does a colon, even in a name that looks like a reference.
  const Case cases[] = {
      {"github/token", true}, {"OPENAI_KEY", true},         {"a.b-c", true},      {std::string(64, 'a'), true},
      {"", false},            {std::string(65, 'a'), false}, {"has space", false}, {"ключ", false},
      {"caf\xc3\xa9", false}, {"a:b", false},               {"tab\t", false},     {"ref:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

TEST(Secrets, SetKeepsCreatedAndNoteWhenNoteEmpty) {
  testutil::TempDir dir;
  auto store = openStore(dir);
  store->SetSecret("gh", "v1", "GitHub");
  Secret first = store->Snapshot().Secrets.at("gh");
  store->SetSecret("gh", "v2", "");
  Secret second = store->Snapshot().Secrets.at("gh");
  EXPECT_EQ(second.Value, "v2");
  EXPECT_EQ(second.Note, "GitHub");
  EXPECT_EQ(second.Created, first.Created);
  // Not strictly greater, since both calls may get the same clock reading.
  EXPECT_GE(second.Updated, first.Updated);
  store->SetSecret("gh", "v3", "new note");
  EXPECT_EQ(store->Snapshot().Secrets.at("gh").Note, "new note");
  store->SetSecret("empty", "", "");
  EXPECT_EQ(store->Snapshot().Secrets.at("empty").Value, "");

  const std::string before = encodeState(store->Snapshot());
  EXPECT_EQ(errorOf([&] { store->SetSecret("bad name", "v", ""); }), "invalid secret name \"bad name\"");
  EXPECT_EQ(encodeState(store->Snapshot()), before);
}

TEST(Secrets, DeleteNamesValues) {
  testutil::TempDir dir;
  auto store = openStore(dir);
  for (const char* n : {"b", "a", "Z", "a/x"}) store->SetSecret(n, std::string("val-") + n, "");
  // Byte order, not dictionary order: Z is 0x5A and a is 0x61, so Z leads, and a precedes the
  // longer a/x.
  EXPECT_EQ(store->SecretNames(), (std::vector<std::string>{"Z", "a", "a/x", "b"}));
  auto values = store->SecretValues();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"val-Z", "val-a", "val-a/x", "val-b"}));
  store->DeleteSecret("a");
  EXPECT_EQ(errorOf([&] { store->DeleteSecret("a"); }), "no secret \"a\"");
  EXPECT_EQ(store->SecretNames(), (std::vector<std::string>{"Z", "a/x", "b"}));
}

TEST(Secrets, ResolveOnlyWholeReferences) {
  testutil::TempDir dir;
  auto store = openStore(dir);
  store->SetSecret("gh", "token-1", "");
  store->SetSecret("team/gh", "token-2", "");
  struct Case {
    std::string in;
    std::string want;  // "!" + message for an error
  };
  // The prefix must match in case and stand at the very start. All that follows it is the name, so
  // the trailing space in the last case makes the lookup fail.
  const Case cases[] = {
      {"ref:gh", "token-1"},
      {"ref:team/gh", "token-2"},
      {"REF:gh", "REF:gh"},
      {" ref:gh", " ref:gh"},
      {"Bearer ref:gh", "Bearer ref:gh"},
      {"plain", "plain"},
      {"ref:", "!secret \"\" is not in the vault"},
      {"ref:missing", "!secret \"missing\" is not in the vault"},
      {"ref:gh ", "!secret \"gh \" is not in the vault"},
  };
  for (const auto& c : cases) {
    if (c.want[0] == '!') {
      EXPECT_EQ(errorOf([&] { store->Resolve(c.in); }), c.want.substr(1)) << c.in;
    } else {
      EXPECT_EQ(store->Resolve(c.in), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace kelvo::vault
