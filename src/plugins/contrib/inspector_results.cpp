#include "plugins/contrib/inspector_results.h"

#include <utility>

#include "base/unicode.h"
#include "files/index/store.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/accept.h"
#include "plugins/contrib/indexed_files.h"
#include "plugins/contrib/inspector_timeouts.h"
#include "plugins/contrib/inspectors.h"
#include "plugins/contrib/search_text.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/paths.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {

constexpr int kDefaultInspectorQueryLimit = 500;

PluginInspectorResult inspectorResultOf(files::PluginInspectorRecord row) {
  PluginInspectorResult r;
  r.PluginID = std::move(row.PluginID);
  r.InspectorID = std::move(row.InspectorID);
  r.ContentDigest = std::move(row.ContentDigest);
  r.FilePath = std::move(row.FilePath);
  r.Size = row.Size;
  r.Modified = row.Modified;
  r.Fields = std::move(row.Fields);
  r.SearchText = std::move(row.SearchText);
  r.Complete = row.Complete;
  r.ObservedAt = row.ObservedAt;
  return r;
}

// Runs fn over the home index opened for it and closes the index on every path; fn's
// error comes first, then the close's.
template <class T, class Fn>
Result<T> withInspectorStore(std::string_view root, Fn&& fn) {
  std::shared_ptr<files::Store> store = ZAR_TRY(openPluginInspectorStore(root));
  Result<T> out = fn(*store);
  Status closed = store->Close();
  if (out && !closed) return Fail(closed.error());
  return out;
}

// Inspects each accepted record in turn; a call after ctx ended fails without a guest.
void rebuildInspectorOver(ContributionsHost& host, const base::Context& ctx, files::Store& home,
                          const InspectorContribution& inspector, const std::vector<files::Record>& records,
                          PluginRebuildReport& report) {
  for (const files::Record& r : records) {
    if (!acceptMatches(&inspector.Accept, r)) continue;
    if (ctx.Done() || !invokeInspector(host, ctx, inspector, r, &home)) {
      report.Failed++;
    } else {
      report.Built++;
    }
  }
}

}  // namespace

Result<std::shared_ptr<files::Store>> openPluginInspectorStore(std::string_view root) {
  return files::Store::Open(FileIndexPath(root));
}

Status markInspectorIncomplete(ContributionsHost& host, const InspectorContribution& inspector,
                               const files::Record& file, files::Store* index) {
  files::PluginInspectorRecord row = inspectorRow(inspector, file);
  if (index) return index->UpsertPluginInspector(row);
  Result<bool> done = withInspectorStore<bool>(host.ProjectRoot(), [&](files::Store& s) -> Result<bool> {
    ZAR_CHECK(s.UpsertPluginInspector(row));
    return true;
  });
  if (!done) return Fail(done.error());
  return {};
}

Status markInspectorIncompleteIfNeeded(ContributionsHost& host, files::Store& store,
                                       const InspectorContribution& inspector, const files::Record& file) {
  Result<bool> current = store.PluginInspectorCacheHit(inspector.PluginID, inspector.ContentDigest,
                                                       inspector.ContributionID, file.Path, file.Size, file.Modified);
  if (!current || *current) return {};
  return markInspectorIncomplete(host, inspector, file, &store);
}

void RunScanInspectors(ContributionsHost* host, const base::Context& ctx, const std::vector<files::Record>& records) {
  if (!host || records.empty()) return;
  auto store = openPluginInspectorStore(host->ProjectRoot());
  if (!store) return;
  auto inspectors = inspectorContributions(host);
  if (inspectors) {
    InspectorTimeouts timeouts(host->ProjectRoot());
    for (const files::Record& r : records) {
      for (const InspectorContribution& inspector : *inspectors) {
        if (!acceptMatches(&inspector.Accept, r)) continue;
        if (ctx.Done()) {
          (void)markInspectorIncompleteIfNeeded(*host, **store, inspector, r);
          continue;
        }
        Result<bool> current = (*store)->PluginInspectorCacheHit(inspector.PluginID, inspector.ContentDigest,
                                                                 inspector.ContributionID, r.Path, r.Size, r.Modified);
        if (!current || *current) continue;
        // Its row is incomplete, but the same file already ran the call out of time: a
        // hanging inspector would hold every scan for its whole deadline again.
        if (timeouts.TimedOutOnUnchanged(inspector, r)) continue;
        auto called = invokeInspector(*host, ctx, inspector, r, store->get());
        if (!called) {
          (void)markInspectorIncomplete(*host, inspector, r, store->get());
          const auto* issue = called.error().As<plugincontract::PackageIssue>();
          if (issue && issue->Code == "plugin.timeout") (void)timeouts.Remember(inspector, r);
        }
      }
    }
  }
  (void)(*store)->Close();
}

bool HasScanInspectors(ContributionsHost* host) {
  if (!host) return false;
  Result<std::vector<InspectorContribution>> inspectors = inspectorContributions(host);
  return inspectors && !inspectors->empty();
}

