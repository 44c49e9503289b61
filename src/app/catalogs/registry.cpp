// The catalogue registry: the file, the list, creating and changing a catalogue, and
// the upkeep of every catalogue when a volume is renamed or removed.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/catalogs/project_catalogs.h"
#include "app/catalogs/worker.h"
#include "app/core/core.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "catalog/store.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// Far above any real registry; a larger file is refused rather than read whole.
constexpr size_t kMaxRegistryBytes = 64 << 20;

std::string registryPath(const std::string& root) {
  return base::Join(base::Join(root, ".zevarizov"), std::string(kCatalogRegistryFile));
}

CatalogSummary summaryOf(const CatalogConfig& c) {
  CatalogSummary s;
  s.ID = c.ID;
  s.ProviderID = c.ProviderID;
  s.Scopes = c.Scopes;
  s.Enabled = c.Enabled;
  s.ActiveRun = c.ActiveRun;
  return s;
}

std::string rewriteScopePath(const std::string& path, const std::string& old_prefix, const std::string& new_prefix) {
  if (path == old_prefix) return new_prefix;
  if (path.size() > old_prefix.size() && path.starts_with(old_prefix) && path[old_prefix.size()] == '/') {
    return new_prefix + path.substr(old_prefix.size());
  }
  return path;
}

}  // namespace

std::vector<std::string> catalogVolumes(const CatalogConfig& c) {
  if (c.Scopes.empty()) return {"home"};
  std::vector<std::string> out;
  for (const auto& [volume, paths] : c.Scopes) out.push_back(volume);
  return out;
}

std::string catalogConsumerID(std::string_view catalog_id, std::string_view volume) {
  return "catalog:" + std::string(catalog_id) + ":" + std::string(volume);
}

ProjectCatalogs::ProjectCatalogs(Core& core, ProjectReads& reads, ProjectVolumes& volumes)
    : core_(core), reads_(reads), volumes_(volumes), worker_(std::make_unique<CatalogWorker>(core, *this, reads)) {}
ProjectCatalogs::~ProjectCatalogs() = default;

void ProjectCatalogs::StartCatalogWorker() { worker_->StartCatalogWorker(); }

Result<std::vector<CatalogConfig>> ProjectCatalogs::readCatalogConfigs() {
  std::vector<CatalogConfig> out;
  auto bytes = base::ReadFileLimited(registryPath(core_.Root), kMaxRegistryBytes);
  if (!bytes) {
    if (bytes.error().Is(base::ErrNotExist)) return out;
    return Fail(bytes.error());
  }
  if (auto st = json::Decode(*bytes, out); !st) return Fail(Errorf("read catalog registry: %w", st.error()));
  return out;
}

Status ProjectCatalogs::writeCatalogConfigs(const std::vector<CatalogConfig>& list) {
  const std::string dir = base::Join(core_.Root, ".zevarizov");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(base::OsErr("mkdir", dir, ec.value()));
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  auto text = json::EncodeIndentedLine(list);
  if (!text) return Fail(text.error());
  // The registry is the project's own: private to its owner, replaced whole.
  return base::WriteFileAtomic(registryPath(core_.Root), *text, 0600);
}

Status ProjectCatalogs::editCatalogRegistry(const std::function<Result<bool>(std::vector<CatalogConfig>&)>& change) {
  std::lock_guard lk(registry_mu_);
  auto list = readCatalogConfigs();
  if (!list) return Fail(list.error());
  auto write = change(*list);
  if (!write) return Fail(write.error());
  if (!*write) return {};
  return writeCatalogConfigs(*list);
}

