// Folder views over in-memory records: resolution, children, sorting and paging.
#include "files/query/listing.h"

#include <algorithm>
#include <numeric>
#include <variant>

#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::files {

namespace {

constexpr int kMaxPage = 100;

std::string_view volumeOrHomeId(std::string_view v) { return v.empty() ? std::string_view("home") : v; }

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// The sort value of one file under one key; both sides of a comparison share a type.
using SortValue = std::variant<std::string, int64_t, uint64_t, double, bool, base::Time>;

SortValue browseFileValue(std::string_view key, const Record& r) {
  auto text = [](std::string_view s) { return SortValue(base::ToLowerString(s)); };
  if (key == "ext") return text(r.Extension);
  if (key == "size") return r.Size;
  if (key == "modified") return r.Modified;
  if (key == "created") return r.Created.value_or(base::Time());
  if (key == "kind") {
    if (r.LinkOK) {
      bool dir = r.Link && r.Link->TargetKind == "directory";
      return text(dir ? "link to folder" : "link");
    }
    return text(r.Kind);
  }
  if (key == "mime") return text(r.Mime);
  if (key == "lines") return r.Lines;
  if (key == "perms") return text(r.Permissions);
  if (key == "taken") return r.Taken.value_or(base::Time());
  if (key == "camera") return text(r.Camera);
  if (key == "gps") return text(r.GPS);
  if (key == "duration") return r.Duration;
  if (key == "dimensions") return r.Width;
  if (key == "fontFamily") return text(r.FontFamily);
  if (key == "fontStyle") return text(r.FontStyle);
  if (key == "hash") return text(r.Hash);
  if (key == "url") return text(r.URL);
  if (key == "symlink") return r.Symlink;
  if (key == "firstSeen") return r.FirstSeen;
  return text(r.Name);
}

// The page size of a browse: Limit in 1..100, 100 above; below 1 all files up to 100.
int browsePage(int limit, int n) {
  if (limit >= 1) return std::min(limit, kMaxPage);
  return std::min(n, kMaxPage);
}

int pageOffset(int offset, int page, int n) {
  if (offset < 1 || n == 0) return 0;
  if (offset >= n) return page * ((n - 1) / page);
  return offset;
}

std::vector<Record> cutPage(std::vector<Record>& files, int offset, int page) {
  int n = static_cast<int>(files.size());
  int end = std::min(n, offset + page);
  if (offset == 0 && end == n) return std::move(files);
  return std::vector<Record>(std::make_move_iterator(files.begin() + offset),
                             std::make_move_iterator(files.begin() + end));
}

void sortDirsByName(std::vector<DirNode>& dirs) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) keys.emplace_back(base::ToLowerString(dirs[i].Name), i);
  std::sort(keys.begin(), keys.end());
  std::vector<DirNode> out;
  out.reserve(dirs.size());
  for (auto& k : keys) out.push_back(std::move(dirs[k.second]));
  dirs = std::move(out);
}

// The record's path as "@volume/rel", whichever form it is stored in.
std::string recordVolumePath(const Record& r) {
  if (!r.Path.empty() && r.Path[0] == '@') return MustSlash(r.Path);
  return FormatZarPath(r.Volume, r.Path);
}

}  // namespace

bool PathMatches(std::string_view path, std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return false;
  return base::ToLowerString(path).find(base::ToLowerString(q)) != std::string::npos;
}

std::string baseName(std::string_view path) {
  std::string p = MustSlash(path);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void addAncestorStats(std::map<std::string, DirNode*, std::less<>>& nodes, std::string_view rel, int64_t size,
                      bool link) {
  if (nodes.empty()) return;
  for (size_t end = rel.rfind('/'); end != std::string_view::npos && end > 0; end = rel.rfind('/', end - 1)) {
    auto it = nodes.find(rel.substr(0, end));
    if (it == nodes.end()) continue;
    DirNode* n = it->second;
    n->Files += 1;
    n->Bytes += size;
    if (link) n->Links += 1;
  }
}

std::optional<std::string> relativeToDir(std::string_view path, std::string_view dir) {
  std::string p = MustSlash(path);
  if (dir.empty()) {
    if (p.empty()) return std::nullopt;
    return p;
  }
  if (p.size() > dir.size() && base::HasPrefix(p, dir) && p[dir.size()] == '/') return p.substr(dir.size() + 1);
  return std::nullopt;
}

FirstSegment splitFirst(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return {std::string(text), {}, false};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)), true};
}

