// The index purges of plugin results over a real files.sqlite: a release's rows go on a
// digest change and nothing else, an empty old digest removes nothing, and a project
// without an index is left without one.
#include "plugins/host/hooks.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "files/index/store.h"
#include "plugins/host/paths.h"

namespace zar::plugins::host_hooks_test {
namespace {

using zar::testing::TempDir;

constexpr std::string_view kOld = "sha256:old";
constexpr std::string_view kNew = "sha256:new";

void addRows(files::Store& store, std::string_view plugin, std::string_view digest) {
  files::PluginInspectorRecord r;
  r.PluginID = std::string(plugin);
  r.ContentDigest = std::string(digest);
  r.InspectorID = "meta";
  r.FilePath = "a.txt";
  r.Fields.emplace("k", json::Value("v"));
  r.Complete = true;
  ASSERT_TRUE(store.UpsertPluginInspector(r));
  files::ExecutableInspectCacheRecord x;
  x.PluginID = std::string(plugin);
  x.ContentDigest = std::string(digest);
  x.ContributionID = "exe";
  x.FilePath = "a.bin";
  x.ManifestJSON = "{}";
  ASSERT_TRUE(store.UpsertExecutableInspect(x));
}

// Whether the plugin-inspector and the executable-inspection row of that release remain.
std::pair<bool, bool> rowsOf(const std::string& root, std::string_view plugin, std::string_view digest) {
  auto store = files::Store::Open(FileIndexPath(root));
  EXPECT_TRUE(store.has_value());
  if (!store) return {false, false};
  auto a = (*store)->GetPluginInspector(plugin, digest, "meta", "a.txt");
  auto b = (*store)->GetExecutableInspect(plugin, digest, "exe", "a.bin");
  EXPECT_TRUE(a.has_value() && b.has_value());
  return {a && a->has_value(), b && b->has_value()};
}

TEST(HostHooks, DigestChangePurgesOnlyTheOldRelease) {
  TempDir dir;
  {
    auto store = files::Store::Open(FileIndexPath(dir.Path()));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    addRows(**store, "demo.a", kOld);
    addRows(**store, "demo.a", kNew);
    addRows(**store, "demo.b", kOld);
    ASSERT_TRUE((*store)->Close());
  }
  // An old digest of only white space names no release.
  ASSERT_TRUE(purgePluginInspectorOnDigestChange(dir.Path(), "demo.a", "  "));
  ASSERT_TRUE(purgeExecutableInspectOnDigestChange(dir.Path(), "demo.a", ""));
  EXPECT_EQ(rowsOf(dir.Path(), "demo.a", kOld), std::make_pair(true, true));

  ASSERT_TRUE(purgePluginInspectorOnDigestChange(dir.Path(), "demo.a", kOld));
  EXPECT_EQ(rowsOf(dir.Path(), "demo.a", kOld), std::make_pair(false, true));
  ASSERT_TRUE(purgeExecutableInspectOnDigestChange(dir.Path(), "demo.a", std::string(" ") + std::string(kOld)));
  EXPECT_EQ(rowsOf(dir.Path(), "demo.a", kOld), std::make_pair(false, false));
  EXPECT_EQ(rowsOf(dir.Path(), "demo.a", kNew), std::make_pair(true, true));
  EXPECT_EQ(rowsOf(dir.Path(), "demo.b", kOld), std::make_pair(true, true));
}

TEST(HostHooks, APurgeCreatesNoIndex) {
  TempDir dir;
  EXPECT_TRUE(purgePluginInspectorPartition(dir.Path(), "demo.a"));
  EXPECT_TRUE(purgeExecutableInspectPartition(dir.Path(), "demo.a"));
  EXPECT_TRUE(purgePluginInspectorOnDigestChange(dir.Path(), "demo.a", kOld));
  EXPECT_FALSE(base::Exists(FileIndexPath(dir.Path())));
}

}  // namespace
}  // namespace zar::plugins::host_hooks_test
