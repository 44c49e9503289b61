// The thumbnail stores the core holds: one for the project (the home volume and every
// volume that shares the project index) and one beside the shard of each sharded
// volume, so a sharded volume's pictures travel and vanish with its own index.
#include <memory>
#include <string>

#include "app/core/core.h"
#include "files/index/paths.h"
#include "thumbs/store.h"

namespace zar::app {

Result<std::shared_ptr<thumbs::Store>> Core::ensureThumbStore() {
  if (thumbs_) return thumbs_;
  auto st = thumbs::Store::Open(thumbs::StorePath(Root), thumbs::CacheDir(Root));
  if (!st) return Fail(st.error());
  thumbs_ = std::move(*st);
  return thumbs_;
}

Result<std::shared_ptr<thumbs::Store>> Core::ensureThumbStoreForVolumeLocked(std::string_view volume) {
  if (!volumeUsesShardLocked(volume)) return ensureThumbStore();
  if (auto it = thumb_shards_.find(volume); it != thumb_shards_.end()) return it->second;
  auto key = volumeShardKeyLocked(volume);
  if (!key) return Fail(key.error());
  auto st = thumbs::Store::Open(thumbs::VolumeStorePath(Root, *key), thumbs::VolumeCacheDir(Root, *key));
  if (!st) return Fail(st.error());
  thumb_shards_.emplace(std::string(volume), *st);
  return std::move(*st);
}

void Core::dropThumbsLocked(std::string_view path, bool prefix) {
  std::string volume;
  if (auto zp = files::ParseZarPath(path)) volume = zp->Volume;
  auto st = ensureThumbStoreForVolumeLocked(volume);
  if (!st || !*st) return;
  if (prefix) {
    (void)(*st)->DeletePrefix(path);
  } else {
    (void)(*st)->Delete(path);
  }
}

Status Core::closeVolumeThumbsLocked(std::string_view volume) {
  auto it = thumb_shards_.find(volume);
  if (it == thumb_shards_.end()) return {};
  std::shared_ptr<thumbs::Store> st = std::move(it->second);
  thumb_shards_.erase(it);
  return st->Close();
}

}  // namespace zar::app
