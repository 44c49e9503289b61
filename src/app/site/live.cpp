// The engine's live site: the tree chosen by name or host binding, the query's page,
// as-of time and snapshot, and the renderer's hooks over the engine's services.
#include <utility>

#include "app/core/core.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/site/project_site.h"
#include "app/types/project_types.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "net/url.h"
#include "site/player.h"

namespace zar::app {
namespace {

// The lower-cased extension of the last path element, without its dot.
std::string typeIDOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLowerString(name.substr(dot + 1));
}

std::string hostKey(std::string_view host) {
  std::string h = base::ToLowerString(base::TrimUnicodeSpace(host));
  if (!h.empty() && h.front() == '[') {
    size_t close = h.rfind(']');
    if (close != std::string::npos) return h.substr(1, close - 1);
    return h;
  }
  size_t colon = h.find(':');
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h.resize(colon);
  return h;
}

}  // namespace

ProjectSite::ProjectSite(Core& core, FileIndex& index, ProjectReads& reads, ProjectTypes& types, ProjectLinks& links,
                         ProjectSync& sync)
    : core_(core), index_(index), reads_(reads), types_(types), links_(links), sync_(sync), kept_plays_(core.Root) {
  core_.events().setLiveCache(live_cache_);
}

std::optional<config::SiteBind> SiteForHost(std::string_view host, const std::vector<config::SiteBind>& sites) {
  const std::string h = hostKey(host);
  for (const config::SiteBind& row : sites) {
    std::string row_host = base::ToLowerString(base::TrimUnicodeSpace(row.Host));
    if (row_host.empty() || row_host != h) continue;
    if (base::TrimUnicodeSpace(row.Tree).empty()) continue;
    return row;
  }
  return std::nullopt;
}

std::vector<config::SiteBind> ProjectSite::siteBindings() const {
  auto lk = core_.lock();
  return core_.cfgLocked().Sites;
}

void ProjectSite::liveHooks(site::LiveOpts& opts) {
  const base::Context ctx = base::Context::Background();
  opts.RenderDoc = [this, ctx](std::string_view path) -> Result<std::string> {
    return types_.TypeRender(ctx, typeIDOf(path), path, "");
  };
  opts.ListDocs = [this, ctx](const site::CollectQuery& q) -> Result<std::vector<site::CollectDoc>> {
    auto loaded = index_.loadOrScan(ctx);
    if (!loaded) return Fail(loaded.error());
    return collectDocs(ctx, q.Type, q.Status, q.Folder, q.Source, q.ReportWarning);
  };
}

site::LiveAnswer ProjectSite::Live(const LiveRequest& req) {
  std::string tree = files::MustSlash(req.Tree);
  std::string prefix = req.Prefix;
  if (tree.empty() && !req.Host.empty()) {
    if (auto bind = SiteForHost(req.Host, siteBindings())) {
      tree = bind->Tree;
      if (prefix.empty()) prefix = bind->Prefix;
    }
  }
  base::Time as_of = req.AsOf;
  int64_t page = req.Page;
  std::string snapshot = req.Snapshot;
  if (!req.Query.empty()) {
    std::string_view raw = req.Query;
    if (base::HasPrefix(raw, "?")) raw.remove_prefix(1);
    site::QueryParams params;
    const net::QueryValues values = net::ParseQuery(raw);
    for (const auto& [k, v] : values.Items()) params[k].push_back(v);
    site::liveQuery q = site::LiveQueryPage(&params);
    if (as_of.IsZero()) as_of = q.asOf;
    if (page < 1) page = q.page;
    if (snapshot.empty()) snapshot = q.snapshot;
  }
  site::LiveOpts opts;
  opts.Tree = std::move(tree);
  opts.Path = req.Path;
  opts.Prefix = std::move(prefix);
  opts.AsOf = as_of;
  opts.Host = req.Host;
  opts.Page = page;
  opts.Snapshot = std::move(snapshot);
  liveHooks(opts);
  opts.ContentURL = [this](std::string_view path) { return publicObjectURL(path); };
  opts.ResolvePath = [this](std::string_view path) { return resolveAbs(path); };
  return site::Live(core_.Root, live_cache_.get(), opts);
}

Result<site::Snapshot> ProjectSite::SnapshotSite(std::string_view tree) {
  return site::WriteSnapshot(core_.Root, tree, base::Time::Now());
}

}  // namespace zar::app
