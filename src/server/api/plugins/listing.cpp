#include "server/api/plugins/listing.h"

#include <utility>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/strings.h"
#include "server/api/plugins/guards.h"
#include "server/respond.h"

namespace zar::server::api::plugins {
namespace {

std::string orDefault(std::string_view v, std::string_view fallback) {
  return std::string(v.empty() ? fallback : v);
}

const plug::RegistryPlugin* entryOf(const plug::RegistryFile& reg, std::string_view id) {
  for (const auto& p : reg.Plugins) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

}  // namespace

std::string pluginShownDigest(std::string_view content_digest, std::string_view archive_digest) {
  if (base::HasPrefix(content_digest, "sha256:")) return std::string(content_digest);
  if (base::HasPrefix(archive_digest, "sha256:")) return std::string(archive_digest);
  return std::string(kZeroDigest);
}

pluginSummaryJSON pluginSummaryFrom(const plug::Record& rec) {
  pluginSummaryJSON s;
  s.ID = rec.ID;
  s.Version = orDefault(rec.Version, "0.0.0");
  s.ContentDigest = pluginShownDigest(rec.ContentDigest, rec.ArchiveDigest);
  s.DurableState = orDefault(rec.DurableState, "installed-disabled");
  s.Enabled = rec.Enabled;
  s.Approved = rec.Approved;
  s.ReleaseTrust = rec.ReleaseTrust;
  s.Quarantined = rec.Quarantined;
  s.Name = rec.Name;
  s.Tagline = rec.Tagline;
  s.PublisherName = rec.PublisherName;
  s.IconPath = rec.IconPath;
  return s;
}

std::vector<pluginReleaseJSON> pluginReleasesFrom(const plug::RegistryPlugin& entry) {
  std::vector<pluginReleaseJSON> out;
  for (const auto& rel : entry.Releases) {
    pluginReleaseJSON j;
    j.ContentDigest = rel.ContentDigest;
    j.Version = orDefault(rel.Version, "0.0.0");
    j.ReleaseTrust = rel.ReleaseTrust;
    for (const auto& t : rel.Transports) j.VersionRepacked = j.VersionRepacked || t.VersionRepacked;
    out.push_back(std::move(j));
  }
  return out;
}

plug::InspectReport coerceInspectReport(plug::InspectReport report) {
  if (base::TrimSpace(report.LicenseExpression).empty()) report.LicenseExpression = "NOASSERTION";
  if (base::TrimSpace(report.Name).empty()) report.Name = report.ID;
  if (base::TrimSpace(report.Version).empty()) report.Version = "0.0.0";
  if (base::TrimSpace(report.ReleaseTrust).empty()) report.ReleaseTrust = "unsigned";
  return report;
}

plug::InspectReport pluginHTTPReportFallback(const plug::Record& rec) {
  plug::InspectReport r;
  r.ID = rec.ID;
  r.Name = rec.ID;
  r.Version = orDefault(rec.Version, "0.0.0");
  r.ContentDigest = pluginShownDigest(rec.ContentDigest, rec.ArchiveDigest);
  r.ArchiveDigest = base::TrimSpace(rec.ArchiveDigest).empty() ? r.ContentDigest : rec.ArchiveDigest;
  r.ReleaseTrust = orDefault(rec.ReleaseTrust, "unsigned");
  return coerceInspectReport(std::move(r));
}

pluginGetJSON pluginGetFrom(const plug::RegistryFile& reg, const plug::Record& rec, const plug::host::Status& status,
                            plug::InspectReport report) {
  pluginGetJSON g;
  g.ID = rec.ID;
  g.Version = orDefault(status.Version.empty() ? rec.Version : status.Version, "0.0.0");
  std::string digest = status.ContentDigest.empty() ? rec.ContentDigest : status.ContentDigest;
  g.ContentDigest = pluginShownDigest(digest, rec.ArchiveDigest);
  g.DurableState =
      orDefault(status.DurableState.empty() ? rec.DurableState : status.DurableState, "installed-disabled");
  g.Enabled = rec.Enabled;
  g.RuntimeState = status.RuntimeState;
  g.Report = coerceInspectReport(std::move(report));
  const plug::RegistryPlugin* entry = entryOf(reg, rec.ID);
  if (!entry) return g;
  g.Releases = pluginReleasesFrom(*entry);
  // Grants recorded for another release say nothing of this one's capabilities.
  if (entry->Grants && entry->Grants->ContentDigest == g.ContentDigest) {
    for (const auto& grant : entry->Grants->Grants) {
      g.Grants.push_back({grant.Capability, plug::cloneAnyMap(grant.Scope)});
    }
    for (auto& req : g.Report.RequestedCapabilities) {
      req.Granted = false;
      for (const auto& grant : entry->Grants->Grants) req.Granted = req.Granted || grant.Capability == req.Capability;
    }
  }
  if (entry->Approval) {
    const auto& a = *entry->Approval;
    g.Approval = pluginApprovalJSON{a.ContentDigest, a.ApprovedAt, a.ApprovedBy, a.Note};
  }
  if (entry->Quarantine) {
    const auto& q = *entry->Quarantine;
    g.Quarantine = pluginQuarantineJSON{q.ContentDigest, q.Reason, q.QuarantinedAt, q.QuarantinedBy};
  }
  g.UpdateHistory = entry->UpdateHistory;
  g.DevProfile = entry->DevProfile;
  return g;
}

plug::InspectReport pluginInstalledReport(app::Engine& e, const plug::Record& rec) {
  auto report = e.Plugins().PluginInstalledReport(rec.ID);
  if (!report) return pluginHTTPReportFallback(rec);
  return coerceInspectReport(std::move(*report));
}

void writePluginSVG(net::ResponseWriter& w, std::string_view bytes) {
  w.Headers().Set("Content-Type", "image/svg+xml");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

void handlePluginsList(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  auto listing = e.Plugins().PluginListing();
  if (!listing) return writePluginErr(w, listing.error());
  const auto& [records, reg] = *listing;
  pluginListBody body;
  body.ETag = reg.ETag;
  body.Plugins.reserve(records.size());
  for (const auto& rec : records) {
    pluginSummaryJSON s = pluginSummaryFrom(rec);
    if (rec.Kind == "v1" && rec.DurableState != "discovered") {
      if (const auto* entry = entryOf(reg, rec.ID)) s.RuntimeState = entry->RuntimeState;
    }
    body.Plugins.push_back(std::move(s));
  }
  w.Headers().Set("ETag", body.ETag);
  writeJSON(w, body);
}

void handlePluginsGet(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto& plugins = e.Plugins();
  const std::string id = r.PathValue("id");
  auto rec = plugins.PluginGet(id);
  if (!rec) return writePluginErr(w, rec.error());
  auto status = plugins.PluginStatus(id);
  if (!status) return writePluginErr(w, status.error());
  plug::RegistryFile reg = plugins.PluginRegistry();
  // An unreadable report still gives a detail: the shaping fills in what it lacks.
  auto report = plugins.PluginInstalledReport(id);
  pluginGetBody body;
  body.ETag = reg.ETag;
  body.Plugin = pluginGetFrom(reg, *rec, *status, report ? std::move(*report) : plug::InspectReport{});
  w.Headers().Set("ETag", body.ETag);
  writeJSON(w, body);
}

void handlePluginsIcon(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto icon = e.Plugins().PluginIcon(r.PathValue("id"));
  if (!icon) return writePluginErr(w, icon.error());
  writePluginSVG(w, *icon);
}

void handlePluginsStageIcon(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto icon = e.Plugins().PluginStageIcon(r.PathValue("token"));
  if (!icon) return writePluginErr(w, icon.error());
  writePluginSVG(w, *icon);
}

}  // namespace zar::server::api::plugins
