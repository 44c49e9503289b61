// The executable previews' engine half: the artifacts salt, the inspect memo's hit rules,
// the persisted rows in files.sqlite (read back with the sqlite3 shell) and the flush of
// both.
#include <gtest/gtest.h>

#include <string>

#include "../support/shell.h"
#include "app/executable/project_executables.h"
#include "executable/inspect.h"
#include "executable/provider_testpreview.h"
#include "project_fixture.h"

namespace zar::app::testing {
namespace {

using zar::testing::ShellOutput;

class ExecutablesTest : public ProjectTest {
 protected:
  std::string RowCount() {
    return ShellOutput("sqlite3 '" + root_ + "/.zevarizov/db/files.sqlite' "
                       "'select count(*) from executable_inspect where complete=1'");
  }
  static executable::Manifest Manifest(std::string_view sha) {
    executable::Manifest m;
    m.Schema = std::string(executable::kManifestSchema);
    m.Provider = {"plugin:p:c", "", "1"};
    m.Source = {"g.bin", 4, std::string(sha)};
    return m;
  }
  static files::Record File(std::string_view hash, int64_t size, base::Time modified) {
    files::Record r = Rec("home", "@home/g.bin");
    r.Hash = std::string(hash);
    r.Size = size;
    r.Modified = modified;
    return r;
  }
  const InspectContribution contrib_{"p", "sha256:D1", "c", "package-runtime", "www"};
  const base::Time t1_ = base::Time::FromUnix(1700000000), t2_ = base::Time::FromUnix(1700000500);
};

TEST_F(ExecutablesTest, SaltIsRandomOncePerEngineAndNeverPredictable) {
  ProjectExecutables& x = Open().Executables();
  std::string a = x.ensureExecSalt().value(), b = x.ensureExecSalt().value();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  EXPECT_NE(static_cast<const void*>(a.data()), static_cast<const void*>(b.data()));
  a[0] = static_cast<char>(a[0] ^ 0xff);
  EXPECT_EQ(x.ensureExecSalt().value(), b);

  // Without a random source there is no salt, and no fallback takes its place.
  ProjectExecutables fresh(engine_->core(), {});
  fresh.useRandomSourceForTest([](size_t) -> Result<std::string> { return Fail("getrandom: no entropy"); });
  auto salt = fresh.ensureExecSalt();
  ASSERT_FALSE(salt);
  EXPECT_EQ(salt.error().Message(), "executable salt unavailable: getrandom: no entropy");
}

TEST_F(ExecutablesTest, MemoHitRules) {
  WriteFile(root_ + "/g.bin", "ROM!");
  ProjectExecutables& x = Open().Executables();
  const executable::Manifest m = Manifest("");
  struct Case {
    const char* name;
    files::Record stored, asked;
    bool hit;
  } cases[] = {
      {"equal hashes, any case", File("ABC", 4, t1_), File(" abc ", 9, t2_), true},
      {"other hash", File("abc", 4, t1_), File("def", 4, t1_), false},
      {"no stored hash never hits a record with one", File("", 4, t1_), File("abc", 4, t1_), false},
      {"size and time", File("", 4, t1_), File("", 4, t1_), true},
      {"other time", File("", 4, t1_), File("", 4, t2_), false},
      {"other size", File("", 4, t1_), File("", 5, t1_), false},
      {"size and time from the file", File("", 0, base::Time()), File("", 0, base::Time()), true},
      {"file's identity against the record's", File("", 0, base::Time()), File("", 4, t1_), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    x.inspectMemoStore(root_, "g.bin", c.stored, contrib_, m);
    auto hit = x.inspectMemoHit(root_, "g.bin", c.asked);
    ASSERT_EQ(hit.has_value(), c.hit);
    if (hit) {
      EXPECT_EQ(hit->Manifest.Provider.ID, "plugin:p:c");
      EXPECT_EQ(hit->Contribution.ContentDigest, "sha256:D1");
      EXPECT_EQ(hit->Contribution.RuntimeRoot, "www");
    }
  }
  // The manifest's revision stands in for a record without a hash.
  x.inspectMemoStore(root_, "g.bin", File("", 4, t1_), contrib_, Manifest("abc"));
  EXPECT_TRUE(x.inspectMemoHit(root_, "g.bin", File("abc", 4, t2_)));
  // A file changed on disk while its record stays the same still hits: the memo trusts
  // the index record.
  WriteFile(root_ + "/g.bin", "other content");
  EXPECT_TRUE(x.inspectMemoHit(root_, "g.bin", File("", 4, t1_)));

  x.inspectMemoDrop("");
  EXPECT_TRUE(x.inspectMemoHit(root_, "g.bin", File("abc", 4, t1_)));
  x.inspectMemoDrop("@home/g.bin");
  EXPECT_FALSE(x.inspectMemoHit(root_, "g.bin", File("abc", 4, t1_)));
}

TEST_F(ExecutablesTest, PersistedRows) {
  WriteFile(root_ + "/g.bin", "ROM!");
  ProjectExecutables& x = Open().Executables();
  const std::string rev(64, 'a');
  executable::PeekedSource peeked{4, rev, "ROM!"};
  // No index yet: a plain miss, and nothing is created by looking.
  auto none = x.loadCachedPluginExecutableInspect(root_, peeked, File("", 4, t1_), contrib_, "g.bin");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(base::Exists(root_ + "/.zevarizov/db/files.sqlite"));

  ASSERT_TRUE(x.persistCachedPluginExecutableInspect(root_, "g.bin", File("", 4, t1_), contrib_, peeked,
                                                     Manifest(rev)));
  EXPECT_EQ(RowCount(), "1\n");
  auto got = x.loadCachedPluginExecutableInspect(root_, peeked, File("", 4, t2_), contrib_, "g.bin");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(executable::MarshalManifest(**got).value(), executable::MarshalManifest(Manifest(rev)).value());
  // Another release of the plugin never reads this row.
  InspectContribution other = contrib_;
  other.ContentDigest = "sha256:D2";
  EXPECT_FALSE(x.loadCachedPluginExecutableInspect(root_, peeked, File("", 4, t1_), other, "g.bin").value());
  EXPECT_FALSE(x.loadCachedPluginExecutableInspect(root_, {4, std::string(64, 'b'), ""}, File("", 4, t1_), contrib_,
                                                   "g.bin")
                   .value());

  // A row stored without a hash hits a known revision by size and the manifest's source,
  // whatever the times say.
  ASSERT_TRUE(x.persistCachedPluginExecutableInspect(root_, "g.bin", File("", 4, t1_), contrib_, {4, "", ""},
                                                     Manifest(rev)));
  EXPECT_EQ(ShellOutput("sqlite3 '" + root_ + "/.zevarizov/db/files.sqlite' 'select file_hash from executable_inspect'"),
            "\n");
  EXPECT_TRUE(x.loadCachedPluginExecutableInspect(root_, peeked, File("", 4, t2_), contrib_, "g.bin").value());
  EXPECT_FALSE(x.loadCachedPluginExecutableInspect(root_, peeked, File("", 5, t2_), contrib_, "g.bin").value());
  EXPECT_FALSE(x.loadCachedPluginExecutableInspect(root_, {4, std::string(64, 'b'), ""}, File("", 4, t2_), contrib_,
                                                   "g.bin")
                   .value());

  // A stored manifest that does not decode is an error, not a miss.
  files::ExecutableInspectCacheRecord bad;
  bad.PluginID = "p";
  bad.ContentDigest = "sha256:D1";
  bad.ContributionID = "c";
  bad.FilePath = "@home/g.bin";
  bad.FileHash = rev;
  bad.Size = 4;
  bad.ManifestJSON = "{\"schema\":";
  bad.Complete = true;
  ASSERT_TRUE(x.filesStore(false).value()->UpsertExecutableInspect(bad));
  auto broken = x.loadCachedPluginExecutableInspect(root_, peeked, File("", 4, t1_), contrib_, "g.bin");
  ASSERT_FALSE(broken);
}

TEST_F(ExecutablesTest, FlushEmptiesMemoAndRowsAndBuiltInsAreNeverCached) {
  WriteFile(root_ + "/g.tprev", "ZAR-TEST-PREVIEW\n0");
  Engine& e = Open();
  ProjectExecutables& x = e.Executables();
  auto built_in = executable::InspectPathProject(Bg(), root_, root_, "g.tprev", {}, x.ensureExecSalt().value());
  ASSERT_TRUE(built_in) << built_in.error().Message();
  EXPECT_FALSE(base::Exists(root_ + "/.zevarizov/db/files.sqlite"));
  EXPECT_FALSE(x.inspectMemoHit(root_, "g.tprev", File("", 18, t1_)));

  x.inspectMemoStore(root_, "g.bin", File("abc", 4, t1_), contrib_, Manifest("abc"));
  ASSERT_TRUE(x.persistCachedPluginExecutableInspect(root_, "g.bin", File("abc", 4, t1_), contrib_, {4, "abc", ""},
                                                     Manifest("abc")));
  EXPECT_EQ(RowCount(), "1\n");
  // The stats and types flags alone leave the inspect caches.
  ASSERT_TRUE(e.Index().FlushCache(true, false, true, false));
  EXPECT_TRUE(x.inspectMemoHit(root_, "g.bin", File("abc", 4, t1_)));
  EXPECT_EQ(RowCount(), "1\n");
  ASSERT_TRUE(e.Index().FlushCache(false, true, false, false));
  EXPECT_FALSE(x.inspectMemoHit(root_, "g.bin", File("abc", 4, t1_)));
  EXPECT_EQ(RowCount(), "0\n");
  // The memo comes back with the next store.
  x.inspectMemoStore(root_, "g.bin", File("abc", 4, t1_), contrib_, Manifest("abc"));
  EXPECT_TRUE(x.inspectMemoHit(root_, "g.bin", File("abc", 4, t1_)));
}

}  // namespace
}  // namespace zar::app::testing
