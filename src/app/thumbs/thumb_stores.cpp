// The thumbnail stores of the project and of the sharded volumes, as a side store.
#include "app/thumbs/thumb_stores.h"

#include <optional>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/paths.h"
#include "thumbs/store.h"

namespace zar::app {

Result<std::shared_ptr<thumbs::Store>> ThumbStores::ensureProjectStoreLocked() {
  if (project_) return project_;
  auto st = thumbs::Store::Open(thumbs::StorePath(core_.Root), thumbs::CacheDir(core_.Root));
  if (!st) return Fail(st.error());
  project_ = std::move(*st);
  return project_;
}

Result<std::shared_ptr<thumbs::Store>> ThumbStores::ensureForVolumeLocked(std::string_view volume) {
  if (!core_.volumeUsesShardLocked(volume)) return ensureProjectStoreLocked();
  if (auto it = shards_.find(volume); it != shards_.end()) return it->second;
  auto key = core_.volumeShardKeyLocked(volume);
  if (!key) return Fail(key.error());
  auto st = thumbs::Store::Open(thumbs::VolumeStorePath(core_.Root, *key), thumbs::VolumeCacheDir(core_.Root, *key));
  if (!st) return Fail(st.error());
  shards_.emplace(std::string(volume), *st);
  return std::move(*st);
}

bool ThumbStores::neverOpenedEmptyLocked(std::string_view volume) {
  std::string db;
  if (!core_.volumeUsesShardLocked(volume)) {
    if (project_) return false;
    db = thumbs::StorePath(core_.Root);
  } else {
    if (shards_.contains(volume)) return false;
    auto key = core_.volumeShardKeyLocked(volume);
    if (!key) return false;
    db = thumbs::VolumeStorePath(core_.Root, *key);
  }
  auto info = base::Lstat(db);
  return !info && info.error().Is(base::ErrNotExist);
}

void ThumbStores::dropLocked(std::string_view path, bool prefix) {
  std::string volume;
  if (auto zp = files::ParseZarPath(path)) volume = zp->Volume;
  // A store never made holds no picture: making it only to find nothing to drop would
  // cost a database and a folder for every project that never drew one.
  if (neverOpenedEmptyLocked(volume)) return;
  auto st = ensureForVolumeLocked(volume);
  if (!st || !*st) return;
  if (prefix) {
    (void)(*st)->DeletePrefix(path);
  } else {
    (void)(*st)->Delete(path);
  }
}

Status ThumbStores::FollowPathLocked(std::string_view from, std::string_view /*to*/, bool prefix, bool copy) {
  if (!copy) dropLocked(from, prefix);
  return {};
}

Status ThumbStores::CloseVolumeLocked(std::string_view id) {
  auto it = shards_.find(id);
  if (it == shards_.end()) return {};
  // Forgotten first, so nothing hands out the store while it closes.
  std::shared_ptr<thumbs::Store> st = std::move(it->second);
  shards_.erase(it);
  return st->Close();
}

Status ThumbStores::CloseLocked() {
  std::optional<Error> first;
  auto keep = [&](Status st) {
    if (!st && !first) first = st.error();
  };
  if (project_) {
    keep(project_->Close());
    project_.reset();
  }
  for (auto& [id, st] : shards_) keep(st->Close());
  shards_.clear();
  if (first) return Fail(*first);
  return {};
}

}  // namespace zar::app
