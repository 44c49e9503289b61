// The earlier contents of a file that a write replaces (a save, a link retarget or
// rewrite, a binary replace) kept as a "superseded" trash item of kind "file": listed
// with the file's versions, restorable like a trashed file, never counted as a deletion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/main_lock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "trash/store.h"

namespace zar::app {

class Core;
class TrashRows;

struct SupersededBytes {
  std::string original;  // the file's canonical path
  std::string name;      // its last segment
  int64_t size = 0;
  // When the contents were superseded: the old file's own time for a link, whose earlier
  // target is what the history orders by; now for a save or a replace.
  base::Time trashedAt;
};

// The item for what, with a fresh id whose payload path is free; writes nothing.
Result<trash::Item> newSupersededItem(const TrashRows& rows, SupersededBytes what);
// Copies abs into the item's payload and records the item in ts; on failure neither the
// payload nor the row stays.
Status keepSupersededCopy(const TrashRows& rows, trash::Store& ts, const trash::Item& item, const std::string& abs,
                          const base::Context& ctx);
// Removes the item's row and payload again (mu_ held).
Status dropSupersededLocked(TrashRows& rows, std::string_view id) REQUIRES(mainLock);
// Opens the trash store and its folder, then both steps above (mu_ held).
Result<trash::Item> keepSupersededLocked(Core& core, TrashRows& rows, const std::string& abs, SupersededBytes what,
                                         const base::Context& ctx) REQUIRES(mainLock);

}  // namespace zar::app
