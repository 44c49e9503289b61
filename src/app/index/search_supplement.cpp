// The plugin search text of one file's full-text entry (file_index.h).
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/index/scanning.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"

namespace zar::app {

Status FileIndex::ApplySearchSupplement(const base::Context& ctx, std::string_view path, std::string_view text) {
  ZAR_CHECK(ctx.Err());
  files::Scanner sc;
  resolvedPath rp;
  std::shared_ptr<files::Store> store;
  {
    auto lk = core_.lock();
    auto resolved = core_.resolveLocked(path);
    if (!resolved) return Fail(resolved.error());
    rp = std::move(*resolved);
    auto st = core_.ensureStore(false);
    if (!st) return Fail(st.error());
    if (!*st) return {};
    store = std::move(*st);
    configureVolumeScanner(listeners_, sc, rp.root, rp.volume, refCheckRootsLocked(core_), core_.cfgLocked());
  }
  auto rec = sc.InspectOne(rp.rel);
  if (!rec) return Fail(rec.error());
  rec->Volume = rp.volume;
  rec->Path = rp.canonical;
  rec->FTSSupplement = std::string(text);
  return store->RefreshFTS(*rec);
}

}  // namespace zar::app
