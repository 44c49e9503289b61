// Index-backed folder listing: grouped child statistics and the direct files.
#include "files/query/folder_listing.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/unicode.h"
#include "files/index/folderstats.h"
#include "files/index/paths.h"
#include "files/index/readmemo.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

// A resolved request: the relative folder, the volume the queries use and the shown folder.
struct FolderRequest {
  std::string Dir;
  std::string QueryVolume;
  std::string Shown;
  BrowseOpts Opts;
};

Result<FolderRequest> resolveFolder(std::string_view dir, const BrowseOpts& opts) {
  auto resolved = ZAR_TRY(ResolveListingDir(dir, opts));
  FolderRequest req;
  req.Opts = std::move(resolved.Opts);
  if (!req.Opts.Volume.empty()) {
    req.Dir = normalizeBrowseDir(resolved.Dir, req.Opts.Volume);
    req.QueryVolume = req.Opts.Volume;
    req.Shown = FormatZarPath(req.Opts.Volume, req.Dir);
  } else {
    req.Dir = std::move(resolved.Dir);
    req.QueryVolume = "home";
    req.Shown = req.Dir;
  }
  return req;
}

std::string volumeFilter(std::string_view sql, std::string_view volume) {
  std::string out(sql);
  if (!volume.empty()) out += " AND volume = ?";
  return out;
}

