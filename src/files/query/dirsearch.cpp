// Folder search: candidates from the parent folders of the rows whose path holds the
// query (through the path trigram table, so the cost follows the matches rather than the
// volume; texts shorter than a trigram read the distinct parents of the volume), and
// statistics from the rows below the topmost matching folders, found by parent range
// through the (volume, parent) index.
#include "files/query/dirsearch.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "files/index/paths.h"
#include "files/index/readmemo.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr int kMaxDirs = 100;

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

bool underOrEqual(std::string_view dir, std::string_view root) {
  return dir == root || (dir.size() > root.size() && base::HasPrefix(dir, root) && dir[root.size()] == '/');
}

// The volume-relative part of a stored path; old rows hold the bare relative path.
std::string storedRel(std::string_view stored) {
  if (!stored.empty() && stored.front() == '@') {
    auto zp = ParseZarPath(stored);
    if (zp) return MustSlash(zp->Rel);
  }
  return MustSlash(stored);
}

// The ASCII-only case folding of SQLite's LIKE, which these matches reproduce.
bool containsFoldAscii(std::string_view text, std::string_view part) {
  return base::ToLowerAscii(text).find(base::ToLowerAscii(part)) != std::string::npos;
}

// Every distinct non-empty parent folder of the volume, as stored.
Result<std::vector<std::string>> volumeParents(Conn& conn, std::string_view volume) {
  std::vector<std::string> out;
  auto st = conn.Prepare("SELECT DISTINCT parent FROM files WHERE volume = ? AND parent != ''");
  if (!st) return Fail(Errorf("search dirs parents: %w", st.error()));
  ZAR_CHECK(st->BindAll(volume));
  while (ZAR_TRY(st->Step())) out.push_back(st->Text(0));
  return out;
}

// The distinct parent folders of the volume's rows whose path text holds query. A
// folder that matches has a file below it whose path holds the folder, so these parents
// and their ancestors include every matching folder; the trigram table folds case at
// least as widely as the ASCII test the candidates pass afterwards.
Result<std::vector<std::string>> matchingParents(const Store& store, Conn& conn, std::string_view volume,
                                                std::string_view query) {
  std::vector<std::string> out;
  const std::string phrase = trigramMatchQuery(query);
  // The rows the word search just found on this reader for the same phrase, while the
  // index is as it was then.
  const int64_t version = ZAR_TRY(store.readMemo().Version(conn));
  if (auto kept = std::static_pointer_cast<const KeptPathHits>(
          store.readMemo().Find(conn, version, std::string(kPathHitsKey)));
      kept && kept->phrase == phrase) {
    if (kept->ids.empty()) return out;
    // The kept rows drive the join (CROSS JOIN fixes the order), as the MATCH does below.
    auto st = conn.Prepare(
        "SELECT DISTINCT f.parent FROM json_each(?) AS kept\n"
        "CROSS JOIN files f ON f.rowid = kept.value\n"
        "WHERE f.volume = ? AND f.parent != ''");
    if (!st) return Fail(Errorf("search dirs parents: %w", st.error()));
    ZAR_CHECK(st->BindAll(rowidsJSON(kept->ids), volume));
    while (ZAR_TRY(st->Step())) out.push_back(st->Text(0));
    return out;
  }
  auto st = conn.Prepare(
      "SELECT DISTINCT f.parent FROM files_path_fts\n"
      "CROSS JOIN files f ON f.rowid = files_path_fts.rowid\n"
      "WHERE files_path_fts MATCH ? AND f.volume = ? AND f.parent != ''");
  if (!st) return Fail(Errorf("search dirs parents: %w", st.error()));
  ZAR_CHECK(st->BindAll(phrase, volume));
  while (ZAR_TRY(st->Step())) out.push_back(st->Text(0));
  return out;
}

// The selected folders that lie below no other selected folder: every row below a
// selected folder lies below exactly one of them.
std::vector<std::string> topmostDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> sorted = dirs;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> tops;
  for (const auto& d : sorted) {
    // In byte order a folder's descendants follow it, though not always directly
    // ("a/b" < "a-c" < "a/c"), so every kept top is tested.
    if (std::any_of(tops.begin(), tops.end(), [&](const std::string& t) { return underOrEqual(d, t); })) continue;
    tops.push_back(d);
  }
  return tops;
}

