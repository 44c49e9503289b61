// The contributions view: the contributing plugins' viewers, panels, admin pages,
// granted widgets and new-file types, its 60-second snapshot and the per-file listing
// with the preview occupant.
#include "plugins/contrib/contributions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include "plugins/contrib/accept.h"
#include "plugins/contrib/capabilities.h"
#include "plugins/contrib/capability_selector.h"
#include "plugins/contrib/manifest_fields.h"
#include "plugins/contrib/release.h"
#include "plugins/contrib/widgets.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/paths.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
using pc::schema::Document;

namespace {

constexpr auto kSnapshotLifetime = std::chrono::seconds(60);

std::string browserEntryOf(const Document& manifest, const Document& item) {
  std::string entry = manifestText(&item, "browser_entry");
  return entry.empty() ? manifestText(manifest.Get("browser"), "entry") : entry;
}

bool pluginAvailable(const RegistryPlugin& entry) {
  return entry.Enabled && entry.DurableState == "enabled" && !entry.Quarantine;
}

}  // namespace

const std::vector<std::string>& defaultBridgeOperations() {
  static const std::vector<std::string> ops{"file.open",  "file.read",    "file.close", "asset.list",
                                            "asset.read", "guest.invoke", "thumb.read", "host.open-file"};
  return ops;
}

std::vector<std::string> viewerBridgeOps(const Document& entry) {
  std::vector<std::string> ops = manifestTexts(&entry, "bridge_operations");
  return ops.empty() ? defaultBridgeOperations() : ops;
}

