// The occupancy block of plugin manifests and the refresh of their launch profiles from
// the state of the operator player slot or the unpacked package runtime.
#include <algorithm>

#include "app/core/core.h"
#include "app/executable/project_executables.h"
#include "base/strings.h"
#include "executable/player_slot.h"
#include "plugins/contrib/package_runtimes.h"
#include "plugins/host/host.h"

namespace zar::app {

namespace pc = plugins::contrib;

namespace {

constexpr std::string_view kPackageRuntime = "package-runtime";
constexpr std::string_view kOperatorPlayer = "operator-player";
constexpr std::string_view kRuntimePackageMissing = "runtime:package";

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return std::string(base::TrimSpace(out));
}

bool isPackageRuntime(const pc::ExecutableContribution& c) { return c.RuntimeProfile == kPackageRuntime; }

// The manifest's metadata as an object; absent or not an object is a new empty one.
json::Value metadataObject(const executable::Manifest& m) {
  if (m.Metadata.Empty()) return json::Value::MakeObject();
  auto v = json::Parse(m.Metadata.Text());
  if (!v || !v->IsObject()) return json::Value::MakeObject();
  return std::move(*v);
}

// Writes meta back as compact JSON; should encoding fail, the old metadata stays.
void storeMetadata(executable::Manifest& m, const json::Value& meta) {
  if (auto text = json::Encode(meta)) m.Metadata = json::Raw(std::move(*text));
}

struct GuestMaps {
  std::map<std::string, bool, std::less<>> available;
  std::map<std::string, std::vector<std::string>, std::less<>> missing;
};

// The plugin's own answer per profile, as the occupancy block keeps it; a block that does
// not decode gives empty maps.
GuestMaps readGuestMaps(const executable::Manifest& m) {
  GuestMaps out;
  if (m.Metadata.Empty()) return out;
  auto meta = json::Parse(m.Metadata.Text());
  if (!meta || !meta->IsObject()) return out;
  const json::Value* occ = meta->Get("occupancy");
  if (!occ || !occ->IsObject()) return out;
  if (const json::Value* a = occ->Get("guestAvailableByProfile"); a && a->IsObject()) {
    for (const auto& [id, v] : a->Members()) out.available[id] = v.AsBool();
  }
  if (const json::Value* mm = occ->Get("guestMissingByProfile"); mm && mm->IsObject()) {
    for (const auto& [id, v] : mm->Members()) {
      std::vector<std::string>& list = out.missing[id];
      for (const json::Value& e : v.Elements()) {
        if (e.IsString()) list.push_back(e.AsString());
      }
    }
  }
  return out;
}

std::vector<std::string> guestMissing(const GuestMaps& g, std::string_view id) {
  auto it = g.missing.find(id);
  return it == g.missing.end() ? std::vector<std::string>{} : it->second;
}

bool holds(const std::vector<std::string>& list, std::string_view token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

}  // namespace

std::string packageRuntimeFocusDocument(std::string_view runtime_root, std::string_view document) {
  std::string doc = slashes(document);
  std::string root = slashes(runtime_root);
  while (!root.empty() && root.front() == '/') root.erase(0, 1);
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty()) return doc;
  if (doc.size() > root.size() && base::HasPrefix(doc, root) && doc[root.size()] == '/') {
    return doc.substr(root.size() + 1);
  }
  return doc;
}

void ProjectExecutables::attachPackageRuntimePreloads(json::Value& occupancy, const pc::ExecutableContribution& c) {
  if (!isPackageRuntime(c) || c.ContentDigest.empty()) return;
  if (const json::Value* have = occupancy.Get("preloadByDocument"); have && !have->IsNull()) return;
  const std::string dir = pc::PackageRuntimeCacheDir(core_.Root, c.ContentDigest);
  if (!pc::PackageRuntimeCacheReady(dir, c.ContentDigest)) return;
  std::vector<std::string> documents;
  if (!c.PreviewDocument.empty()) documents.push_back(packageRuntimeFocusDocument(c.RuntimeRoot, c.PreviewDocument));
  if (!c.FocusDocument.empty()) documents.push_back(packageRuntimeFocusDocument(c.RuntimeRoot, c.FocusDocument));
  auto preloads = pc::PackageRuntimePreloadByDocument(dir, documents);
  if (preloads.empty()) return;
  json::Value by_doc = json::Value::MakeObject();
  for (const auto& [doc, assets] : preloads) {
    json::Value::Array list;
    for (const pc::PackageRuntimePreloadAsset& a : assets) {
      json::Value asset = json::Value::MakeObject({{"href", json::Value(a.Href)}, {"as", json::Value(a.As)}});
      if (!a.CrossOrigin.empty()) asset.Set("crossOrigin", json::Value(a.CrossOrigin));
      list.push_back(std::move(asset));
    }
    by_doc.Set(doc, json::Value::MakeArray(std::move(list)));
  }
  occupancy.Set("preloadByDocument", std::move(by_doc));
}

executable::Manifest ProjectExecutables::enrichCachedPackageRuntimePreloads(executable::Manifest m,
                                                                            const pc::ExecutableContribution& c) {
  if (!isPackageRuntime(c) || c.ContentDigest.empty()) return m;
  auto meta = json::Parse(m.Metadata.Empty() ? std::string_view("null") : std::string_view(m.Metadata.Text()));
  if (!meta || !meta->IsObject()) return m;
  const json::Value* occ = meta->Get("occupancy");
  if (!occ || !occ->IsObject()) return m;
  if (const json::Value* have = occ->Get("preloadByDocument"); have && !have->IsNull()) return m;
  json::Value updated = *occ;
  attachPackageRuntimePreloads(updated, c);
  const json::Value* added = updated.Get("preloadByDocument");
  if (!added || added->IsNull()) return m;
  meta->Set("occupancy", std::move(updated));
  storeMetadata(m, *meta);
  return m;
}

