// The marker files beside the index files that let the engine find unfinished vector
// work after a restart: "building" names the index whose build runs, "touch-pending"
// says that incremental updates were queued and not yet applied, "built-in-model" names
// the built-in model the stored vectors were made with. No locks are taken;
// the exclusive creation of touch-pending makes it safe to set from many threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::vectors {

// Writes id and a line feed to the building marker, replacing what it named.
Status SetBuilding(const std::string& root, std::string_view id);
// Removes the building marker when it names id, or whatever it names for an empty id.
Status ClearBuilding(const std::string& root, std::string_view id);
// The index the building marker names; empty without a marker or a valid id in it.
std::string BuildingID(const std::string& root);

// The digest of the built-in model the indexes' vectors were last settled with, from the
// "built-in-model" marker; empty without one.
std::string BuiltInModel(const std::string& root);
// Records digest in the built-in-model marker, replacing it whole.
Status SetBuiltInModel(const std::string& root, std::string_view digest);

// Creates the touch-pending marker, synced with its folder; an existing one is kept.
Status SetTouchPending(const std::string& root);
// Whether the touch-pending marker exists.
Result<bool> TouchPending(const std::string& root);
// Removes the touch-pending marker; a missing one is no error.
Status ClearTouchPending(const std::string& root);

}  // namespace zar::vectors