std::optional<std::string> knownRelForVolume(std::string_view path, std::string_view volume) {
  std::string p = MustSlash(path);
  if (p.empty()) return std::nullopt;
  if (p[0] == '@') {
    auto zp = ParseZarPath(p);
    if (!zp || zp->Volume != volumeOrHomeId(volume)) return std::nullopt;
    return MustSlash(zp->Rel);
  }
  if (volumeOrHomeId(volume) == "home") return p;
  return std::nullopt;
}

namespace {

// Adds the keys "<prefix><name>" of all (no '/' in name) to out, stepping over each
// child's own subtree in one search: every "<prefix><name>/..." key lies below
// "<prefix><name>0", '0' being the byte after '/'. With skip_at (the bare keys of the
// home root), keys beginning with '@' are volume paths and stepped over as a block.
void addChildKeys(const std::set<std::string>& all, const std::string& prefix, bool skip_at, KnownDirs& out) {
  auto it = all.lower_bound(prefix);
  while (it != all.end() && base::HasPrefix(*it, prefix)) {
    std::string_view rest = std::string_view(*it).substr(prefix.size());
    if (skip_at && !rest.empty() && rest[0] == '@') {
      it = all.lower_bound(prefix + "A");  // 'A' follows '@'
      continue;
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.insert(*it);
      ++it;
      continue;
    }
    it = all.lower_bound(prefix + std::string(rest.substr(0, slash)) + "0");
  }
}

}  // namespace

KnownDirs KnownChildDirs(const std::set<std::string>& all, std::string_view volume, std::string_view dir) {
  KnownDirs out;
  std::string d = volume.empty() ? MustSlash(dir) : normalizeBrowseDir(dir, volume);
  std::string_view id = volumeOrHomeId(volume);
  std::string below = d.empty() ? std::string() : d + "/";
  if (id == "home") addChildKeys(all, below, below.empty(), out);
  addChildKeys(all, "@" + std::string(id) + "/" + below, false, out);
  return out;
}

std::string normalizeBrowseDir(std::string_view dir, std::string_view volume) {
  std::string d = MustSlash(dir);
  std::string prefix = FormatZarPath(volume, "");
  if (d == prefix) return {};
  if (d.size() > prefix.size() && base::HasPrefix(d, prefix) && d[prefix.size()] == '/') {
    return d.substr(prefix.size() + 1);
  }
  return d;
}

std::string childDirPath(std::string_view volume, std::string_view dir, std::string_view name) {
  std::string rel = joinRel(dir, name);
  return volume.empty() ? ZarHomePath(rel) : FormatZarPath(volume, rel);
}

Result<ListingDir> ResolveListingDir(std::string_view dir, BrowseOpts opts) {
  std::string_view d = base::TrimSpace(dir);
  if (!d.empty() && d[0] == '@') {
    auto zp = ParseZarPath(d);
    if (!zp) return Fail(zp.error());
    opts.Volume = zp->Volume;
    return ListingDir{MustSlash(zp->Rel), std::move(opts)};
  }
  return ListingDir{MustSlash(d), std::move(opts)};
}

