// The trash store as a side store: it holds the project's trash.sqlite, opened on first
// use, for the trash room and the writers that keep previous bytes (saves, link
// retargets and rewrites, binary replaces, file operations), and draws the ids of new
// items. As a side store it moves the items' former locations to a volume's new id and
// closes with the engine. A removed volume's items stay: their payloads lie in the
// project's own trash folder and can still be restored once a volume of that id exists
// again.
//
// Every call runs with the engine's main lock held, except uniqueID.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/core/main_lock.h"
#include "app/core/side_store.h"
#include "base/error.h"

namespace zar::trash {
class Store;
}

namespace zar::app {

class Core;

class TrashRows : public SideStore {
 public:
  explicit TrashRows(Core& core) : core_(core) {}

  // The trash store, opened on first use; a failed open keeps nothing and is retried
  // on the next call.
  Result<std::shared_ptr<trash::Store>> ensureStoreLocked() REQUIRES(mainLock);
  // Whether the trash store is open now.
  bool storeOpenLocked() const REQUIRES(mainLock) { return store_ != nullptr; }
  // Closes and forgets the trash store; none open is no error.
  Status closeStoreLocked() REQUIRES(mainLock);
  // A fresh trash id whose payload path is free (8 draws at most).
  Result<std::string> uniqueID() const;
  // The project folder the payloads lie under.
  const std::string& root() const;

  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status CloseLocked() REQUIRES(mainLock) override { return closeStoreLocked(); }

 private:
  Core& core_;
  std::shared_ptr<trash::Store> store_;  // trash.sqlite, null until first opened
};

}  // namespace zar::app