executable::Manifest ProjectExecutables::mergePluginExecutableManifest(executable::Manifest m,
                                                                       const pc::ExecutableContribution& c) {
  json::Value meta = metadataObject(m);
  json::Value occ = json::Value::MakeObject({{"runtimeProfile", json::Value(c.RuntimeProfile)}});
  if (!c.RuntimeTransport.empty()) occ.Set("runtimeTransport", json::Value(c.RuntimeTransport));
  if (c.MaxSourceBytes > 0) occ.Set("maxSourceBytes", json::Value(static_cast<long long>(c.MaxSourceBytes)));
  if (!c.PlayerID.empty()) occ.Set("playerId", json::Value(c.PlayerID));
  if (!c.DumpInstallHint.empty()) occ.Set("dumpInstallHint", json::Value(c.DumpInstallHint));
  if (isPackageRuntime(c)) {
    occ.Set("contentDigest", json::Value(c.ContentDigest));
    // Of two profiles with one id the last wins, as the maps are keyed by id.
    json::Value available = json::Value::MakeObject();
    json::Value missing = json::Value::MakeObject();
    for (const executable::LaunchProfile& p : m.LaunchProfiles) {
      available.Set(p.ID, json::Value(p.Available));
      if (p.Missing.empty()) {
        missing.Set(p.ID, json::Value(nullptr));
      } else {
        json::Value::Array list;
        for (const std::string& s : p.Missing) list.emplace_back(s);
        missing.Set(p.ID, json::Value::MakeArray(std::move(list)));
      }
    }
    occ.Set("guestAvailableByProfile", std::move(available));
    occ.Set("guestMissingByProfile", std::move(missing));
    if (!c.PreviewControls.empty()) occ.Set("previewControls", json::Value(c.PreviewControls));
    if (!c.PreviewDocument.empty()) {
      occ.Set("previewDocument", json::Value(packageRuntimeFocusDocument(c.RuntimeRoot, c.PreviewDocument)));
      occ.Set("previewAutostart", json::Value(c.PreviewAutostartSet ? c.PreviewAutostart : true));
    }
    if (!c.FocusDocument.empty()) {
      occ.Set("focusDocument", json::Value(packageRuntimeFocusDocument(c.RuntimeRoot, c.FocusDocument)));
    }
    attachPackageRuntimePreloads(occ, c);
  }
  meta.Set("occupancy", std::move(occ));
  storeMetadata(m, meta);
  return refreshCachedPluginExecutableManifest(std::move(m), c);
}

executable::Manifest ProjectExecutables::refreshCachedPluginExecutableManifest(executable::Manifest m,
                                                                               const pc::ExecutableContribution& c) {
  if (isPackageRuntime(c) && !base::TrimSpace(c.RuntimeRoot).empty()) {
    const GuestMaps guest = readGuestMaps(m);
    const std::string dir = pc::PackageRuntimeCacheDir(core_.Root, c.ContentDigest);
    if (pc::PackageRuntimeCacheReady(dir, c.ContentDigest)) {
      const std::string revision = pc::ReadPackageRuntimeRevisionFile(dir);
      if (!revision.empty()) {
        for (executable::LaunchProfile& p : m.LaunchProfiles) {
          const bool waited = holds(p.Missing, kRuntimePackageMissing);
          if (p.ArtifactsRevision.empty() || waited) p.ArtifactsRevision = revision;
          p.Missing = guestMissing(guest, p.ID);
          if (waited) {
            auto it = guest.available.find(p.ID);
            p.Available = it == guest.available.end() ? true : it->second;
          }
        }
      }
    } else {
      warmRuntimeInBackground(c);
      for (executable::LaunchProfile& p : m.LaunchProfiles) {
        p.Available = false;
        p.Missing = guestMissing(guest, p.ID);
        p.Missing.emplace_back(kRuntimePackageMissing);
      }
    }
    return enrichCachedPackageRuntimePreloads(std::move(m), c);
  }
  if (c.RuntimeProfile == kOperatorPlayer && !c.PlayerID.empty() && c.PlayerChecklist) {
    const pc::PlayerChecklist& list = *c.PlayerChecklist;
    std::vector<std::string> missing =
        executable::PlayerDumpMissing(core_.Root, c.PlayerID, list.Files, list.MaxFiles, list.MaxBytes);
    if (!missing.empty()) {
      for (executable::LaunchProfile& p : m.LaunchProfiles) {
        p.Available = false;
        p.Missing = missing;
      }
      return m;
    }
    auto salt = ensureExecSalt();
    const std::string revision =
        salt ? executable::PlayerDumpRevision(core_.Root, c.PlayerID, list.Files, list.MaxFiles, list.MaxBytes, *salt)
             : std::string();
    if (revision.empty()) return m;
    for (executable::LaunchProfile& p : m.LaunchProfiles) {
      if (p.ArtifactsRevision.empty()) p.ArtifactsRevision = revision;
      p.Available = true;
      p.Missing.clear();
    }
    return m;
  }
  return m;
}

void ProjectExecutables::warmRuntimeInBackground(const pc::ExecutableContribution& c) {
  std::shared_ptr<plugins::Host> h = host();
  if (!h) return;
  std::lock_guard lk(warm_mu_);
  warms_.remove_if([](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  warms_.push_back(std::async(std::launch::async, [h, id = c.PluginID, digest = c.ContentDigest] {
    h->WarmPackageRuntimeForPlugin(id, digest);
  }));
}

}  // namespace zar::app
