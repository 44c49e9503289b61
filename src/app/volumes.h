// Volume records of the engine: one listed volume with its computed state, the check
// of one volume, one entry of the store list that searches walk, and the plain
// helpers that inspect a folder and resolve a volume root. Records are plain values;
// the functions read the disk but keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zar::files {
class Store;
}

namespace zar::app {

// "online", "offline" or "not_scanned"; never stored, always computed again.
using VolumeState = std::string;
inline constexpr std::string_view VolumeOnline = "online";
inline constexpr std::string_view VolumeOffline = "offline";
inline constexpr std::string_view VolumeNotScanned = "not_scanned";

// One listed volume.
struct VolumeInfo {
  std::string ID;
  std::string Name;
  std::string Kind;  // "virtual", or empty for home and folder volumes
  std::string Path;  // the root (links resolved), or the configured folder cleaned when missing
  std::string Provider;
  std::string Source;
  base::Time Added;  // the zero time for home
  int64_t PollSeconds = 0;
  std::string IndexMode;  // "shared" or "sharded"; empty for home
  std::string IndexKey;
  bool ReadOnly = false;
  bool Home = false;
  VolumeState State;
  std::optional<base::Time> ScannedAt;
  std::optional<int64_t> Files;

  bool operator==(const VolumeInfo&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using V = VolumeInfo;
    return json::Fields(Field("id", &V::ID), Field("name", &V::Name, OmitEmpty), Field("kind", &V::Kind, OmitEmpty),
                        Field("path", &V::Path, OmitEmpty), Field("provider", &V::Provider, OmitEmpty),
                        Field("source", &V::Source, OmitEmpty), Field("added", &V::Added),
                        Field("pollSeconds", &V::PollSeconds, OmitEmpty), Field("indexMode", &V::IndexMode, OmitEmpty),
                        Field("indexKey", &V::IndexKey, OmitEmpty), Field("readOnly", &V::ReadOnly, OmitEmpty),
                        Field("home", &V::Home, OmitEmpty), Field("state", &V::State),
                        Field("scannedAt", &V::ScannedAt, OmitEmpty), Field("files", &V::Files, OmitEmpty));
  }
};

// The result of checking one volume.
struct VolumeCheck {
  std::string ID;
  std::string Kind;
  std::string Path;
  std::string Provider;
  std::string Source;
  std::string IndexMode;
  bool ReadOnly = false;
  bool Exists = false;
  bool IsDir = false;
  bool Readable = false;
  bool OK = false;
  VolumeState State;
  std::string Error;

  bool operator==(const VolumeCheck&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using V = VolumeCheck;
    return json::Fields(Field("id", &V::ID), Field("kind", &V::Kind, OmitEmpty), Field("path", &V::Path, OmitEmpty),
                        Field("provider", &V::Provider, OmitEmpty), Field("source", &V::Source, OmitEmpty),
                        Field("indexMode", &V::IndexMode, OmitEmpty), Field("readOnly", &V::ReadOnly, OmitEmpty),
                        Field("exists", &V::Exists), Field("isDir", &V::IsDir), Field("readable", &V::Readable),
                        Field("ok", &V::OK), Field("state", &V::State), Field("error", &V::Error, OmitEmpty));
  }
};

// What removing a volume affects.
struct VolumeImpactCounts {
  std::string ID;
  int64_t Files = 0;
  int64_t FTS = 0;
  int64_t CanvasRefs = 0;
  int64_t ArticleRefs = 0;
  int64_t LinkRefs = 0;
  bool ScanMeta = false;

  bool operator==(const VolumeImpactCounts&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using V = VolumeImpactCounts;
    return json::Fields(Field("id", &V::ID), Field("files", &V::Files), Field("fts", &V::FTS),
                        Field("canvasRefs", &V::CanvasRefs), Field("articleRefs", &V::ArticleRefs),
                        Field("linkRefs", &V::LinkRefs), Field("scanMeta", &V::ScanMeta));
  }
};
// What a rename rewrote (or, from volumeRenameImpactLocked, would rewrite).
struct VolumeRenameCounts {
  std::string ID;
  std::string NewID;
  int64_t Files = 0;
  int64_t FTS = 0;
  bool ScanMeta = false;
  int64_t Tags = 0;
  int64_t Folders = 0;
  int64_t LinkRefs = 0;
  int64_t CanvasRefs = 0;
  int64_t ArticleRefs = 0;
  int64_t Bindings = 0;
  int64_t Objects = 0;
  int64_t Vectors = 0;

  bool operator==(const VolumeRenameCounts&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using V = VolumeRenameCounts;
    return json::Fields(Field("id", &V::ID), Field("newId", &V::NewID), Field("files", &V::Files),
                        Field("fts", &V::FTS), Field("scanMeta", &V::ScanMeta), Field("tags", &V::Tags),
                        Field("folders", &V::Folders), Field("linkRefs", &V::LinkRefs),
                        Field("canvasRefs", &V::CanvasRefs), Field("articleRefs", &V::ArticleRefs),
                        Field("bindings", &V::Bindings), Field("objects", &V::Objects),
                        Field("vectors", &V::Vectors));
  }
};

// One index store that a search walks: ID "shared" for files.sqlite, else the id of the
// sharded volume it serves. Not serialised.
struct volumeIndexStore {
  std::string ID;
  std::shared_ptr<files::Store> St;
};

// What a folder looks like to the engine: ID, Path, Exists, IsDir, Readable, OK and the
// reason in Error. Never fails; reads file information and at most one entry.
VolumeCheck inspectVolumePath(std::string_view id, std::string_view folder);
// The folder with its symbolic links resolved, cleaned; fails for a missing folder.
Result<std::string> resolveVolumeRoot(std::string_view folder);
// "sharded" when the trimmed mode equals it ignoring case, else "shared".
std::string normalizedIndexMode(std::string_view mode);

}  // namespace zar::app
