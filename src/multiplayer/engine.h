// The multiplayer engine of one project: which folder a bind value names, the bindings
// stored in config.toml resolved to host folders, the identity folder kept out of every
// bound folder, and the one set of rules every room path passes before it touches the
// disk. An Engine lives for one call or one command, holds no lock and is never shared
// between threads; the free functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "hub/operation.h"
#include "multiplayer/identity.h"

namespace zar::multiplayer {

inline const Sentinel ErrHomeRoom{
    "multiplayer: the home volume (@home) cannot be a room; bind a member volume root instead"};
inline const Sentinel ErrIdentityFolderNotSet{
    "multiplayer: identity folder is not set; run: zar multiplayer identity DIR"};
inline const Sentinel ErrIdentityInRoom{
    "multiplayer: identity folder cannot be inside a bound room tree; choose a path outside member volumes"};
inline const Sentinel ErrReaderRole{"multiplayer: insufficient role: readers cannot change the shared folder"};

// One file operation of a changeset, as the hub receives it.
using Operation = hub::Operation;

// A stored binding resolved against the current volume declarations.
struct Binding {
  std::string VolumeID;  // "home" for a home subfolder
  std::string Subpath;   // the home subfolder in slash form; empty for a volume root
  std::string HostPath;  // the absolute folder that mirrors the room
  std::string Hub;       // hub base URL without trailing "/"
  std::string RoomID;
  int64_t Cursor = 0;  // the room revision the folder was brought to; 0 = none

  bool operator==(const Binding&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("VolumeID", &Binding::VolumeID), json::Field("Subpath", &Binding::Subpath),
                        json::Field("HostPath", &Binding::HostPath), json::Field("Hub", &Binding::Hub),
                        json::Field("RoomID", &Binding::RoomID), json::Field("Cursor", &Binding::Cursor));
  }
};

// The folder a bind value names.
struct BindTarget {
  std::string VolumeID;
  std::string HostPath;
  std::string Subpath;  // set for a home subfolder only
};

// The project's writer of what a pull brings into a bound folder: it guards each path
// as every other writer of the project is guarded, and brings the index in line with
// what was written, a rename moving its rows and user data. Safe from any thread.
class InboundWriter {
 public:
  virtual ~InboundWriter() = default;
  // Claims the paths op writes (its path, and a rename's source) before anything of it
  // is written; a refusal passes op over with its text. Every claim made is given back
  // by Written.
  virtual zar::Status Claim(const Binding& binding, const Operation& op) = 0;
  // After ops (all claimed) were written, or failed on the way: moves what a rename
  // carried, brings every path into the index and gives the claims back.
  virtual void Written(const base::Context& ctx, const Binding& binding, const std::vector<Operation>& ops) = 0;
};

class Engine {
 public:
  std::string Root;  // as given to NewEngine
  // The project engine's published configuration, when this engine works for one (it
  // follows config.toml by the file's stamp); unset, config.toml is read at each need.
  std::function<std::shared_ptr<const config::Config>()> Published;
  // The project's inbound writer; unset, a pull writes the folder alone and nothing
  // guards or indexes its files.
  std::shared_ptr<InboundWriter> Inbound;

  // Stores folder as the identity folder unless it lies inside a bound folder.
  Status SetIdentityFolder(std::string_view folder);
  // Stores <user configuration folder>/zar/identity when no identity folder is set.
  Status EnsureIdentityFolder();
  Status SetDisplayName(std::string_view name);
  // The identity of the identity folder and this project's device key, made on first use.
  Result<Identity> LoadIdentity();
  // The first stored binding of volume, resolved; nullopt when there is none.
  Result<std::optional<Binding>> ActiveBinding(std::string_view volume);
  // The configuration as config.toml holds it now.
  Result<std::shared_ptr<const config::Config>> Config() const;
};

// An engine of the project at root whose configuration can be read; with published,
// it reads the project engine's copy.
Result<Engine> NewEngine(std::string_view root,
                         std::function<std::shared_ptr<const config::Config>()> published = nullptr);

// The configured identity folder, cleaned; it must be set and absolute.
Result<std::string> RequireIdentityFolder(const config::Config& cfg);
// ErrIdentityInRoom when identity_folder is room_folder or lies below it (lexically).
Status ValidateIdentityNotInRoom(std::string_view identity_folder, std::string_view room_folder);
// ValidateIdentityNotInRoom against every stored binding's folder; a binding that no
// longer resolves is an error too.
Status ValidateIdentityAgainstBindings(std::string_view identity_folder, std::string_view root,
                                       const config::Config& cfg);

// The bind value that names a stored row's folder.
std::string StoredBindSpec(const config::MultiplayerBinding& row);
// The volume id and host folder of a stored row under the current declarations.
Result<BindTarget> ResolveStoredBinding(std::string_view root, const config::Config& cfg,
                                        const config::MultiplayerBinding& row);
// The folder of a bind value: "@home/<sub>" for a home subfolder, "@<name or id>" or a
// bare volume id for a member volume root.
Result<BindTarget> resolveBindVolume(std::string_view root, std::string_view spec, const config::Config& cfg);
Result<std::string> ResolveBindVolume(std::string_view root, std::string_view spec, const config::Config& cfg);
// The host folder of a home subfolder; it need not exist.
Result<std::string> homeSubpathHost(std::string_view root, std::string_view subpath);
// True for the project's own .zevarizov folder and everything in it.
bool reservedHomeSubpath(std::string_view subpath);
// The id of the first volume whose id is name, or whose display name is name in any case.
Result<std::string> lookupVolumeByName(const std::vector<config::Volume>& volumes, std::string_view name);

// Refuses any operation whose path or rename source is unsafe or names .zevarizov.
Status ValidateChangesetPaths(const std::vector<Operation>& operations);
// The clean relative slash form of a room path; refuses blank, absolute and climbing paths.
Result<std::string> normalizeRoomPath(std::string_view p);
// The host path of room path p inside room_folder, refused when an existing link on
// the way leads out of the room or a file stands where a folder must be. The path is
// returned unresolved; missing folders on the way are for the caller to create.
Result<std::string> confinedRoomPath(std::string_view room_folder, std::string_view p);
// True when path is folder or lies below it, lexically.
bool pathWithinDir(std::string_view folder, std::string_view path);
// 32 lowercase hex digits from the system's random source.
Result<std::string> randomChangesetID();

}  // namespace zar::multiplayer
