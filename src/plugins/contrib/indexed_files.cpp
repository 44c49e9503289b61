#include "plugins/contrib/indexed_files.h"

#include <memory>
#include <set>

#include "base/fsutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/config.h"
#include "files/index/paths.h"
#include "files/index/shards.h"
#include "files/index/store.h"

namespace zar::plugins::contrib {

namespace {

template <class T, class Fn>
Result<T> readShard(const std::string& path, Fn&& fn) {
  std::shared_ptr<files::Store> shard = ZAR_TRY(files::Store::OpenReadOnly(path));
  Result<T> out = fn(*shard);
  (void)shard->Close();  // a reader's close has nothing to lose
  return out;
}

}  // namespace

Result<VolumeShardFiles> volumeShardFiles(const std::string& root) {
  config::Config cfg = ZAR_TRY(config::Load(root));
  VolumeShardFiles out;
  for (const config::Volume& v : cfg.Volumes) {
    if (v.ID.empty() || v.ID == "home" || v.Kind == "virtual") continue;
    if (!base::EqualFoldAscii(base::TrimSpace(v.IndexMode), "sharded")) continue;
    std::string_view key = base::TrimSpace(v.IndexKey);
    auto path = files::VolumeShardPath(root, key.empty() ? std::string_view(v.ID) : key);
    if (path && base::Exists(*path)) out.emplace_back(v.ID, std::move(*path));
  }
  return out;
}

Result<std::vector<files::Record>> everyIndexedRecord(const std::string& root, files::Store& home) {
  std::vector<files::Record> out = ZAR_TRY(home.All());
  std::set<std::string, std::less<>> seen;
  for (const files::Record& r : out) seen.insert(r.Path);
  VolumeShardFiles shards = ZAR_TRY(volumeShardFiles(root));
  for (const auto& [volume, path] : shards) {
    std::vector<files::Record> rows =
        ZAR_TRY(readShard<std::vector<files::Record>>(path, [](files::Store& s) { return s.All(); }));
    for (files::Record& r : rows) {
      if (seen.insert(r.Path).second) out.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::optional<files::Record>> findIndexedRecord(const std::string& root, files::Store& home,
                                                       std::optional<VolumeShardFiles>& shards,
                                                       std::string_view path) {
  std::string_view trimmed = base::TrimUnicodeSpace(path);
  auto parsed = files::ParseZarPath(trimmed);
  if (!parsed) return home.GetVolume("home", trimmed);  // the store's own path error
  if (parsed->Volume != "home" && trimmed.starts_with('@')) {
    if (!shards) shards = ZAR_TRY(volumeShardFiles(root));
    for (const auto& [volume, shard] : *shards) {
      if (volume != parsed->Volume) continue;
      std::optional<files::Record> found = ZAR_TRY(readShard<std::optional<files::Record>>(
          shard, [&](files::Store& s) { return s.GetVolume(volume, trimmed); }));
      if (found) return found;
    }
  }
  return home.GetVolume(parsed->Volume, trimmed);
}

}  // namespace zar::plugins::contrib