std::vector<ViewerContribution> viewersFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                    const Document& manifest, const files::Record* file) {
  std::vector<ViewerContribution> out;
  const auto* list = contributionItems(manifest, "viewers");
  if (!list) return out;
  for (const Document& item : *list) {
    std::string id = manifestText(&item, "id");
    if (id.empty()) continue;
    if (file) {
      const Document* accept = item.Get("accept");
      if (!accept || !accept->AsObject() || !acceptMatches(accept, *file)) continue;
    }
    ViewerContribution v;
    v.TabID = "plugin:" + std::string(plugin_id) + ":viewer:" + id;
    v.PluginID = std::string(plugin_id);
    v.Title = manifestText(&item, "title");
    if (v.Title.empty()) v.Title = id;
    v.Priority = manifestWholeNumber(&item, "priority");
    v.ContentDigest = std::string(content_digest);
    v.BrowserEntry = browserEntryOf(manifest, item);
    v.PrepareEntrypoint = manifestText(&item, "prepare_entrypoint");
    v.BridgeOps = viewerBridgeOps(item);
    v.OccupiesHostViewer = manifestText(&item, "occupies_host_viewer");
    if (const Document* occ = item.Get("occupies_preview"); occ && occ->AsBool()) v.OccupiesPreview = *occ->AsBool();
    v.ContributionID = std::move(id);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<PanelContribution> panelsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                  const Document& manifest, const RegistryPlugin& entry) {
  std::vector<PanelContribution> out;
  const auto* list = contributionItems(manifest, "panels");
  if (!list) return out;
  for (const Document& item : *list) {
    std::string id = manifestText(&item, "id");
    if (id.empty()) continue;
    PanelContribution p;
    p.CatalogID = "plugin:" + std::string(plugin_id) + ":panel:" + id;
    p.PluginID = std::string(plugin_id);
    p.Title = manifestText(&item, "title");
    if (p.Title.empty()) p.Title = id;
    p.ContentDigest = std::string(content_digest);
    p.BrowserEntry = browserEntryOf(manifest, item);
    p.MenuPath = manifestTexts(&item, "menu_path");
    p.BridgeOps = viewerBridgeOps(item);
    p.Href = "/plugin-panels/" + std::string(plugin_id) + "/" + id;
    p.Available = pluginAvailable(entry);
    if (!p.Available) p.UnavailableReason = "plugin disabled or quarantined";
    p.ContributionID = std::move(id);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<AdminContribution> adminFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                   const Document& manifest) {
  const Document* admin = manifest.Get("admin");
  if (!admin || !admin->AsObject()) return std::nullopt;
  AdminContribution a;
  a.PluginID = std::string(plugin_id);
  a.Name = manifestText(&manifest, "name");
  a.ContentDigest = std::string(content_digest);
  a.Entry = manifestText(admin, "entry");
  // Every element gives one record, also one that is not a table: its fields are empty.
  auto each = [&](std::string_view member, auto&& add) {
    const Document* v = admin->Get(member);
    if (const auto* list = v ? v->AsList() : nullptr) {
      for (const Document& el : *list) add(el);
    }
  };
  each("views", [&](const Document& el) { a.Views.push_back({manifestText(&el, "id"), manifestText(&el, "title")}); });
  each("viewers", [&](const Document& el) {
    a.Viewers.push_back({manifestText(&el, "id"), manifestText(&el, "title"), manifestText(&el, "entry"),
                         manifestTexts(&el, "extensions", true), manifestTexts(&el, "media_types", true),
                         manifestWholeNumber(&el, "priority")});
  });
  each("requires", [&](const Document& el) {
    a.Requires.push_back({manifestText(&el, "id"), manifestTexts(&el, "capabilities", true)});
  });
  return a;
}

Result<ArchiveDirStamp> contributionArchiveDirStamp(std::string_view root) {
  std::string dir = Dir(root);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ArchiveDirStamp{};
    return Fail("stat " + dir + ": " + std::strerror(errno));
  }
  ArchiveDirStamp s;
  s.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
  s.exists = true;
  return s;
}

Result<ContributionsView> copyContributions(const ContributionsView& view) {
  auto text = json::Encode(view);
  if (!text) return std::unexpected(text.error());
  ContributionsView copy;
  if (Status st = json::Decode(*text, copy); !st) return std::unexpected(st.error());
  return copy;
}

std::vector<ViewerContribution> markPreviewOccupantsLocked(ContributionsHost& host,
                                                           std::vector<ViewerContribution> viewers,
                                                           const files::Record& file) REQUIRES(host.Mutex()) {
  std::vector<CapabilityOccupant> occupants = occupantsForPathLocked(host, "files.preview", file);
  if (occupants.empty()) return viewers;
  const std::string& key = occupants.front().AcceptKey;
  std::string selected;
  if (host.Contributions().capabilitySelector) {
    for (const CapabilitySelection& s : host.Contributions().capabilitySelector->Selections) {
      if (s.Slot == "files.preview" && s.AcceptKey == key) {
        selected = s.PluginID;
        break;
      }
    }
  }
  auto among = [&](std::string_view plugin) {
    return std::any_of(occupants.begin(), occupants.end(),
                       [&](const CapabilityOccupant& o) { return o.PluginID == plugin; });
  };
  std::string chosen;
  if (!selected.empty() && among(selected)) {
    chosen = selected;
  } else if (among(kHostOfferPluginID)) {
    chosen = std::string(kHostOfferPluginID);
  } else if (occupants.size() == 1) {
    chosen = occupants.front().PluginID;
  }
  if (chosen.empty() || chosen == kHostOfferPluginID) return viewers;
  std::string offer;
  for (const CapabilityOccupant& o : occupants) {
    if (o.PluginID == chosen) {
      offer = o.ContributionID;
      break;
    }
  }
  for (ViewerContribution& v : viewers) {
    if (v.PluginID == chosen && v.ContributionID == offer && v.OccupiesPreview) v.PreviewOccupant = true;
  }
  return viewers;
}

Result<ContributionsView> contributionsLocked(ContributionsHost& host, const files::Record* file)
    REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  ContributionsView view;
  for (const RegistryPlugin& entry : host.RegistryLocked().Plugins) {
    std::optional<ActiveRelease> release = eligibleReleaseLocked(host, entry);
    if (!release) continue;
    const std::string& digest = release->ContentDigest;
    for (ViewerContribution& v : viewersFromManifest(entry.ID, digest, release->Manifest, file)) {
      view.Viewers.push_back(std::move(v));
    }
    for (PanelContribution& p : panelsFromManifest(entry.ID, digest, release->Manifest, entry)) {
      view.Panels.push_back(std::move(p));
    }
    if (auto admin = adminFromManifest(entry.ID, digest, release->Manifest)) view.Admins.push_back(std::move(*admin));
    appendGrantedWidgets(view.Widgets, entry, digest, release->Manifest);
  }
  if (file) {
    ZAR_CHECK(loadCapabilitySelectorLocked(host));
    view.Viewers = markPreviewOccupantsLocked(host, std::move(view.Viewers), *file);
  }
  std::stable_sort(view.Viewers.begin(), view.Viewers.end(),
                   [](const ViewerContribution& a, const ViewerContribution& b) {
                     if (a.Priority != b.Priority) return a.Priority > b.Priority;
                     return std::tie(a.PluginID, a.ContributionID) < std::tie(b.PluginID, b.ContributionID);
                   });
  std::stable_sort(view.Panels.begin(), view.Panels.end(), [](const PanelContribution& a, const PanelContribution& b) {
    return std::tie(a.PluginID, a.ContributionID) < std::tie(b.PluginID, b.ContributionID);
  });
  sortWidgets(view.Widgets);
  // A failed new-file list leaves the rest of the view standing.
  if (auto files = newFilesFromRegistryLocked(host)) view.NewFiles = std::move(*files);
  return view;
}

