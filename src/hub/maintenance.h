// Offline maintenance of a hub's data directory: a full backup into one tar.gz archive
// and its restore, the export of one room, garbage collection of blob files nothing
// references any more, and protected snapshots that keep a room's blobs from that
// collection. Each operation opens the store itself and closes it before it returns;
// all but ListSnapshots refuse to run beside a live hub. Progress lines go to out, and
// nowhere when it is null.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/store.h"

namespace zar::hub {

zar::Status Backup(std::string_view data_dir, std::string_view output, std::ostream* out);
zar::Status Restore(std::string_view data_dir, std::string_view archive, std::ostream* out);
zar::Status ExportRoom(std::string_view data_dir, std::string_view room_id, std::string_view output,
                       std::ostream* out);

struct GCRun {
  int64_t DeletedBlobs = 0;
  int64_t DeletedBytes = 0;
  bool DryRun = false;
};
Result<GCRun> RunGC(std::string_view data_dir, bool dry_run, std::ostream* out);

Result<ProtectedSnapshot> CreateSnapshot(std::string_view data_dir, std::string_view room_id, std::string_view name);
// Newest first; every room's when room_id is blank. Runs beside a live hub too.
Result<std::vector<ProtectedSnapshot>> ListSnapshots(std::string_view data_dir, std::string_view room_id);
zar::Status RemoveSnapshot(std::string_view data_dir, std::string_view id);

}  // namespace zar::hub
