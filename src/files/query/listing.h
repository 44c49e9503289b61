// Folder views over file records already in memory: directory resolution, child folders
// with subtree statistics, sorted pages of direct files, search-hit pages, folder search
// over known folders and the excluded-volume filters. No database or disk access; all
// functions are pure (sorting reorders the caller's list) and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "files/index/record.h"

namespace zar::files {

// One folder with the statistics of the file records anywhere below it.
struct DirNode {
  std::string Name;  // last path segment
  std::string Path;  // the folder as a volume path
  int64_t Files = 0;
  int64_t Links = 0;  // managed link files among Files
  int64_t Bytes = 0;
  std::string Permissions;  // file-system facts, filled by the engine
  std::optional<base::Time> Modified;
  std::optional<base::Time> Created;
  std::string Symlink;

  bool operator==(const DirNode&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("name", &DirNode::Name), Field("path", &DirNode::Path),
                        Field("files", &DirNode::Files), Field("links", &DirNode::Links, OmitEmpty),
                        Field("bytes", &DirNode::Bytes), Field("permissions", &DirNode::Permissions, OmitEmpty),
                        Field("modified", &DirNode::Modified, OmitEmpty),
                        Field("created", &DirNode::Created, OmitEmpty), Field("symlink", &DirNode::Symlink, OmitEmpty));
  }
};

// A browse request; passed by value.
struct BrowseOpts {
  int Offset = 0;      // first file of the requested page
  int Limit = 0;       // page size; see AssembleListing
  std::string Sort;    // file sort key; "" is "name"
  std::string Order;   // "desc" (any case) for descending
  std::string Reveal;  // a file whose page is shown instead of the page at Offset
  std::string Volume;  // restricts the listing to one volume when non-empty
  bool Count = false;  // carried for the search request; not read here
};

// One folder view, also the shape of a search result.
struct Listing {
  std::string Dir;  // the listed folder as shown
  std::vector<DirNode> Dirs;
  std::vector<Record> Files;  // one page of direct files
  int TotalFiles = 0;
  int Offset = 0;
  bool Truncated = false;  // more than 100 files in all
  std::string Permissions;  // file-system facts of the folder, filled by the engine
  std::optional<base::Time> Modified;
  std::optional<base::Time> Created;
  std::string Symlink;
  // The target text of each symbolic link among Files, by the file's path: the records
  // only flag a link, and the listing shows where it leads. Filled by the engine.
  std::map<std::string, std::string> SymlinkTargets;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("dir", &Listing::Dir), Field("dirs", &Listing::Dirs), Field("files", &Listing::Files),
                        Field("totalFiles", &Listing::TotalFiles, OmitEmpty),
                        Field("offset", &Listing::Offset, OmitEmpty),
                        Field("truncated", &Listing::Truncated, OmitEmpty),
                        Field("permissions", &Listing::Permissions, OmitEmpty),
                        Field("modified", &Listing::Modified, OmitEmpty),
                        Field("created", &Listing::Created, OmitEmpty), Field("symlink", &Listing::Symlink, OmitEmpty),
                        Field("symlinkTargets", &Listing::SymlinkTargets, OmitEmpty));
  }
};

// The folders the engine knows from scanning (bare home paths or volume paths).
using KnownDirs = std::set<std::string, std::less<>>;

// A folder text resolved for listing: the volume-relative folder and the options.
struct ListingDir {
  std::string Dir;
  BrowseOpts Opts;  // Volume replaced when the folder was a volume path
};

// The keys of a directory set that can name a child folder of dir (as a listing gets
// it: volume-relative or a volume path) in volume ("" is home), found through the
// set's order instead of by reading every key: a listing given these keys instead of
// the whole set lists the same folders. Keys are in the form the engine stores them:
// slash-clean bare home paths and "@<id>/<rel>" paths.
KnownDirs KnownChildDirs(const std::set<std::string>& all, std::string_view volume, std::string_view dir);