std::pair<std::vector<DirNode>, std::vector<Record>> listingChildren(const std::vector<Record>& records,
                                                                     const KnownDirs& known, std::string_view dir,
                                                                     const BrowseOpts& opts) {
  std::string folder = MustSlash(dir);
  std::map<std::string, DirNode, std::less<>> nodes;
  std::vector<Record> files;
  for (const Record& r : records) {
    auto rest = relativeToDir(VolumeRelPath(r), folder);
    if (!rest) continue;
    FirstSegment seg = splitFirst(*rest);
    if (!seg.Found) {
      files.push_back(HydrateRecordPath(r));
      continue;
    }
    auto [it, fresh] = nodes.try_emplace(seg.First);
    DirNode& n = it->second;
    if (fresh) {
      n.Name = seg.First;
      n.Path = childDirPath(opts.Volume, folder, seg.First);
    }
    n.Files += 1;
    n.Bytes += r.Size;
    if (r.LinkOK) n.Links += 1;
  }
  for (const std::string& k : known) {
    auto rel = knownRelForVolume(k, opts.Volume);
    if (!rel) continue;
    auto rest = relativeToDir(*rel, folder);
    if (!rest || rest->empty() || rest->find('/') != std::string::npos) continue;
    auto [it, fresh] = nodes.try_emplace(*rest);
    if (fresh) {
      it->second.Name = *rest;
      it->second.Path = childDirPath(opts.Volume, folder, *rest);
    }
  }
  std::vector<DirNode> dirs;
  dirs.reserve(nodes.size());
  for (auto& [_, n] : nodes) dirs.push_back(std::move(n));
  return {std::move(dirs), std::move(files)};
}

int fileIndex(const std::vector<Record>& files, std::string_view path) {
  std::string want = MustSlash(path);
  std::string home = ZarHomePath(want);
  for (size_t i = 0; i < files.size(); ++i) {
    const Record& f = files[i];
    if (f.Path == want || f.Path == home || VolumeRelPath(f) == want) return static_cast<int>(i);
  }
  return -1;
}

void sortBrowseFiles(std::vector<Record>& files, std::string_view sort, std::string_view order) {
  std::string_view key = sort.empty() ? std::string_view("name") : sort;
  bool desc = base::EqualFoldAscii(order, "desc");
  // Each value is computed once: lower-casing inside the comparison would redo it n log n times.
  std::vector<SortValue> values;
  values.reserve(files.size());
  for (const Record& f : files) values.push_back(browseFileValue(key, f));
  std::vector<size_t> idx(files.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const SortValue& va = values[a];
    const SortValue& vb = values[b];
    if (va != vb) return desc ? vb < va : va < vb;
    if (files[a].Path != files[b].Path) return files[a].Path < files[b].Path;
    return files[a].Volume < files[b].Volume;
  });
  std::vector<Record> out;
  out.reserve(files.size());
  for (size_t i : idx) out.push_back(std::move(files[i]));
  files = std::move(out);
}

Listing AssembleListing(std::vector<DirNode> dirs, std::vector<Record> files, std::string_view dir,
                        const BrowseOpts& opts) {
  sortDirsByName(dirs);
  sortBrowseFiles(files, opts.Sort, opts.Order);
  int n = static_cast<int>(files.size());
  int page = browsePage(opts.Limit, n);
  int offset = std::max(opts.Offset, 0);
  std::string reveal = MustSlash(opts.Reveal);
  if (!reveal.empty() && page > 0) {
    int i = fileIndex(files, reveal);
    if (i >= 0) offset = page * (i / page);
  }
  offset = pageOffset(offset, page, n);
  Listing out;
  out.Dir = std::string(dir);
  out.Dirs = std::move(dirs);
  out.Files = cutPage(files, offset, page);
  out.TotalFiles = n;
  out.Offset = offset;
  out.Truncated = n > kMaxPage;
  return out;
}

Listing PageSearchHits(std::vector<DirNode> dirs, std::vector<Record> records, const BrowseOpts& opts) {
  sortBrowseFiles(records, opts.Sort, opts.Order);
  Listing out = PageRankedHits(std::move(records), opts);
  out.Dirs = std::move(dirs);
  return out;
}

