#include "plugins/lifecycle/reverify.h"

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugincontract/tree/tree.h"
#include "plugins/lifecycle/extract.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;

// Removes the folder on every way out of the check.
struct TempTree {
  std::string dir;
  ~TempTree() { (void)base::RemoveAll(dir); }
};

}  // namespace

Status inspectInstalledArchive(const std::string& path, std::string_view content_digest) {
  auto issues = plugincontract::ScanPackageZIP(path);
  if (!issues) return FailIssue("plugin.bad_archive", issues.error().Message());
  if (!issues->empty()) return Fail(Error::Of(issues->front()));

  TempTree temp{ZAR_TRY(base::MakeTempDir(kReverifyTempPrefix))};
  const std::string tree = base::Join(temp.dir, "pkg");
  ZAR_CHECK(extractStagedTree(path, tree));
  const std::string schema_root = ZAR_TRY(plugincontract::schema::SourceRoot());
  ZAR_CHECK(asPackageIssue(plugincontract::tree::ValidatePackageTree(schema_root, tree), "plugin.manifest_invalid"));
  ZAR_CHECK(rejectForbiddenWASMImports(tree));

  auto inventory = base::ReadFileLimited(base::Join(tree, plugincontract::kInventoryMember),
                                         static_cast<size_t>(plugincontract::kMaxMemberBytes));
  if (!inventory) return FailIssue("plugin.inventory_invalid", inventory.error().Message());
  if (plugincontract::InventoryContentDigest(*inventory) != content_digest) {
    return FailIssue("plugin.digest_stale", "installed inventory digest does not match request");
  }
  return {};
}

}  // namespace zar::plugins
