#include "app/trash/superseded.h"

#include <vector>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "files/index/tree.h"

namespace zar::app {

Result<trash::Item> newSupersededItem(Core& core, SupersededBytes what) {
  trash::Item item;
  item.ID = ZAR_TRY(core.uniqueTrashID());
  item.Original = std::move(what.original);
  item.Name = std::move(what.name);
  item.Kind = "file";
  item.Size = what.size;
  item.TrashedAt = what.trashedAt;
  // Earlier contents, not a deletion: activity counts only removed items.
  item.Reason = "superseded";
  return item;
}

Status keepSupersededCopy(Core& core, trash::Store& ts, const trash::Item& item, const std::string& abs,
                          const base::Context& ctx) {
  const std::string payload = trash::PayloadPath(core.Root, item.ID);
  auto failed = [&](Error err) -> Status {
    if (auto rm = base::RemoveAll(payload); !rm) return Fail(Join({std::move(err), rm.error()}));
    return Fail(std::move(err));
  };
  if (auto cp = files::CopyContext(ctx, abs, payload); !cp) return failed(cp.error());
  if (auto ins = ts.Insert(item); !ins) return failed(ins.error());
  return {};
}

Status dropSupersededLocked(Core& core, std::string_view id) {
  std::vector<Error> errs;
  if (auto ts = core.ensureTrashStore(); !ts) {
    errs.push_back(ts.error());
  } else if (auto del = (*ts)->Delete(id); !del) {
    errs.push_back(del.error());
  }
  if (auto rm = base::RemoveAll(trash::PayloadPath(core.Root, id)); !rm) errs.push_back(rm.error());
  if (errs.empty()) return {};
  return Fail(errs.size() == 1 ? errs.front() : Join(std::move(errs)));
}

Result<trash::Item> keepSupersededLocked(Core& core, const std::string& abs, SupersededBytes what,
                                         const base::Context& ctx) {
  ZAR_CHECK(core.ensureDirs());
  auto ts = ZAR_TRY(core.ensureTrashStore());
  ZAR_CHECK(base::MkdirAll(trash::DirPath(core.Root), 0755));
  auto item = ZAR_TRY(newSupersededItem(core, std::move(what)));
  ZAR_CHECK(keepSupersededCopy(core, *ts, item, abs, ctx));
  return item;
}

}  // namespace zar::app
