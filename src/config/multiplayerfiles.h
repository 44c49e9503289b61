// The multiplayer side files under .zevarizov/multiplayer: the baseline of a bound
// folder (cursor and path hashes), the outbound queue of changesets not yet sent,
// and the snapshots of the files those changesets create or update. Files are
// private (0600 in 0700 folders) and every replacement is atomic and durable.
// Thread-safe: every read-modify-write of one queue holds a lock file beside it, so
// threads and processes (the command line beside a running server) never interleave.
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

// A changeset the hub refused for reasons of its own, kept out of the queue's way.
struct ParkedChangeset {
  OutboundChangeset Changeset;
  std::string Error;  // the hub's answer, or why the entry could not be sent
  int64_t ParkedAt = 0;  // Unix seconds

  bool operator==(const ParkedChangeset&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("changeset", &ParkedChangeset::Changeset),
                        json::Field("error", &ParkedChangeset::Error),
                        json::Field("parkedAt", &ParkedChangeset::ParkedAt));
  }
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
// Removes the entry with changeset id from the queue of volume; false when no entry
// has it (another flusher removed it already).
Result<bool> RemoveOutboundQueueEntry(const std::string& root, const std::string& volume, const std::string& id);
// The number of queued changesets of volume; a missing file counts 0.
Result<size_t> OutboundQueueLen(const std::string& root, const std::string& volume);
// Empties the queue of volume, removing its file; a missing file is no error.
Status ClearOutboundQueue(const std::string& root, const std::string& volume);
// <root>/.zevarizov/multiplayer/outbound/<volume>.json.
std::string OutboundQueuePath(const std::string& root, const std::string& volume);

// Moves the entry with changeset id from the queue of volume to the end of its parked
// list (outbound-parked/<volume>.json) with the reason and the time; its snapshots stay.
// False when the queue has no such entry.
Result<bool> ParkOutboundChangeset(const std::string& root, const std::string& volume, const std::string& id,
                                   const std::string& reason, int64_t at);
// The parked changesets of volume, oldest first; a missing file is an empty list.
Result<std::vector<ParkedChangeset>> LoadParkedOutbound(const std::string& root, const std::string& volume);

// Copies the file of every create and update operation from volume_dir into the
// changeset's snapshot folder. A path with ".." elements is refused.
Status SaveOutboundSnapshots(const std::string& root, const std::string& volume, const std::string& id,
                             const std::string& volume_dir, const std::vector<Operation>& operations);
// Deletes the changeset's snapshot folder; a missing folder is no error.
Status ClearOutboundSnapshots(const std::string& root, const std::string& volume, const std::string& id);

// <root>/.zevarizov/multiplayer/outbound-snapshots/<volume>/<id>.
std::string OutboundSnapshotDir(const std::string& root, const std::string& volume, const std::string& id);

// An operation of a room revision that this member could not apply (a path the room
// rules refuse, or one a local link would lead out of the folder): passed over, so the
// revisions after it still arrive, and kept here so the member can be told.
struct SkippedOperation {
  int64_t Revision = 0;
  std::string Path;
  std::string Reason;
  int64_t At = 0;  // Unix seconds

  bool operator==(const SkippedOperation&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("revision", &SkippedOperation::Revision),
                        json::Field("path", &SkippedOperation::Path),
                        json::Field("reason", &SkippedOperation::Reason),
                        json::Field("at", &SkippedOperation::At));
  }
};

// Adds op to the skipped operations of volume (skipped/<volume>.json), the latest few
// kept; false, and nothing written, when the same revision and path is there already.
Result<bool> RecordSkippedOperation(const std::string& root, const std::string& volume, const SkippedOperation& op);
// The skipped operations of volume, oldest first; a missing file is an empty list.
Result<std::vector<SkippedOperation>> LoadSkippedOperations(const std::string& root, const std::string& volume);

}  // namespace zar::config
