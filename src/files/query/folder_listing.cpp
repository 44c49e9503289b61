// Index-backed folder listing: grouped child statistics and the direct files.
#include "files/query/folder_listing.h"

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "files/index/paths.h"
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

Result<std::vector<DirNode>> childDirStats(Conn& conn, std::string_view volume, std::string_view dir) {
  std::string sql =
      "SELECT f.parent, COUNT(*) AS files, COALESCE(SUM(f.size), 0) AS bytes,\n"
      "       COALESCE(SUM(CASE WHEN l.link_rowid IS NOT NULL THEN 1 ELSE 0 END), 0) AS links\n"
      "FROM files f\n"
      "LEFT JOIN link_refs l ON l.link_rowid = f.rowid\n"
      "WHERE ";
  std::vector<std::string> args;
  if (!volume.empty()) {
    sql += "f.volume = ? AND ";
    args.emplace_back(volume);
  }
  if (!dir.empty()) {
    sql += "f.parent LIKE ? ESCAPE '\\'";
    args.push_back(belowPattern(dir));
  } else {
    sql += "f.parent != ''";
  }
  sql += " GROUP BY f.parent";
  auto st = conn.Prepare(sql);
  if (!st) return Fail(Errorf("child dir stats: %w", st.error()));
  for (size_t i = 0; i < args.size(); ++i) {
    auto bound = st->Bind(static_cast<int>(i + 1), args[i]);
    if (!bound) return Fail(Errorf("child dir stats: %w", bound.error()));
  }
  std::map<std::string, DirNode, std::less<>> nodes;
  while (ZAR_TRY(st->Step())) {
    auto rest = relativeToDir(st->TextView(0), dir);
    if (!rest || rest->empty()) continue;
    std::string name = splitFirst(*rest).First;
    auto [it, fresh] = nodes.try_emplace(name);
    if (fresh) it->second.Name = name;
    it->second.Files += st->Int64(1);
    it->second.Bytes += st->Int64(2);
    it->second.Links += st->Int64(3);
  }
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

}  // namespace

Result<Listing> FolderListing(const Store& store, std::string_view dir, const KnownDirs& known,
                              const BrowseOpts& opts) {
  FolderRequest req = ZAR_TRY(resolveFolder(dir, opts));
  std::vector<DirNode> dirs;
  std::vector<Record> files;
  {
    auto lease = store.readConn();
    if (!lease) return Fail(Errorf("child dir stats: %w", lease.error()));
    Conn& conn = **lease;
    dirs = ZAR_TRY(childDirStats(conn, req.QueryVolume, req.Dir));
    files = ZAR_TRY(directFiles(conn, req.QueryVolume, req.Dir));
  }
  for (Record& f : files) {
    if (f.Path.empty() || f.Path[0] != '@') f.Path = FormatZarPath(f.Volume, f.Path);
  }
  hydrateChildDirPaths(dirs, req.Dir, req.QueryVolume);
  mergeKnownChildDirs(dirs, known, req.Dir, req.Opts);
  return AssembleListing(std::move(dirs), std::move(files), req.Shown, req.Opts);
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
    dirs = ZAR_TRY(childDirStats(conn, req.QueryVolume, req.Dir));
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