Listing PageRankedHits(std::vector<Record> records, const BrowseOpts& opts) {
  int n = static_cast<int>(records.size());
  int page = opts.Limit >= 1 && opts.Limit <= kMaxPage ? opts.Limit : kMaxPage;
  int offset = pageOffset(std::max(opts.Offset, 0), page, n);
  Listing out;
  out.Files = cutPage(records, offset, page);
  out.TotalFiles = n;
  out.Offset = offset;
  out.Truncated = n > kMaxPage;
  return out;
}

Listing ListingBrowse(const std::vector<Record>& records, const KnownDirs& known, std::string_view dir,
                      BrowseOpts opts) {
  auto resolved = ResolveListingDir(dir, std::move(opts));
  if (!resolved) return Listing{};
  std::string folder = std::move(resolved->Dir);
  const BrowseOpts& o = resolved->Opts;
  if (!o.Volume.empty()) {
    std::vector<Record> mine = RecordsVolume(records, o.Volume);
    folder = normalizeBrowseDir(folder, o.Volume);
    auto [dirs, files] = listingChildren(mine, known, folder, o);
    return AssembleListing(std::move(dirs), std::move(files), FormatZarPath(o.Volume, folder), o);
  }
  auto [dirs, files] = listingChildren(records, known, folder, o);
  return AssembleListing(std::move(dirs), std::move(files), folder, o);
}

std::vector<DirNode> SearchDirs(const KnownDirs& known, const std::vector<Record>& records, std::string_view q,
                                int limit) {
  if (limit <= 0) return {};
  std::vector<std::pair<std::string, const std::string*>> matched;
  for (const std::string& k : known) {
    if (PathMatches(k, q)) matched.emplace_back(base::ToLowerString(k), &k);
  }
  std::sort(matched.begin(), matched.end());
  if (matched.size() > static_cast<size_t>(limit)) matched.resize(static_cast<size_t>(limit));
  if (matched.empty()) return {};

  std::vector<DirNode> nodes(matched.size());
  // Keyed by the node's volume path, and records credited by theirs, so that a folder
  // only counts the files of its own volume.
  std::map<std::string, DirNode*, std::less<>> by_path;
  for (size_t i = 0; i < matched.size(); ++i) {
    nodes[i].Name = baseName(*matched[i].second);
    nodes[i].Path = ZarHomePath(*matched[i].second);
    by_path.try_emplace(nodes[i].Path, &nodes[i]);
  }
  for (const Record& r : records) addAncestorStats(by_path, recordVolumePath(r), r.Size, r.LinkOK);
  return nodes;
}

std::set<std::string, std::less<>> volumeExcludeSet(const std::vector<std::string>& ids) {
  std::set<std::string, std::less<>> out;
  for (const std::string& id : ids) {
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

std::vector<Record> RecordsVolume(const std::vector<Record>& records, std::string_view volume) {
  std::string_view want = volumeOrHomeId(volume);
  std::vector<Record> out;
  for (const Record& r : records) {
    if (volumeOrHomeId(r.Volume) == want) out.push_back(HydrateRecordPath(r));
  }
  return out;
}

std::vector<Record> RecordsExcludeVolumes(std::vector<Record> records, const std::vector<std::string>& ids) {
  if (ids.empty()) return records;
  auto set = volumeExcludeSet(ids);
  std::erase_if(records, [&](const Record& r) { return set.contains(volumeOrHomeId(r.Volume)); });
  return records;
}

bool PathVolumeExcluded(std::string_view path, const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  auto zp = ParseZarPath(path);
  if (!zp) return false;
  return volumeExcludeSet(ids).contains(zp->Volume);
}

std::vector<std::string> PathsExcludeVolumes(std::vector<std::string> paths, const std::vector<std::string>& ids) {
  if (ids.empty()) return paths;
  auto set = volumeExcludeSet(ids);
  std::erase_if(paths, [&](const std::string& p) {
    auto zp = ParseZarPath(p);
    return zp && set.contains(zp->Volume);
  });
  return paths;
}

}  // namespace zar::files
