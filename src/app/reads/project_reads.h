// The reads room: the project information and health records, single-file reads
// (record, content, serving, status, EXIF, text analysis), folder listings, duplicates
// and the media view. A class over the engine core, the index room (implicit scans)
// and the virtual room (members of virtual volumes). Thread-safe; each read takes the
// main lock itself and does its file input with it released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/reads.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::files {
struct DirNode;
struct ListingDir;
}  // namespace zar::files

namespace zar::app {

class Core;
class FileIndex;
class ProjectStats;
class VirtualVolumes;

class ProjectReads {
 public:
  ProjectReads(Core& core, FileIndex& index, VirtualVolumes& virt, ProjectStats& stats)
      : core_(core), index_(index), virtual_(virt), stats_(stats) {}

  // The project information record (configuration copy, scan state, home scan time).
  Result<app::Info> Info();
  // The health record of this engine.
  app::Health Health();
  // Sets one keyboard shortcut in config.toml and the engine's copy; returns Info.
  Result<app::Info> SetKey(std::string_view name, std::string_view chord);

  // The index record of one file; "file not found: <volume path>" when not indexed.
  Result<files::Record> File(const base::Context& ctx, std::string_view path);
  // A window of a file's bytes with its type and size.
  Result<files::Content> Content(const base::Context& ctx, std::string_view path, int64_t offset, int64_t length);
  // The file opened for ranged serving, with its status.
  Result<files::ServeFile> OpenForServe(const base::Context& ctx, std::string_view path);
  // The status of a path without following a final symbolic link.
  Result<FileStat> Stat(std::string_view path);
  // Camera, time and position of a still image.
  Result<files::EXIF> EXIF(const base::Context& ctx, std::string_view path);
  // Lines, words, bytes and encoding of a text file.
  Result<files::TextAnalysis> Analysis(const base::Context& ctx, std::string_view path);
  // Groups of indexed files with equal content hash outside the excluded volumes.
  Result<std::vector<files::DupGroup>> Duplicates(const base::Context& ctx, const std::vector<std::string>& excluded);
  // One folder's child folders and files; opts null means the empty option record.
  Result<files::Listing> Listing(const base::Context& ctx, std::string_view path,
                                 const files::BrowseOpts* opts = nullptr);
  // The names of a folder's child folders and files.
  Result<std::vector<std::string>> ChildNames(const base::Context& ctx, std::string_view path);
  // The media library view.
  Result<files::MediaListing> Media(const base::Context& ctx, const files::MediaOpts& opts);
  // Per-volume figures for the statistics, in volume list order (mu_ held).
  Result<std::vector<VolumeMeta>> statsVolumeMetaLocked();

 private:
  // Fills the file-system status of a listing's folders and of the listed folder itself.
  void statListingDirs(files::Listing* listing);
  // Fills the file-system status of one folder node.
  void fillDirStat(files::DirNode* node);
  // Live workers of the job pool and whether jobs run in this process (no pool: 0, true).
  std::pair<int, bool> workerInfo() const;
  // What a folder read of Listing or ChildNames reads.
  struct FolderSource;
  Result<FolderSource> folderSource(const base::Context& ctx, const files::ListingDir& ld);
  // The media view's per-kind and per-format counts, from the project statistics.
  Status fillMediaStats(const base::Context& ctx, const files::MediaOpts& opts, files::MediaListing& out);
  // Public object URLs are not part of this engine: no file has one (answers nothing).
  std::string publicObjectURL(std::string_view path);

  Core& core_;
  FileIndex& index_;
  VirtualVolumes& virtual_;
  ProjectStats& stats_;
};

}  // namespace zar::app