// The folder and options of a listing; the error of ParseZarPath for a bad volume path.
Result<ListingDir> ResolveListingDir(std::string_view dir, BrowseOpts opts);
// The folder view of dir over records; a folder that does not resolve gives an empty Listing.
Listing ListingBrowse(const std::vector<Record>& records, const KnownDirs& known, std::string_view dir,
                      BrowseOpts opts);
// Sorts folders and files and cuts the page; Dir is the given text unchanged.
Listing AssembleListing(std::vector<DirNode> dirs, std::vector<Record> files, std::string_view dir,
                        const BrowseOpts& opts);
// A sorted page of search hits (at most 100) with the folders unchanged.
Listing PageSearchHits(std::vector<DirNode> dirs, std::vector<Record> records, const BrowseOpts& opts);
// The same page of records already in their order (a ranking), with the same page-size,
// offset and truncation rules and no sort.
Listing PageRankedHits(std::vector<Record> records, const BrowseOpts& opts);
// Known folders matching q (at most limit, sorted by lower-cased path), each with the
// statistics of the records below it in its own volume.
std::vector<DirNode> SearchDirs(const KnownDirs& known, const std::vector<Record>& records, std::string_view q,
                                int limit);

// True when the trimmed query is non-empty and the lower-cased path contains it lower-cased.
bool PathMatches(std::string_view path, std::string_view query);

// The records of one volume ("" is home), each with a volume path, in input order.
std::vector<Record> RecordsVolume(const std::vector<Record>& records, std::string_view volume);
// The records outside the listed volumes; an empty list keeps everything.
std::vector<Record> RecordsExcludeVolumes(std::vector<Record> records, const std::vector<std::string>& ids);
// Whether the path's volume (home for a bare path) is listed; false for a path that does not parse.
bool PathVolumeExcluded(std::string_view path, const std::vector<std::string>& ids);
// The paths PathVolumeExcluded keeps, in order; an empty list keeps everything.
std::vector<std::string> PathsExcludeVolumes(std::vector<std::string> paths, const std::vector<std::string>& ids);

// ---- Package-internal pieces shared with the index-backed listings ----

// The folder with a leading "@volume" (and one '/') removed, slash-cleaned.
std::string normalizeBrowseDir(std::string_view dir, std::string_view volume);
// The child folders (with subtree statistics) and direct files of dir among records.
std::pair<std::vector<DirNode>, std::vector<Record>> listingChildren(const std::vector<Record>& records,
                                                                     const KnownDirs& known, std::string_view dir,
                                                                     const BrowseOpts& opts);
// The position of the file named by path (volume, bare or stored path), or -1.
int fileIndex(const std::vector<Record>& files, std::string_view path);
// Sorts files by a sort key and order; ties by Path, then Volume, ascending.
void sortBrowseFiles(std::vector<Record>& files, std::string_view sort, std::string_view order);
// The relative path of a known folder in volume, if it belongs to that volume.
std::optional<std::string> knownRelForVolume(std::string_view path, std::string_view volume);
// The rest of path below dir ("" holds everything); none for dir itself or outside it.
std::optional<std::string> relativeToDir(std::string_view path, std::string_view dir);
// The text before the first '/', the rest, and whether there was a '/'.
struct FirstSegment {
  std::string First;
  std::string Rest;
  bool Found = false;
};
FirstSegment splitFirst(std::string_view text);
// The last segment of the slash-cleaned path (the whole text without a '/').
std::string baseName(std::string_view path);
// The volume path of a child folder of dir ("" for home).
std::string childDirPath(std::string_view volume, std::string_view dir, std::string_view name);
// The trimmed, non-empty ids.
std::set<std::string, std::less<>> volumeExcludeSet(const std::vector<std::string>& ids);
// Credits a file of the path key to every ancestor folder that has a node keyed by it.
void addAncestorStats(std::map<std::string, DirNode*, std::less<>>& nodes, std::string_view rel, int64_t size,
                      bool link);

}  // namespace zar::files