Result<ContributionsView> PluginContributions(ContributionsHost* host) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  RegistryFile reg = ZAR_TRY(loadRegistry(host->ProjectRoot()));
  host->AdoptRegistryLocked(std::move(reg));
  // A folder that cannot be stamped turns the snapshot off for this call only.
  auto stamp = contributionArchiveDirStamp(host->ProjectRoot());
  auto now = std::chrono::steady_clock::now();
  const std::string etag = host->RegistryLocked().ETag;
  if (stamp && host->Contributions().contributionsCache) {
    const ContributionsSnapshot& snap = *host->Contributions().contributionsCache;
    if (snap.registryETag == etag && snap.archiveDir == *stamp && now < snap.expires) {
      return copyContributions(snap.view);
    }
  }
  ContributionsView view = ZAR_TRY(contributionsLocked(*host, nullptr));
  if (stamp) {
    auto snap = std::make_shared<ContributionsSnapshot>();
    snap->view = view;
    snap->registryETag = etag;
    snap->archiveDir = *stamp;
    snap->expires = now + kSnapshotLifetime;
    host->Contributions().contributionsCache = std::move(snap);
  }
  return copyContributions(view);
}

Result<std::vector<FileActionOffer>> PluginActionsForFile(ContributionsHost* host, const files::Record& file) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(host->ReloadRegistryLocked());
  std::vector<FileActionOffer> out;
  for (const RegistryPlugin& entry : host->RegistryLocked().Plugins) {
    std::optional<ActiveRelease> release = eligibleReleaseLocked(*host, entry);
    if (!release) continue;
    const auto* list = contributionItems(release->Manifest, "actions");
    if (!list) continue;
    for (const Document& item : *list) {
      std::string id = manifestText(&item, "id");
      if (id.empty()) continue;
      // An action without an accept rule says nothing of which files it takes.
      const Document* accept = item.Get("accept");
      if (!accept || !accept->AsObject() || !acceptMatches(accept, file)) continue;
      std::vector<std::string> surfaces = manifestTexts(&item, "surfaces");
      if (!surfaces.empty() && std::find(surfaces.begin(), surfaces.end(), "file") == surfaces.end()) continue;
      FileActionOffer a;
      a.PluginID = entry.ID;
      a.Title = manifestText(&item, "title");
      if (a.Title.empty()) a.Title = id;
      a.Description = manifestText(&item, "description");
      a.ContentDigest = release->ContentDigest;
      a.Action = std::move(id);
      out.push_back(std::move(a));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FileActionOffer& a, const FileActionOffer& b) {
    return std::tie(a.PluginID, a.Action) < std::tie(b.PluginID, b.Action);
  });
  return out;
}

Result<std::vector<ViewerContribution>> PluginContributionsForFile(ContributionsHost* host, const files::Record& file) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ContributionsView view = ZAR_TRY(contributionsLocked(*host, &file));
  return std::move(view.Viewers);
}

}  // namespace zar::plugins::contrib
