// The multiplayer side files under .zevarizov/multiplayer: the baseline of a bound
// folder (cursor and path hashes), the outbound queue of changesets not yet sent,
// and the snapshots of the files those changesets create or update. Files are
// private (0600 in 0700 folders) and every replacement is atomic and durable.
// Thread-safe: read-modify-writes of one queue are serialised in the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/operation.h"

namespace zar::config {

// A changeset made locally and kept until the hub accepts it.
struct OutboundChangeset {
  std::string ID;
  int64_t BaseRevision = 0;
  std::string AuthorPerson;
  std::string AuthorDevice;
  std::vector<Operation> Operations;

  bool operator==(const OutboundChangeset&) const = default;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &OutboundChangeset::ID),
                        json::Field("baseRevision", &OutboundChangeset::BaseRevision),
                        json::Field("authorPerson", &OutboundChangeset::AuthorPerson),
                        json::Field("authorDevice", &OutboundChangeset::AuthorDevice),
                        json::Field("operations", &OutboundChangeset::Operations));
  }
};

// What LoadMultiplayerBaseline found; found is false when the volume has no baseline.
struct MultiplayerBaseline {
  std::map<std::string, std::string> Paths;
  int64_t Cursor = 0;
  bool Found = false;
};

// The oldest changeset taken off the queue; found is false when the queue was empty.
struct ShiftedChangeset {
  OutboundChangeset Changeset;
  bool Found = false;
};

// The baseline of volume; a missing file is not found and no error.
Result<MultiplayerBaseline> LoadMultiplayerBaseline(const std::string& root, const std::string& volume);
// Replaces the baseline of volume (temporary file, fsync, rename).
Status SaveMultiplayerBaseline(const std::string& root, const std::string& volume, int64_t cursor,
                               const std::map<std::string, std::string>& paths);
// Deletes the baseline of volume; a missing file is no error.
Status RemoveMultiplayerBaseline(const std::string& root, const std::string& volume);

// The queued changesets of volume, oldest first; a missing file is an empty queue.
Result<std::vector<OutboundChangeset>> LoadOutboundQueue(const std::string& root, const std::string& volume);
// Replaces the queue of volume, or deletes its file when entries is empty.
Status SaveOutboundQueue(const std::string& root, const std::string& volume,
                         const std::vector<OutboundChangeset>& entries);
// Adds one changeset at the end of the queue of volume.
Status AppendOutboundQueue(const std::string& root, const std::string& volume, const std::string& id,
                           int64_t base_revision, const std::string& author_person,
                           const std::string& author_device, const std::vector<Operation>& operations);
// Takes the oldest changeset off the queue of volume.
Result<ShiftedChangeset> ShiftOutboundQueue(const std::string& root, const std::string& volume);

// Copies the file of every create and update operation from volume_dir into the
// changeset's snapshot folder. A path with ".." elements is refused.
Status SaveOutboundSnapshots(const std::string& root, const std::string& volume, const std::string& id,
                             const std::string& volume_dir, const std::vector<Operation>& operations);
// Deletes the changeset's snapshot folder; a missing folder is no error.
Status ClearOutboundSnapshots(const std::string& root, const std::string& volume, const std::string& id);

// <root>/.zevarizov/multiplayer/outbound-snapshots/<volume>/<id>.
std::string OutboundSnapshotDir(const std::string& root, const std::string& volume, const std::string& id);

}  // namespace zar::config