Result<std::vector<CatalogSummary>> ProjectCatalogs::Catalogs() {
  auto list = readCatalogConfigs();
  if (!list) return Fail(list.error());
  // A host that cannot list its extractors leaves every catalogue unavailable.
  auto found = CatalogExtractorContributions();
  std::vector<CatalogExtractorContribution> contributions = found ? std::move(*found) : decltype(contributions){};
  std::vector<CatalogSummary> out;
  for (const CatalogConfig& c : *list) {
    CatalogSummary s = summaryOf(c);
    for (const auto& p : contributions) {
      if (p.ProviderID() != c.ProviderID) continue;
      s.Provider = p;
      s.Available = true;
      break;
    }
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

Result<std::string> CatalogScopeInVolume(std::string_view volume, std::string_view path) {
  const std::string text(base::TrimSpace(path));
  if (!text.starts_with("@")) return files::FormatZarPath(volume, files::MustSlash(text));
  auto parsed = files::ParseZarPath(text);
  if (!parsed || parsed->Volume != volume) {
    return Fail(Errorf("catalog scope %q is not a valid path in volume %q", text, volume));
  }
  return files::FormatZarPath(parsed->Volume, parsed->Rel);
}

Result<CatalogSummary> ProjectCatalogs::ConfigureCatalog(CatalogConfig cfg) {
  if (cfg.ID.empty() || cfg.ProviderID.empty()) return Fail("catalog ID and provider ID are required");
  if (auto p = catalog::Path(core_.Root, cfg.ID); !p) return Fail(p.error());
  auto contributions = CatalogExtractorContributions();
  if (!contributions) return Fail(contributions.error());
  if (std::none_of(contributions->begin(), contributions->end(),
                   [&](const auto& c) { return c.ProviderID() == cfg.ProviderID; })) {
    return Fail("catalog provider is not enabled, approved, and granted");
  }
  for (auto& [volume, paths] : cfg.Scopes) {
    if (volume.empty()) return Fail("catalog scope volume is required");
    for (auto& p : paths) {
      if (auto st = files::ValidateStoredZarPath(p); !st) return Fail(Errorf("invalid catalog scope: %w", st.error()));
      // Stored as the listing compares them: the "@" form of the scope's own volume.
      p = ZAR_TRY(CatalogScopeInVolume(volume, p));
    }
  }

  std::optional<CatalogConfig> before;
  CatalogConfig stored;
  Status edited = editCatalogRegistry([&](std::vector<CatalogConfig>& list) -> Result<bool> {
    auto it = std::find_if(list.begin(), list.end(), [&](const CatalogConfig& c) { return c.ID == cfg.ID; });
    if (it == list.end()) {
      list.push_back(cfg);
      stored = cfg;
      return true;
    }
    const bool changes = it->ProviderID != cfg.ProviderID || it->Scopes != cfg.Scopes;
    if (changes) {
      auto store = catalogStore(cfg.ID);
      if (!store) return Fail(store.error());
      if (catalogRunActive(**store, it->ActiveRun)) {
        return Fail("provider and scopes cannot change while a catalog run is active; cancel the run first");
      }
      before = *it;
    }
    // The active run is the registry's own: what a request carries is ignored.
    std::string run = it->ActiveRun;
    *it = cfg;
    it->ActiveRun = std::move(run);
    stored = *it;
    return true;
  });
  if (!edited) return Fail(edited.error());
  if (before) ZAR_CHECK(removeVolumeFeedsAfterConfigure(*before, stored));
  CatalogSummary s = summaryOf(stored);
  s.Available = true;
  return s;
}

// Outside the registry lock: the change feed takes the main lock.
Status ProjectCatalogs::removeVolumeFeedsAfterConfigure(const CatalogConfig& before, const CatalogConfig& after) {
  const std::vector<std::string> now = catalogVolumes(after);
  for (const std::string& volume : catalogVolumes(before)) {
    if (std::find(now.begin(), now.end(), volume) != now.end()) continue;
    const std::string consumer = catalogConsumerID(after.ID, volume);
    ZAR_CHECK(RemoveCatalogChangeFeed(base::Context::Background(), volume, consumer));
    auto store = catalogStore(after.ID);
    if (!store) continue;
    ZAR_CHECK((*store)->RemoveConsumerCheckpoint(consumer));
  }
  return {};
}

Status ProjectCatalogs::RewriteCatalogVolume(std::string_view old_in, std::string_view new_in,
                                             const std::shared_ptr<files::Store>& index) {
  const std::string old_id = old_in.empty() ? "home" : std::string(old_in);
  const std::string new_id = new_in.empty() ? "home" : std::string(new_in);
  const std::string old_prefix = "@" + old_id;
  const std::string new_prefix = "@" + new_id;
  return editCatalogRegistry([&](std::vector<CatalogConfig>& list) -> Result<bool> {
    bool changed = false;
    for (CatalogConfig& c : list) {
      auto node = c.Scopes.extract(old_id);
      if (node.empty()) continue;
      for (std::string& p : node.mapped()) p = rewriteScopePath(p, old_prefix, new_prefix);
      c.Scopes.insert_or_assign(new_id, std::move(node.mapped()));
      changed = true;

      auto store = catalogStore(c.ID);
      if (!store) return Fail(store.error());
      ZAR_CHECK((*store)->RenameVolume(old_id, new_id));
      if (!index) continue;
      // A consumer already gone is no reason to stop.
      (void)index->RemoveSourceChangeConsumer(catalogConsumerID(c.ID, old_id));
      const std::string consumer = catalogConsumerID(c.ID, new_id);
      auto position = index->BeginSourceChangeConsumer(consumer);
      if (!position) return Fail(position.error());
      ZAR_CHECK((*store)->SaveConsumerCheckpoint(consumer, new_id, *position));
    }
    return changed;
  });
}

Status ProjectCatalogs::RemoveCatalogVolume(std::string_view id_in, const std::shared_ptr<files::Store>& index) {
  const std::string id = id_in.empty() ? "home" : std::string(id_in);
  return editCatalogRegistry([&](std::vector<CatalogConfig>& list) -> Result<bool> {
    for (CatalogConfig& c : list) {
      auto store = catalogStore(c.ID);
      if (!store) return Fail(store.error());
      ZAR_CHECK((*store)->RemoveVolume(id));
      if (!c.ActiveRun.empty()) ZAR_CHECK((*store)->RemoveQueuedVolume(c.ActiveRun, id));
      // Only a catalogue left without any of the volumes it named stops; one without
      // scopes follows home, which no removal takes away.
      if (c.Scopes.erase(id) > 0 && c.Scopes.empty()) c.Enabled = false;
      if (index) ZAR_CHECK(index->RemoveSourceChangeConsumer(catalogConsumerID(c.ID, id)));
    }
    return !list.empty();
  });
}

}  // namespace zar::app
