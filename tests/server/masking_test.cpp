/*
 * Checks how the daemon replaces secrets and other values in text with placeholders and keeps that
 * mapping between runs. The mapping lives in a table from which the masker takes its placeholders.
 * The table is stored inside the vault, both by saveTable and by any other vault save, and is
 * loaded at the next start so that a value keeps its placeholder. Tests look at the vault file
 * through a second Store with the same keys, or through its inode number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "server/admin.h"
#include "testutil/mem_keys.h"
#include "testutil/testutil.h"

namespace kelvo::server {
namespace {

using testutil::MemKeys;
using testutil::TempDir;

TEST(DaemonMasking, StoredSecretsOfSixBytesOrMoreAreMaskedByValue) {
  TempDir dir;
  MemKeys keys;
  {
    auto store = vault::Store::Open(dir.path(), keys);
    // Five bytes here and six in the next secret mark the limit: only "abc123" gets into the
    // table, while "12345" stays readable in the text below.
    store->SetSecret("short", "12345", "");
    store->SetSecret("long", "abc123", "");
  }
  auto d = Daemon::New(dir.path(), keys);
  EXPECT_EQ(d->table().Len(), 1u);
  auto res = d->masker()->Mask("values abc123 and 12345 here");
  EXPECT_EQ(res.masked, "values {{SECRET_1}} and 12345 here");
  EXPECT_EQ(d->redactSecrets("x abc123 y"), "x {{SECRET_1}} y");
  // The secret stays masked when unmasking, unless the setting says otherwise.
  EXPECT_EQ(d->masker()->Unmask(res.masked), res.masked);
}

TEST(DaemonMasking, PlaceholdersSurviveARestart) {
  TempDir dir;
  MemKeys keys;
  std::string masked;
  {
    auto d = Daemon::New(dir.path(), keys);
    d->Store->SetSecret("gh", "ghp-example-value-1", "");
    // The secret was stored after the daemon had built its masker, so the masker is rebuilt to
    // pick it up before the text is masked.
    d->rebuildMasker();
    masked = d->masker()->Mask("token ghp-example-value-1 end").masked;
    d->saveTable();
  }
  // The first daemon ended with the block above and gave up its lock; otherwise this start would
  // be refused.
  auto d = Daemon::New(dir.path(), keys);
  EXPECT_EQ(d->table().Len(), 1u);
  EXPECT_EQ(d->table().Lookup("{{SECRET_1}}")->Value, "ghp-example-value-1");
  EXPECT_EQ(d->masker()->Mask("token ghp-example-value-1 end").masked, masked);
}

TEST(DaemonMasking, DamagedStoredTableStartsEmpty) {
  TempDir dir;
  MemKeys keys;
  {
    auto store = vault::Store::Open(dir.path(), keys);
    // Valid JSON of the wrong shape: the text parses, but it does not hold a table. The start must
    // go on with an empty one instead of throwing.
    store->Update([](vault::State& s) { s.Mask = R"({"not":"a table"})"; });
  }
  auto d = Daemon::New(dir.path(), keys);
  EXPECT_EQ(d->table().Len(), 0u);
  ASSERT_NE(d->masker(), nullptr);
}

TEST(DaemonMasking, TypesSettingAlwaysKeepsSecrets) {
  TempDir dir;
  MemKeys keys;
  {
    auto store = vault::Store::Open(dir.path(), keys);
    store->Update([](vault::State& s) { s.Settings.Mask.Types = {"EMAIL"}; });
  }
  auto d = Daemon::New(dir.path(), keys);
  const auto& types = d->masker()->options().Types;
  ASSERT_TRUE(types.has_value());
  // The setting names only EMAIL, and SECRET is added to it, so narrowing the types cannot switch
  // off the masking of stored secrets.
  EXPECT_EQ(*types, (std::set<mask::Type>{"EMAIL", "SECRET"}));
  EXPECT_EQ(*d->secretMasker()->options().Types, std::set<mask::Type>{"SECRET"});
  EXPECT_FALSE(d->secretMasker()->options().DemaskSecrets);
}

// Each save replaces the vault file, so its inode number changes.
ino_t inodeOf(const std::string& path) {
  // Zeroed first, so a failed stat gives inode 0 and not a random value.
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(DaemonMasking, ABurstOfNewTokensIsSavedOnce) {
  TempDir dir;
  MemKeys keys;
  auto d = Daemon::New(dir.path(), keys);
  const std::string vault = d->Store->Path();
  // Taken before the burst, so that the first save after it shows as a change of inode.
  ino_t last = inodeOf(vault);
  for (int i = 0; i < 50; ++i) d->table().Token(mask::kEmail, "user" + std::to_string(i) + "@corp.ru");
  // The save comes however slow the machine, and it holds the whole burst:
  // a save asked for afterwards (as at shutdown) finds nothing to write.
  ASSERT_TRUE(testutil::waitFor([&] { return inodeOf(vault) != last; }));
  last = inodeOf(vault);
  d->saveTable();
  EXPECT_EQ(inodeOf(vault), last) << "the save missed part of the burst, or an unchanged table was written again";
  // user49 is the last address added, so finding it in the file shows that the save held the end
  // of the burst.
  EXPECT_NE(vault::Store::Open(dir.path(), keys)->Snapshot().Mask.text()->find("user49@corp.ru"), std::string::npos);
}

// A loaded table is not kept as text: whatever saves the vault next writes
// the table as it is then, new entries included.
TEST(DaemonMasking, TheStoredTableIsMadeFromTheLiveTable) {
  TempDir dir;
  MemKeys keys;
  {
    auto d = Daemon::New(dir.path(), keys);
    d->table().Token(mask::kEmail, "first@corp.ru");
    d->saveTable();
  }
  auto d = Daemon::New(dir.path(), keys);
  d->table().Token(mask::kEmail, "second@corp.ru");
  // This save has nothing to do with masking, yet it must carry the live table, with both
  // addresses, into the file.
  d->Store->SetSecret("other", "unrelated-value", "");
  const auto onFile = vault::Store::Open(dir.path(), keys)->Snapshot().Mask.text();
  EXPECT_NE(onFile->find("first@corp.ru"), std::string::npos);
  EXPECT_NE(onFile->find("second@corp.ru"), std::string::npos);
  // And it loads back as the same table.
  mask::Table loaded;
  loaded.UnmarshalJSON(*onFile);
  // The second address got number 2, so numbering went on from the loaded table instead of
  // starting again.
  EXPECT_EQ(loaded.Lookup("{{EMAIL_2}}")->Value, "second@corp.ru");
}

TEST(DaemonMasking, MaskReplyCountsAndRestores) {
  mask::Table table;
  table.Token(mask::kSecret, "s3cr3t-value");
  mask::Options opts;
  // With this off, unmasking leaves secret placeholders in place, and the restored text below
  // would not show the value.
  opts.DemaskSecrets = true;
  mask::Masker m(table, opts, {});
  base::OJson reply = maskReply(m, "key s3cr3t-value");
  EXPECT_EQ(reply["masked"], "key {{SECRET_1}}");
  EXPECT_EQ(base::encodeJSON(reply["found"]), R"({"SECRET":1})");
  EXPECT_EQ(reply["restored"], "key s3cr3t-value");
  EXPECT_TRUE(reply["ms"].is_number_float());
  // Without a match, found is null and not an empty object, so a reader has to allow for both
  // forms.
  EXPECT_TRUE(maskReply(m, "nothing to see")["found"].is_null());
}

}  // namespace
}  // namespace kelvo::server