Result<PluginInspectorResult> PluginInspectorResultFor(ContributionsHost* host, std::string_view plugin_id,
                                                       std::string_view inspector_id, std::string_view path) {
  if (!host) return Fail(PluginsNotLoaded());
  InspectorContribution inspector = ZAR_TRY(ResolveInspectorContribution(host, plugin_id, inspector_id));
  return withInspectorStore<PluginInspectorResult>(host->ProjectRoot(), [&](files::Store& s) -> Result<PluginInspectorResult> {
    std::optional<files::PluginInspectorRecord> row = ZAR_TRY(
        s.GetPluginInspector(inspector.PluginID, inspector.ContentDigest, inspector.ContributionID, path));
    if (!row) return pc::FailIssue("plugin.not_found", "inspector result not found");
    return inspectorResultOf(std::move(*row));
  });
}

Result<std::vector<PluginInspectorResult>> PluginInspectorQuery(ContributionsHost* host, std::string_view plugin_id,
                                                                std::string_view inspector_id, std::string_view path,
                                                                int limit) {
  if (!host) return Fail(PluginsNotLoaded());
  InspectorContribution inspector = ZAR_TRY(ResolveInspectorContribution(host, plugin_id, inspector_id));
  if (limit < 1) limit = kDefaultInspectorQueryLimit;
  using Rows = std::vector<PluginInspectorResult>;
  return withInspectorStore<Rows>(host->ProjectRoot(), [&](files::Store& s) -> Result<Rows> {
    std::vector<files::PluginInspectorRecord> rows = ZAR_TRY(s.QueryPluginInspector(
        inspector.PluginID, inspector.ContentDigest, inspector.ContributionID, path, limit));
    Rows out;
    out.reserve(rows.size());
    for (files::PluginInspectorRecord& row : rows) out.push_back(inspectorResultOf(std::move(row)));
    return out;
  });
}

std::pair<PluginRebuildReport, Status> PluginRebuildInspector(ContributionsHost* host, const base::Context& ctx,
                                                              std::string_view plugin_id, std::string_view inspector_id,
                                                              const std::vector<std::string>& paths) {
  PluginRebuildReport report;
  if (!host) return {report, Fail(PluginsNotLoaded())};
  auto inspector = ResolveInspectorContribution(host, plugin_id, inspector_id);
  if (!inspector) return {report, Fail(inspector.error())};
  std::vector<std::string> chosen;
  for (const std::string& p : paths) {
    if (std::string_view t = base::TrimUnicodeSpace(p); !t.empty()) chosen.emplace_back(t);
  }
  if (!paths.empty() && chosen.empty()) {
    return {report, pc::FailIssue("plugin.invalid_input", "rebuild paths must not be empty when provided")};
  }
  auto store = openPluginInspectorStore(host->ProjectRoot());
  if (!store) return {report, Fail(store.error())};
  files::Store& home = **store;
  auto finish = [&](Status st) -> std::pair<PluginRebuildReport, Status> {
    Status closed = home.Close();
    if (st && !closed) st = closed;
    return {report, std::move(st)};
  };
  const InspectorContribution& insp = *inspector;

  if (!chosen.empty()) {
    if (Status st = home.DeletePluginInspectorPaths(insp.PluginID, insp.ContentDigest, insp.ContributionID, chosen);
        !st) {
      return finish(std::move(st));
    }
    if (Status st = refreshSearchPaths(*host, ctx, chosen); !st) return finish(std::move(st));
    report.Purged = static_cast<int64_t>(chosen.size());
    std::optional<VolumeShardFiles> shards;
    for (const std::string& p : chosen) {
      auto found = findIndexedRecord(host->ProjectRoot(), home, shards, p);
      if (!found) return finish(Fail(found.error()));
      if (!*found || !acceptMatches(&insp.Accept, **found)) {
        report.Failed++;
        continue;
      }
      rebuildInspectorOver(*host, ctx, home, insp, {**found}, report);
    }
    return finish({});
  }

  auto rows = home.AllPluginInspector(insp.PluginID, insp.ContentDigest, insp.ContributionID);
  if (!rows) return finish(Fail(rows.error()));
  std::vector<std::string> fed;
  for (const files::PluginInspectorRecord& r : *rows) {
    if (!r.SearchText.empty()) fed.push_back(r.FilePath);
  }
  report.Purged = static_cast<int64_t>(rows->size());
  if (Status st = home.PurgePluginInspectorInspector(insp.PluginID, insp.ContentDigest, insp.ContributionID); !st) {
    return finish(std::move(st));
  }
  if (Status st = refreshSearchPaths(*host, ctx, fed); !st) return finish(std::move(st));
  // Every index the project keeps, not only the home one: the purge above removed the
  // rows of files in volume shards too, and they must be built again.
  auto records = everyIndexedRecord(host->ProjectRoot(), home);
  if (!records) return finish(Fail(records.error()));
  rebuildInspectorOver(*host, ctx, home, insp, *records, report);
  return finish({});
}

}  // namespace zar::plugins::contrib
