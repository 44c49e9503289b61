// Catalogue runs: starting one, reading the active one and pausing, resuming or
// cancelling it; the open-store cache; the task groups through which a control stops
// the source tasks of its run.
#include <algorithm>
#include <chrono>

#include "app/catalogs/project_catalogs.h"
#include "app/core/core.h"
#include "base/ids.h"
#include "catalog/store.h"

namespace zar::app {

namespace {

const CatalogConfig* findCatalog(const std::vector<CatalogConfig>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const CatalogConfig& c) { return c.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool catalogRunActive(catalog::Store& store, std::string_view run_id) {
  if (run_id.empty()) return false;
  auto st = store.ReadRunStatus(run_id);
  return st && (st->State == "running" || st->State == "paused");
}

Result<std::shared_ptr<catalog::Store>> ProjectCatalogs::catalogStore(std::string_view id) {
  std::lock_guard lk(catalog_mu_);
  if (auto it = stores_.find(id); it != stores_.end()) return it->second;
  auto opened = catalog::Store::Open(core_.Root, id);
  if (!opened) return Fail(opened.error());
  stores_.emplace(std::string(id), *opened);
  return *opened;
}

Status ProjectCatalogs::closeCatalogStoresLocked() {
  std::lock_guard lk(catalog_mu_);
  Status first;
  for (auto& [id, store] : stores_) {
    if (auto st = store->Close(); !st && first) first = st;
  }
  stores_.clear();
  return first;
}

Result<std::string> ProjectCatalogs::randomCatalogID() { return base::RandomHex(32); }

Result<catalog::RunStatus> ProjectCatalogs::StartCatalogRun(std::string_view id) {
  auto list = readCatalogConfigs();
  if (!list) return Fail(list.error());
  const CatalogConfig* found = findCatalog(*list, id);
  if (!found) return Fail("unknown catalog");
  if (!found->Enabled) return Fail("catalog is disabled");
  const CatalogConfig entry = *found;
  auto store = catalogStore(entry.ID);
  if (!store) return Fail(store.error());
  if (catalogRunActive(**store, entry.ActiveRun)) return Fail("catalog already has an active run");

  // The consumers come before the run, so the run's listing misses no change.
  for (const std::string& volume : catalogVolumes(entry)) {
    const std::string consumer = catalogConsumerID(entry.ID, volume);
    auto position = BeginCatalogChangeFeed(base::Context::Background(), volume, consumer);
    if (!position) return Fail(position.error());
    ZAR_CHECK((*store)->SaveConsumerCheckpoint(consumer, volume, *position));
  }

  auto run_id = randomCatalogID();
  if (!run_id) return Fail(run_id.error());
  ZAR_CHECK((*store)->CreateRun(*run_id, nowNanos()));

  // Another start may have set its run since the check above; the run made here then
  // stays in the index unreferenced.
  Status recorded = editCatalogRegistry([&](std::vector<CatalogConfig>& now) -> Result<bool> {
    auto it = std::find_if(now.begin(), now.end(), [&](const CatalogConfig& c) { return c.ID == entry.ID; });
    if (it == now.end()) return Fail("unknown catalog");
    if (it->ActiveRun != entry.ActiveRun && catalogRunActive(**store, it->ActiveRun)) {
      return Fail("catalog already has an active run");
    }
    it->ActiveRun = *run_id;
    return true;
  });
  if (!recorded) return Fail(recorded.error());
  wakeCatalogWorker();
  return (*store)->ReadRunStatus(*run_id);
}

Result<catalog::RunStatus> ProjectCatalogs::CatalogRun(std::string_view id) {
  auto list = readCatalogConfigs();
  if (!list) return Fail(list.error());
  const CatalogConfig* entry = findCatalog(*list, id);
  if (!entry) return Fail("unknown catalog");
  if (entry->ActiveRun.empty()) return Fail("catalog has no run");
  auto store = catalogStore(entry->ID);
  if (!store) return Fail(store.error());
  return (*store)->ReadRunStatus(entry->ActiveRun);
}

Status ProjectCatalogs::ControlCatalogRun(std::string_view id, std::string_view action) {
  auto list = readCatalogConfigs();
  if (!list) return Fail(list.error());
  const CatalogConfig* entry = findCatalog(*list, id);
  if (!entry) return Fail("unknown catalog");
  if (entry->ActiveRun.empty()) return Fail("catalog has no run");
  const std::string run_id = entry->ActiveRun;
  auto store = catalogStore(entry->ID);
  if (!store) return Fail(store.error());

  std::shared_ptr<CatalogTaskGroup> group = catalogTaskGroup(run_id);
  std::lock_guard control(group->controlMu);
  // Nothing is recorded while a task of the run may still write.
  if (action == "pause" || action == "cancel") stopCatalogTasks(*group);
  Status st = (*store)->ControlRun(run_id, action);
  {
    std::lock_guard lk(task_mu_);
    group->stopping = false;
  }
  if (st && action == "resume") wakeCatalogWorker();
  return st;
}

std::shared_ptr<CatalogTaskGroup> ProjectCatalogs::catalogTaskGroup(std::string_view run_id) {
  std::lock_guard lk(task_mu_);
  auto it = tasks_.find(run_id);
  if (it == tasks_.end()) it = tasks_.emplace(std::string(run_id), std::make_shared<CatalogTaskGroup>()).first;
  return it->second;
}

std::optional<CatalogTask> ProjectCatalogs::beginCatalogTask(const base::Context& ctx, std::string_view run_id) {
  std::shared_ptr<CatalogTaskGroup> group = catalogTaskGroup(run_id);
  std::lock_guard lk(task_mu_);
  if (group->stopping) return std::nullopt;
  const uint64_t task_id = ++group->nextID;
  base::CancelableContext child = base::WithCancel(ctx);
  group->cancels.emplace(task_id, child.cancel);
  group->wg.Add(1);
  base::CancelFunc cancel = child.cancel;
  auto finish = [this, group, task_id, cancel] {
    cancel();
    {
      std::lock_guard inner(task_mu_);
      group->cancels.erase(task_id);
    }
    group->wg.Done();
  };
  return CatalogTask{std::move(child.ctx), std::move(finish)};
}

void ProjectCatalogs::stopCatalogTasks(CatalogTaskGroup& group) {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(task_mu_);
    group.stopping = true;
    for (const auto& [task_id, cancel] : group.cancels) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
  group.wg.Wait();
}

}  // namespace zar::app
