#include "app/trash/superseded.h"

#include <vector>

#include "app/core/core.h"
#include "app/trash/trash_rows.h"
#include "base/fsutil.h"
#include "files/index/tree.h"

namespace zar::app {

Result<trash::Item> newSupersededItem(const TrashRows& rows, SupersededBytes what) {
  trash::Item item;
  item.ID = ZAR_TRY(rows.uniqueID());
  item.Original = std::move(what.original);
  item.Name = std::move(what.name);
  item.Kind = "file";
  item.Size = what.size;
  item.TrashedAt = what.trashedAt;
  // Earlier contents, not a deletion: activity counts only removed items.
  item.Reason = "superseded";
  return item;
}

Status keepSupersededCopy(const TrashRows& rows, trash::Store& ts, const trash::Item& item, const std::string& abs,
                          const base::Context& ctx) {
  const std::string payload = trash::PayloadPath(rows.root(), item.ID);
  auto failed = [&](Error err) -> Status {
    if (auto rm = base::RemoveAll(payload); !rm) return Fail(Join({std::move(err), rm.error()}));
    return Fail(std::move(err));
  };
  if (auto cp = files::CopyContext(ctx, abs, payload); !cp) return failed(cp.error());
  if (auto ins = ts.Insert(item); !ins) return failed(ins.error());
  return {};
}

Status dropSupersededLocked(TrashRows& rows, std::string_view id) REQUIRES(mainLock) {
  std::vector<Error> errs;
  if (auto ts = rows.ensureStoreLocked(); !ts) {
    errs.push_back(ts.error());
  } else if (auto del = (*ts)->Delete(id); !del) {
    errs.push_back(del.error());
  }
  if (auto rm = base::RemoveAll(trash::PayloadPath(rows.root(), id)); !rm) errs.push_back(rm.error());
  if (errs.empty()) return {};
  return Fail(errs.size() == 1 ? errs.front() : Join(std::move(errs)));
}

Result<trash::Item> keepSupersededLocked(Core& core, TrashRows& rows, const std::string& abs, SupersededBytes what,
                                         const base::Context& ctx) REQUIRES(mainLock) {
  ZAR_CHECK(core.ensureDirs());
  auto ts = ZAR_TRY(rows.ensureStoreLocked());
  ZAR_CHECK(base::MkdirAll(trash::DirPath(core.Root), 0755));
  auto item = ZAR_TRY(newSupersededItem(rows, std::move(what)));
  ZAR_CHECK(keepSupersededCopy(rows, *ts, item, abs, ctx));
  return item;
}

}  // namespace zar::app
