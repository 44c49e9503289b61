// The thumbnail stores as a side store: one for the project (the home volume and every
// volume sharing the project index) and one beside the shard of each sharded volume, so
// a sharded volume's pictures travel and vanish with its own index. A path leaving the
// index, trashed, moved away or with new content loses its pictures (they are keyed by
// path and stamped with the source, so they are painted again where it now lies); a
// volume's close closes its store, and the engine's close all of them.
//
// Every call runs with the engine's main lock held.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/main_lock.h"
#include "app/core/side_store.h"
#include "base/error.h"

namespace zar::thumbs {
class Store;
}

namespace zar::app {

class Core;

class ThumbStores : public SideStore {
 public:
  explicit ThumbStores(Core& core) : core_(core) {}

  // The project's store, opened on first use; a failed open keeps nothing.
  Result<std::shared_ptr<thumbs::Store>> ensureProjectStoreLocked() REQUIRES(mainLock);
  // The store serving a volume: its own beside the shard of a sharded volume, else the
  // project's.
  Result<std::shared_ptr<thumbs::Store>> ensureForVolumeLocked(std::string_view volume) REQUIRES(mainLock);
  // Forgets the stored thumbnails of a path given in stored form (prefix: and of every
  // path below it); failures leave the entries, which the source stamp then keeps from
  // being served.
  void dropLocked(std::string_view path, bool prefix) REQUIRES(mainLock);

  void DropPathLocked(std::string_view canonical, bool prefix) REQUIRES(mainLock) override {
    dropLocked(canonical, prefix);
  }
  void TrashedPathLocked(std::string_view canonical, bool prefix) REQUIRES(mainLock) override {
    dropLocked(canonical, prefix);
  }
  void ChangedPathLocked(std::string_view canonical) REQUIRES(mainLock) override { dropLocked(canonical, false); }
  // A move leaves nothing painted under the old path; a copy is painted afresh.
  Status FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy)
      REQUIRES(mainLock) override;
  Status CloseVolumeLocked(std::string_view id) REQUIRES(mainLock) override;
  Status CloseLocked() REQUIRES(mainLock) override;

 private:
  // True when the volume's store is not open here and its database does not exist.
  bool neverOpenedEmptyLocked(std::string_view volume) REQUIRES(mainLock);

  Core& core_;
  std::shared_ptr<thumbs::Store> project_;  // thumbs.sqlite, null until first opened
  // The stores of sharded volumes, by volume id.
  std::map<std::string, std::shared_ptr<thumbs::Store>, std::less<>> shards_;
};

}  // namespace zar::app
