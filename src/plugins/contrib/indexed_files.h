// The index records that inspector rebuilds and search-text refreshes work from: the
// home index and the shards of the project's sharded path volumes, which hold those
// volumes' files once the engine has split them off. The rows of plugin inspectors stay
// in the home index whatever index holds the file. Shards are opened read-only for one
// read; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "files/index/record.h"

namespace zar::files {
class Store;
}  // namespace zar::files

namespace zar::plugins::contrib {

// (volume id, shard file) of each sharded path volume whose shard exists.
using VolumeShardFiles = std::vector<std::pair<std::string, std::string>>;
Result<VolumeShardFiles> volumeShardFiles(const std::string& root);

// Every record of the home index, then those of every shard, each stored path once.
Result<std::vector<files::Record>> everyIndexedRecord(const std::string& root, files::Store& home);

// The record of a project path: in the shard of its volume when that volume keeps one
// (the home index would answer a volume path by its relative part alone), else in the
// home index. shards is filled on the first path that names another volume.
Result<std::optional<files::Record>> findIndexedRecord(const std::string& root, files::Store& home,
                                                       std::optional<VolumeShardFiles>& shards,
                                                       std::string_view path);

}  // namespace zar::plugins::contrib