Result<std::vector<DirNode>> dirStatsForPaths(Conn& conn, std::string_view volume,
                                              const std::vector<std::string>& dirs) {
  std::vector<DirNode> nodes(dirs.size());
  std::map<std::string, DirNode*, std::less<>> by_dir;
  for (size_t i = 0; i < dirs.size(); ++i) {
    nodes[i].Name = baseName(dirs[i]);
    nodes[i].Path = FormatZarPath(volume, dirs[i]);
    by_dir[dirs[i]] = &nodes[i];
  }
  // Only the rows below the matching folders are read: a folder's own rows by its
  // parent value, the deeper ones by the range of parents that begin with "folder/"
  // ("0" is the byte after "/"), both served by the (volume, parent) index.
  std::vector<std::string> tops = topmostDirs(dirs);
  std::string sql =
      "SELECT f.path, f.size, CASE WHEN l.link_rowid IS NOT NULL THEN 1 ELSE 0 END\n"
      "FROM files f\n"
      "LEFT JOIN link_refs l ON l.link_rowid = f.rowid\n"
      "WHERE ";
  for (size_t i = 0; i < tops.size(); ++i) {
    sql += i ? " OR " : "";
    sql += "(f.volume = ? AND f.parent = ?) OR (f.volume = ? AND f.parent >= ? AND f.parent < ?)";
  }
  auto st = conn.Prepare(sql);
  if (!st) return Fail(Errorf("search dirs stats: %w", st.error()));
  int n = 1;
  for (const auto& t : tops) {
    ZAR_CHECK(st->Bind(n++, volume));
    ZAR_CHECK(st->Bind(n++, t));
    ZAR_CHECK(st->Bind(n++, volume));
    ZAR_CHECK(st->Bind(n++, t + "/"));
    ZAR_CHECK(st->Bind(n++, t + "0"));
  }
  while (ZAR_TRY(st->Step())) {
    addAncestorStats(by_dir, storedRel(st->Text(0)), st->Int64(1), st->Int64(2) != 0);
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const DirNode& a, const DirNode& b) {
    return base::ToLowerAscii(a.Path) < base::ToLowerAscii(b.Path);
  });
  return nodes;
}

}  // namespace

std::string dirParent(std::string_view dir) {
  std::string d = MustSlash(trimSlashes(dir));
  auto slash = d.rfind('/');
  return slash == std::string::npos ? std::string() : d.substr(0, slash);
}

std::vector<std::string> dirQueryRoots(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return {};
  std::vector<std::string> sorted = dirs;
  std::sort(sorted.begin(), sorted.end());
  std::string top = sorted.front().substr(0, sorted.front().find('/'));
  if (std::all_of(sorted.begin(), sorted.end(), [&](const std::string& d) { return underOrEqual(d, top); }))
    return {top};
  std::vector<std::string> roots;
  for (const auto& d : sorted) {
    if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return underOrEqual(d, r); }))
      continue;
    std::erase_if(roots, [&](const std::string& r) { return underOrEqual(r, d); });
    roots.push_back(d);
  }
  return roots;
}

Result<std::vector<DirNode>> SearchDirsFromStoreVolume(const Store* store, std::string_view volume,
                                                       std::string_view q, int limit) {
  if (!store) return std::vector<DirNode>{};
  std::string vol(volumeOrHome(volume));
  std::string_view query = base::TrimSpace(q);
  if (query.empty()) return std::vector<DirNode>{};

  auto lease = store->readConn();
  if (!lease) {
    if (lease.error().Is(base::sqlite::ErrPoolClosed)) return std::vector<DirNode>{};
    return Fail(lease.error());
  }
  Conn& conn = **lease;

  // The trigram table cannot match fewer than three characters.
  auto parents = base::RuneCount(query) >= 3 ? matchingParents(*store, conn, vol, query) : volumeParents(conn, vol);
  if (!parents) return Fail(parents.error());
  std::set<std::string> found;
  for (const auto& parent : *parents) {
    if (!containsFoldAscii(parent, query)) continue;
    for (std::string d = MustSlash(trimSlashes(parent)); !d.empty(); d = dirParent(d)) {
      if (PathMatches(d, query)) found.insert(d);
    }
  }
  std::vector<std::string> dirs(found.begin(), found.end());
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return base::ToLowerAscii(a) < base::ToLowerAscii(b);
  });
  size_t keep = static_cast<size_t>(limit <= 0 || limit > kMaxDirs ? kMaxDirs : limit);
  if (dirs.size() > keep) dirs.resize(keep);
  if (dirs.empty()) return std::vector<DirNode>{};
  return dirStatsForPaths(conn, vol, dirs);
}

}  // namespace zar::files