// Whether MustSlash leaves the text as it is: segments neither empty nor "." nor "..",
// no backslash.
bool slashClean(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Each child folder of dir with the files, bytes and links of its whole subtree: the
// direct totals of every folder below dir, summed by their first name below it.
Result<std::vector<DirNode>> childDirStats(const Store& store, Conn& conn, std::string_view volume,
                                           std::string_view dir) {
  // A map, not runs of the folder order: a sibling such as "a b" or "a-b" sorts
  // between "a" and "a/x".
  std::map<std::string, DirNode, std::less<>> nodes;
  const size_t skip = dir.empty() ? 0 : dir.size() + 1;
  auto add = [&](std::string_view parent, int64_t files, int64_t bytes, int64_t links) {
    // Stored folders are slash-clean, so the rest is a plain cut; any other goes the
    // long way.
    std::optional<std::string> rest;
    std::string_view r;
    if (slashClean(parent) && parent.size() > skip) {
      r = parent.substr(skip);
    } else {
      rest = relativeToDir(parent, dir);
      if (!rest || rest->empty()) return;
      r = *rest;
    }
    std::string_view name = r.substr(0, r.find('/'));
    auto it = nodes.find(name);
    if (it == nodes.end()) {
      it = nodes.emplace(std::string(name), DirNode{}).first;
      it->second.Name = std::string(name);
    }
    it->second.Files += files;
    it->second.Bytes += bytes;
    it->second.Links += links;
  };
  auto st = forEachFolderStatBelow(conn, volume, dir, store.HasFolderStats(), add);
  if (!st) return Fail(Errorf("child dir stats: %w", st.error()));
  std::vector<DirNode> out;
  out.reserve(nodes.size());
  for (auto& [_, n] : nodes) out.push_back(std::move(n));
  return out;
}

void hydrateChildDirPaths(std::vector<DirNode>& dirs, std::string_view dir, std::string_view volume) {
  for (DirNode& d : dirs) d.Path = childDirPath(volume, dir, d.Name);
}

Result<std::vector<Record>> directFiles(Conn& conn, std::string_view volume, std::string_view dir) {
  std::vector<Record> out;
  {
    auto st = ZAR_TRY(conn.Prepare(volumeFilter(recordSelect() + "FROM files WHERE parent = ?", volume)));
    ZAR_CHECK(st.Bind(1, dir));
    if (!volume.empty()) ZAR_CHECK(st.Bind(2, volume));
    while (ZAR_TRY(st.Step())) out.push_back(ZAR_TRY(scanRecord(st)));
  }
  ZAR_CHECK(enrichLinks(conn, out));
  return out;
}

Result<std::vector<std::string>> directFileNames(Conn& conn, std::string_view volume, std::string_view dir) {
  std::vector<std::string> out;
  auto st = ZAR_TRY(conn.Prepare(volumeFilter("SELECT name FROM files WHERE parent = ?", volume)));
  ZAR_CHECK(st.Bind(1, dir));
  if (!volume.empty()) ZAR_CHECK(st.Bind(2, volume));
  while (ZAR_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

void mergeKnownChildDirs(std::vector<DirNode>& dirs, const KnownDirs& known, std::string_view dir,
                         const BrowseOpts& opts) {
  if (known.empty()) return;
  for (const std::string& k : known) {
    auto rel = knownRelForVolume(k, opts.Volume);
    if (!rel) continue;
    auto rest = relativeToDir(*rel, dir);
    if (!rest || rest->empty() || rest->find('/') != std::string::npos) continue;
    bool have = std::any_of(dirs.begin(), dirs.end(), [&](const DirNode& d) { return d.Name == *rest; });
    if (have) continue;
    DirNode n;
    n.Name = *rest;
    n.Path = childDirPath(opts.Volume, dir, *rest);
    dirs.push_back(std::move(n));
  }
}

// Appends one part of a key, preceded by its length.
void keyPart(std::string& key, std::string_view p) {
  key += std::to_string(p.size());
  key += ':';
  key += p;
}

// The request as given, each part preceded by its length, after prefix.
std::string requestKey(std::string_view prefix, std::string_view dir, const BrowseOpts& opts) {
  std::string key(prefix);
  auto part = [&key](std::string_view p) { keyPart(key, p); };
  part(dir);
  part(std::to_string(opts.Offset));
  part(std::to_string(opts.Limit));
  part(opts.Sort);
  part(opts.Order);
  part(opts.Reveal);
  part(opts.Volume);
  return key;
}

// Everything a folder listing is made from besides the index: the request as given
// and the known folders, each part preceded by its length.
std::string memoKey(std::string_view dir, const KnownDirs& known, const BrowseOpts& opts) {
  std::string key = requestKey("folder listing:", dir, opts);
  for (const std::string& k : known) keyPart(key, k);
  return key;
}

// A listing kept with the set of known folders it was made with: the same set object
// holds the same folders, and keeping it keeps its address from naming another set.
struct listingWithKnown {
  std::shared_ptr<const KnownDirs> known;
  std::shared_ptr<const Listing> listing;
};

}  // namespace

Result<Listing> FolderListing(const Store& store, std::string_view dir, const KnownDirs& known,
                              const BrowseOpts& opts) {
  auto kept = ZAR_TRY(KeptFolderListing(store, dir, known, opts));
  return *kept;
}

namespace {

// The listing of req assembled on a reader.
Result<std::shared_ptr<const Listing>> listingAt(const Store& store, Conn& conn, const FolderRequest& req,
                                                const KnownDirs& known) {
  std::vector<DirNode> dirs;
  std::vector<Record> files;
  dirs = ZAR_TRY(childDirStats(store, conn, req.QueryVolume, req.Dir));
  files = ZAR_TRY(directFiles(conn, req.QueryVolume, req.Dir));
  for (Record& f : files) {
    if (f.Path.empty() || f.Path[0] != '@') f.Path = FormatZarPath(f.Volume, f.Path);
  }
  hydrateChildDirPaths(dirs, req.Dir, req.QueryVolume);
  mergeKnownChildDirs(dirs, known, req.Dir, req.Opts);
  return std::make_shared<const Listing>(AssembleListing(std::move(dirs), std::move(files), req.Shown, req.Opts));
}

}  // namespace

Result<std::shared_ptr<const Listing>> KeptFolderListing(const Store& store, std::string_view dir,
                                                         const KnownDirs& known, const BrowseOpts& opts) {
  FolderRequest req = ZAR_TRY(resolveFolder(dir, opts));
  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("child dir stats: %w", lease.error()));
  Conn& conn = **lease;
  const int64_t version = ZAR_TRY(store.readMemo().Version(conn));
  // A folder's statistics read every folder row below it, so the assembled answer is
  // kept until the index changes.
  std::string key = memoKey(dir, known, opts);
  if (auto kept = store.readMemo().Find(conn, version, key)) return std::static_pointer_cast<const Listing>(kept);
  auto out = ZAR_TRY(listingAt(store, conn, req, known));
  store.readMemo().Keep(conn, version, std::move(key), out);
  return out;
}

Result<std::shared_ptr<const Listing>> KeptScannedFolderListing(const Store& store, std::string_view dir,
                                                                const std::shared_ptr<const KnownDirs>& known,
                                                                const BrowseOpts& opts, bool scanning) {
  auto lease = store.readConn();
  if (!lease) return Fail(lease.error());
  Conn& conn = **lease;
  const int64_t version = ZAR_TRY(store.readMemo().Version(conn));
  const bool scanned = ZAR_TRY(store.HasScanMetaAt(conn, version));
  // An index never scanned answers before the folder is looked at: its empty listing
  // does not depend on it.
  if (!scanned && !scanning) return std::shared_ptr<const Listing>();
  FolderRequest req = ZAR_TRY(resolveFolder(dir, opts));
  // Keyed by the request alone: spelling out every known folder for each request
  // cost more than the rest of a kept answer.
  static const KnownDirs none;
  std::string key = requestKey("folder listing with a known set:", dir, opts);
  if (auto kept = store.readMemo().Find(conn, version, key)) {
    // Another set object with the same folders (made again after its keeping
    // started afresh) answers the same.
    auto k = std::static_pointer_cast<const listingWithKnown>(kept);
    if (k->known == known || (k->known ? *k->known : none) == (known ? *known : none)) return k->listing;
  }
  auto out = ZAR_TRY(listingAt(store, conn, req, known ? *known : none));
  store.readMemo().Keep(conn, version, std::move(key), std::make_shared<const listingWithKnown>(listingWithKnown{known, out}));
  return out;
}

Result<std::vector<std::string>> FolderChildNames(const Store& store, std::string_view dir, const KnownDirs& known,
                                                  const BrowseOpts& opts) {
  FolderRequest req = ZAR_TRY(resolveFolder(dir, opts));
  std::vector<DirNode> dirs;
  std::vector<std::string> names;
  {
    auto lease = store.readConn();
    if (!lease) return Fail(Errorf("child dir stats: %w", lease.error()));
    Conn& conn = **lease;
    dirs = ZAR_TRY(childDirStats(store, conn, req.QueryVolume, req.Dir));
    names = ZAR_TRY(directFileNames(conn, req.QueryVolume, req.Dir));
  }
  hydrateChildDirPaths(dirs, req.Dir, req.QueryVolume);
  mergeKnownChildDirs(dirs, known, req.Dir, req.Opts);
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(dirs.size() + names.size());
  for (DirNode& d : dirs) keyed.emplace_back(base::ToLowerString(d.Name), std::move(d.Name));
  for (std::string& n : names) keyed.emplace_back(base::ToLowerString(n), std::move(n));
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

}  // namespace zar::files
