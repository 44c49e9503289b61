// Writers of the [[volumes]] rows of config.toml: add, rename, remove and change
// rows. Each checks its input, reads the current rows with Load and rewrites all
// rows at once at the end of the file, leaving every other line in place. Each
// holds the configuration lock (writer.h) from its Load to the rename, so no
// concurrent writer's change is lost. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/volume.h"

namespace zar::config {

// Adds a row (Added defaults to the current UTC second); refuses an existing id.
Status AppendVolume(const std::string& root, const Volume& row);
// Changes a row's id only; its index_key and everything else stay.
Status RenameVolume(const std::string& root, std::string_view old_id, std::string_view new_id);
// Removes a row, keeping the order of the others.
Status RemoveVolume(const std::string& root, std::string_view id);
// Sets the folder and display name of a path volume.
Status SetVolume(const std::string& root, std::string_view id, std::string_view path, std::string_view name);
// Sets provider, source and display name of a virtual volume.
Status SetVirtualVolume(const std::string& root, std::string_view id, std::string_view provider,
                        std::string_view source, std::string_view name);
// Sets the index mode ("shared" when blank) and the read-only flag; switching to
// "sharded" gives a row without an index key the id as its key.
Status SetVolumePolicy(const std::string& root, std::string_view id, std::string_view index_mode, bool read_only);
// Normalises rows and writes them as the file's only [[volumes]] rows.
Status SaveVolumes(const std::string& root, const std::vector<Volume>& rows);

namespace internal {
// text with every [[volumes]] block removed and rows appended at the end.
std::string replaceVolumes(std::string_view text, const std::vector<Volume>& rows);
// Appends one row in the file's layout.
void writeVolume(std::string& out, const Volume& v);
// The quoted RFC 3339 UTC whole-second form of t.
std::string formatVolumeAdded(const base::Time& t);
}  // namespace internal

}  // namespace zar::config
