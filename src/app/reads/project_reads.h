// The reads room: the project information and health records, single-file reads
// (record, content, serving, status, EXIF, text analysis), folder listings, duplicates
// and the media view. A class over the engine core, the index room (implicit scans)
// and the virtual room (members of virtual volumes). Thread-safe; each read takes the
// main lock itself and does its file input with it released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/openstamp/open_stamp.h"
#include "app/reads.h"
#include "app/resolved.h"
#include "base/context.h"
#include "base/error.h"
#include "base/published.h"
#include "base/timefmt.h"
#include "files/query/dirfacts.h"

namespace zar::files {
struct DirNode;
struct ListingDir;
struct MediaOpts;
class Store;
}  // namespace zar::files

namespace zar::app {

class Core;
class FileIndex;
class ProjectStats;
class ProjectSync;
class VirtualVolumes;

// The part of a media listing read from one index: the folders holding matching media
// and one page of matching files with the number that match before paging.
struct MediaBody {
  std::vector<files::DirNode> Folders;
  int64_t Total = 0;
  std::vector<files::Record> Files;
};

class ProjectReads {
 public:
  ProjectReads(Core& core, FileIndex& index, VirtualVolumes& virt, ProjectStats& stats, ProjectSync& sync)
      : core_(core), index_(index), virtual_(virt), stats_(stats), sync_(sync) {}

  // The project information record (configuration copy, scan state, home scan time).
  Result<app::Info> Info();
  // For the info command's engine, set once before Info: the index facts Info shows are
  // kept on disk (IndexFactsStamp) and read from there while the index is unchanged.
  void KeepIndexFacts(const OpenStamp::Program& program);
  // The health record of this engine.
  app::Health Health();
  // Health with sign-in's state as the caller knows it.
  app::Health Health(bool auth);
  // The compact JSON of Health(auth), read-only as well when read_only; kept while the
  // configuration copy, the scan state and the workers are as they were. Null when it
  // cannot be encoded.
  std::shared_ptr<const std::string> HealthText(bool auth, bool read_only);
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
  // Listing's answer as the browse route sends it: its JSON text and a newline, or null
  // when it cannot be encoded. An unchanged folder whose index answer is kept gives the
  // same bytes again without reading the facts of its child folders.
  Result<std::shared_ptr<const std::string>> ListingBody(const base::Context& ctx, std::string_view path,
                                                         const files::BrowseOpts* opts = nullptr);
  // The names of a folder's child folders and files.
  Result<std::vector<std::string>> ChildNames(const base::Context& ctx, std::string_view path);
  // The media library view.
  Result<files::MediaListing> Media(const base::Context& ctx, const files::MediaOpts& opts);
  // The folders and one page of the media files of the options' kind, narrowed to the
  // format Ext names (of whatever kind); a text naming no kind or no format gives an
  // empty body. The two index reads run side by side.
  Result<MediaBody> mediaListingBody(const std::shared_ptr<files::Store>& st, const files::MediaOpts& opts);

 private:
  // What statListingDirs read: whether every fact of the child folders is one whose
  // next change is reported, and the listed folder's path on disk and facts.
  struct ListingFacts {
    bool all_kept = false;
    std::string self_abs;
    std::optional<files::EntryFacts> self;
  };
  // Fills the file-system status of a listing's folders and of the listed folder itself,
  // and the targets of the symbolic links among its files; facts, when given, gets
  // what was read.
  void statListingDirs(files::Listing* listing, ListingFacts* facts);
  // The listed folder of listing on disk, or "" when it is not a folder on disk.
  std::string selfAbs(const files::Listing& listing);
  // A listing's index part: the index's kept answer, or one of its own (a virtual
  // volume's view, which has no file-system facts, or a folder never scanned).
  struct ListingParts;
  Result<ListingParts> listingParts(const base::Context& ctx, std::string_view path, const files::BrowseOpts* opts);
  // Live workers of the job pool and whether jobs run in this process (no pool: 0, true).
  std::pair<int, bool> workerInfo() const;
  // What a folder read of Listing or ChildNames reads.
  struct FolderSource;
  Result<FolderSource> folderSource(const base::Context& ctx, const files::ListingDir& ld);
  // The media view's per-kind and per-format counts, from the project statistics.
  Status fillMediaStats(const base::Context& ctx, const files::MediaOpts& opts, files::MediaListing& out);
  // A path resolved for a read (the entry itself when entry is set); a member of a
  // virtual volume that a live listing shows but the virtual index does not hold is
  // found by listing its folder through the provider, as a browse does.
  Result<resolvedPath> resolveForRead(const base::Context& ctx, std::string_view path, bool entry);
  // Public object URLs are not part of this engine: no file has one (answers nothing).
  std::string publicObjectURL(std::string_view path);

  // Whether sign-in is on, from users.json or its cached reading.
  bool authEnabled();
  // The home volume's scan time from st, or its cached reading.
  Result<std::optional<base::Time>> homeScannedAt(const std::shared_ptr<files::Store>& st);

  Core& core_;
  FileIndex& index_;
  VirtualVolumes& virtual_;
  ProjectStats& stats_;
  ProjectSync& sync_;

  // Set by KeepIndexFacts.
  std::optional<IndexFactsStamp> index_facts_;

  // A file's identity, size and modification time as stat(2) gave them; a missing file
  // is a state of its own. A file replaced or written since shows a different mark.
  struct FileMark {
    bool present = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileMark&) const = default;
  };
  // Health and Info answer every probe and page load: the sign-in state and the home
  // scan time are kept with the marks of the files they were read from and read again
  // only when a mark differs. Guarded by cache_mu_, taken alone (never with the main lock).
  std::mutex cache_mu_;
  std::optional<FileMark> auth_mark_;  // absent: nothing kept
  bool auth_on_ = false;
  bool scan_kept_ = false;
  FileMark scan_marks_[2];  // the index file and its write-ahead log, when scan_kept_
  std::optional<base::Time> scanned_at_;

  // The last health text and what it was made from.
  struct KeptHealth {
    std::shared_ptr<const config::Config> cfg;
    bool auth = false;
    bool read_only = false;
    uint64_t scan = 0;
    std::pair<int, bool> workers;
    std::shared_ptr<const std::string> text;
  };
  base::Published<KeptHealth> kept_health_;
  app::Health healthOf(const config::Config* cfg, bool auth, std::pair<int, bool> workers);

  // Facts of listed child folders, kept under change notification.
  files::DirFacts dir_facts_;
  // Browse bodies by the kept index answer they were made from, each valid while the
  // facts' epoch and the listed folder's own facts are as they were. Guarded by
  // bodies_mu_, taken alone.
  struct KeptBody {
    std::shared_ptr<const files::Listing> listing;  // holds the key's object alive
    std::string self_abs;
    // The volume roots self_abs was resolved from (keptRootsMark, taken before): the
    // same mark again resolves the folder to self_abs.
    std::shared_ptr<const void> roots;
    files::EntryFacts self;
    uint64_t epoch = 0;
    std::shared_ptr<const std::string> body;
  };
  // Shared by the looks of every listing, exclusive for a keeping.
  std::shared_mutex bodies_mu_;
  std::unordered_map<const files::Listing*, KeptBody> kept_bodies_;
};

}  // namespace zar::app
