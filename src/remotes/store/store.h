// The sync store: the project's remotes, the bindings of project files and folders to
// them, one row per object a push or pull transferred, and the sync listeners, in
// .zevarizov/db/sync.sqlite. Nothing is cached: every operation is one statement or
// one transaction.
//
// Thread-safe: one connection, whose statements run one at a time. Held by shared_ptr,
// so a closed store is freed only after its last user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/sqlite_store.h"
#include "remotes/records.h"

namespace zar::remotes {

inline const Sentinel ErrRemoteNotFound{"remote not found"};
inline const Sentinel ErrBindingNotFound{"sync binding not found"};
inline const Sentinel ErrObjectNotFound{"sync object not found"};
inline const Sentinel ErrListenerNotFound{"sync listener not found"};
inline const Sentinel ErrHomeVolumeRename{"home volume cannot be renamed"};
inline const Sentinel ErrVolumeIDUnchanged{"volume id unchanged"};

// The schema version (PRAGMA user_version) this build writes and reads.
inline constexpr int kStoreVersion = 4;

// The rows of each table a volume rename touches.
struct VolumeRenameCounts {
  int64_t Bindings = 0;
  int64_t Objects = 0;
  bool operator==(const VolumeRenameCounts&) const = default;
};

// What MigrateBarePaths rewrote, bindings first.
struct BarePathCounts {
  int64_t Bindings = 0;
  int64_t Objects = 0;
  bool operator==(const BarePathCounts&) const = default;
};

// <root>/.zevarizov/db/sync.sqlite.
std::string StorePath(const std::string& root);
// 16 lowercase hex digits from 8 bytes of the system's secure random source.
Result<std::string> NewID();

class Store : public base::sqlite::SingleConnStore {
 public:
  // Creates the folder (0755), opens or creates the database and brings its schema
  // to kStoreVersion; nothing is returned half-open.
  static Result<std::shared_ptr<Store>> Open(const std::string& path);

  // Remotes, ordered by name case-insensitively, then id.
  Result<std::vector<Remote>> ListRemotes();
  Result<Remote> GetRemote(std::string_view id);
  Status InsertRemote(const Remote& r);
  // Changes every stored field except the creation time.
  Status UpdateRemote(const Remote& r);
  // The remote with its bindings and their objects.
  Status DeleteRemote(std::string_view id);

  // The bindings of one remote, or all for "", ordered by path, then id.
  Result<std::vector<Binding>> ListBindings(std::string_view remote_id);
  Result<Binding> GetBinding(std::string_view id);
  Status InsertBinding(const Binding& b);
  // The binding with its objects.
  Status DeleteBinding(std::string_view id);

  // The objects of one binding, or all for "", ordered by path, then id.
  Result<std::vector<Object>> ListObjects(std::string_view binding_id);
  Result<Object> GetObject(std::string_view binding_id, std::string_view path);
  // Updates the row of the object's binding and path, keeping its id, or inserts one.
  Status UpsertObject(const Object& o);
  // The public URL of the newest transfer of a path relative to the volume's root,
  // among the bindings of that volume (bare binding paths are the home volume's).
  Result<std::string> PublicURL(std::string_view volume, std::string_view path);

  // Listeners, ordered by name case-insensitively, then id.
  Result<std::vector<Listener>> ListListeners();
  Result<Listener> GetListener(std::string_view id);
  Status InsertListener(const Listener& l);
  // Changes name, path, prefix and enabled.
  Status UpdateListener(const Listener& l);
  Status DeleteListener(std::string_view id);

  // Writes bare binding paths in their stored volume form. Object paths stay relative
  // to their binding's volume root, which is what push and pull look them up by.
  Result<BarePathCounts> MigrateBarePaths();
  // The rows a rename of volume old_id to new_id would touch.
  Result<VolumeRenameCounts> VolumeRenameImpact(std::string_view old_id, std::string_view new_id);
  // Renames the volume in the path columns; answers the rows that matched before.
  Result<VolumeRenameCounts> RenameVolumeID(std::string_view old_id, std::string_view new_id);

 private:
  explicit Store(base::sqlite::Conn conn) : SingleConnStore(std::move(conn)) {}
  Result<Object> getObjectLocked(std::string_view binding_id, std::string_view path);
  Result<VolumeRenameCounts> volumeRenameImpactLocked(std::string_view old_id, std::string_view new_id);
};

}  // namespace zar::remotes
