#include "stats/stats.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "files/index/paths.h"

namespace zar::stats {
namespace {

constexpr std::string_view kNoExtension = "(none)";
constexpr size_t kLargestCount = 10;

std::string volumeOf(const files::Record& rec) { return rec.Volume.empty() ? std::string("home") : rec.Volume; }

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string relOf(const files::Record& rec) { return trimSlashes(files::VolumeRelPath(rec)); }

std::string extOf(const files::Record& rec) {
  return rec.Extension.empty() ? std::string(kNoExtension) : rec.Extension;
}

std::optional<base::Time> stampOrNil(const base::Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

// The home root is "." while another volume's root is "@" and its id.
std::string overviewFolder(std::string_view folder, const std::string& volume) {
  std::string clean = files::MustSlash(trimSlashes(folder));
  if (volume == "home") {
    if (clean.empty() || clean == ".") return ".";
    return files::ZarHomePath(clean);
  }
  return files::FormatZarPath(volume, clean);
}

std::vector<std::string> parentDirs(const std::string& rel, const std::string& volume) {
  std::vector<std::string> out;
  if (rel.empty()) return out;
  size_t pos = rel.find('/');
  while (pos != std::string::npos) {
    out.push_back(overviewFolder(std::string_view(rel).substr(0, pos), volume));
    pos = rel.find('/', pos + 1);
  }
  out.push_back(overviewFolder("", volume));
  return out;
}

std::string topFolder(const std::string& rel, const std::string& volume) {
  if (rel.empty()) return overviewFolder("", volume);
  size_t slash = rel.find('/');
  if (slash == std::string::npos) return overviewFolder(rel, volume);
  return overviewFolder(std::string_view(rel).substr(0, slash), volume);
}

bool byBytesThenPath(const DirStat& a, const DirStat& b) {
  if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
  return a.Path < b.Path;
}

std::vector<DirStat> dirRows(std::unordered_map<std::string, DirStat>& table) {
  std::vector<DirStat> out;
  out.reserve(table.size());
  for (auto& [_, row] : table) out.push_back(std::move(row));
  std::sort(out.begin(), out.end(), byBytesThenPath);
  return out;
}

void addTo(std::unordered_map<std::string, DirStat>& table, const std::string& key, int64_t size) {
  auto [it, fresh] = table.try_emplace(key);
  if (fresh) it->second.Path = key;
  it->second.Files++;
  it->second.Bytes += size;
}

template <class Records>
Statistics fromRecords(const Records& records) {
  Statistics out;
  out.Files = static_cast<int64_t>(records.size());
  std::unordered_map<std::string, Extension> exts;
  std::unordered_map<std::string, DirStat> dirs;
  std::unordered_map<std::string, DirStat> tops;
  for (const files::Record* recp : records) {
    const files::Record& rec = *recp;
    out.Bytes += rec.Size;
    out.Lines += rec.Lines;
    if (rec.LinkOK) out.Links++;
    if (rec.Kind == files::KindText) {
      out.TextFiles++;
      out.TextBytes += rec.Size;
    } else if (rec.Kind == files::KindBinary) {
      out.BinaryFiles++;
      out.BinaryBytes += rec.Size;
    }
    std::string ext = extOf(rec);
    auto [eit, fresh] = exts.try_emplace(ext);
    if (fresh) eit->second.Extension = ext;
    eit->second.Files++;
    eit->second.Bytes += rec.Size;

    const std::string volume = volumeOf(rec);
    const std::string rel = relOf(rec);
    for (const auto& key : parentDirs(rel, volume)) addTo(dirs, key, rec.Size);
    addTo(tops, topFolder(rel, volume), rec.Size);
  }
  out.Extensions.reserve(exts.size());
  for (auto& [_, row] : exts) out.Extensions.push_back(std::move(row));
  std::sort(out.Extensions.begin(), out.Extensions.end(), [](const Extension& a, const Extension& b) {
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Extension < b.Extension;
  });

  std::vector<const files::Record*> bySize(records.begin(), records.end());
  std::sort(bySize.begin(), bySize.end(), [](const files::Record* a, const files::Record* b) {
    if (a->Size != b->Size) return a->Size > b->Size;
    return a->Path < b->Path;
  });
  if (bySize.size() > kLargestCount) bySize.resize(kLargestCount);
  out.LargestFiles.reserve(bySize.size());
  for (const auto* r : bySize) out.LargestFiles.push_back(*r);

  out.LargestDirs = dirRows(dirs);
  if (out.LargestDirs.size() > kLargestCount) out.LargestDirs.resize(kLargestCount);
  out.Folders = dirRows(tops);
  return out;
}

VolumeStat volumeFrom(const VolumeMeta& meta, const std::vector<const files::Record*>& records) {
  Statistics s = fromRecords(records);
  VolumeStat v;
  v.ID = meta.ID;
  v.Name = meta.Name;
  v.Home = meta.Home;
  v.Directories = meta.Directories;
  v.ScannedAt = stampOrNil(meta.ScannedAt);
  v.Files = s.Files;
  v.Bytes = s.Bytes;
  v.Lines = s.Lines;
  v.TextFiles = s.TextFiles;
  v.BinaryFiles = s.BinaryFiles;
  v.TextBytes = s.TextBytes;
  v.BinaryBytes = s.BinaryBytes;
  v.Extensions = std::move(s.Extensions);
  v.Folders = std::move(s.Folders);
  return v;
}

std::vector<VolumeStat> volumeStats(const std::vector<files::Record>& records, const std::vector<VolumeMeta>& metas) {
  std::map<std::string, std::vector<const files::Record*>> byVolume;
  for (const auto& rec : records) byVolume[volumeOf(rec)].push_back(&rec);
  std::vector<VolumeStat> out;
  std::map<std::string, bool> withMeta;
  static const std::vector<const files::Record*> kNone;
  for (const auto& meta : metas) {
    withMeta[meta.ID] = true;
    auto it = byVolume.find(meta.ID);
    out.push_back(volumeFrom(meta, it == byVolume.end() ? kNone : it->second));
  }
  // std::map keeps the volumes without a meta in ascending id order.
  for (const auto& [id, recs] : byVolume) {
    if (withMeta.contains(id)) continue;
    VolumeMeta meta;
    meta.ID = id;
    meta.Home = id == "home";
    out.push_back(volumeFrom(meta, recs));
  }
  return out;
}

std::vector<Extension> attachExtVolumes(std::vector<Extension> rows, const std::vector<files::Record>& records,
                                        const std::vector<VolumeMeta>& metas) {
  std::map<std::pair<std::string, std::string>, ExtVolume> shares;
  for (const auto& rec : records) {
    auto& share = shares[{extOf(rec), volumeOf(rec)}];
    share.Files++;
    share.Bytes += rec.Size;
  }
  for (auto& row : rows) {
    for (const auto& meta : metas) {
      auto it = shares.find({row.Extension, meta.ID});
      if (it == shares.end() || (it->second.Files == 0 && it->second.Bytes == 0)) continue;
      row.Volumes.push_back(ExtVolume{meta.ID, it->second.Files, it->second.Bytes});
    }
  }
  return rows;
}

std::vector<VolumeMeta> inferVolumeMeta(const std::vector<files::Record>& records, int64_t directories,
                                        base::Time scanned_at) {
  std::vector<std::string> ids;
  for (const auto& rec : records) {
    std::string id = volumeOf(rec);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return {VolumeMeta{"home", "", true, directories, scanned_at}};
  if (auto it = std::find(ids.begin(), ids.end(), "home"); it != ids.end()) std::rotate(ids.begin(), it, it + 1);
  std::vector<VolumeMeta> out;
  const bool single = ids.size() == 1;
  for (const auto& id : ids) {
    VolumeMeta m;
    m.ID = id;
    m.Home = id == "home";
    if (m.Home || single) {
      m.Directories = directories;
      m.ScannedAt = scanned_at;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Statistics ComputeAll(const std::vector<files::Record>& records, const std::vector<VolumeMeta>& given) {
  std::vector<VolumeMeta> metas = given.empty() ? inferVolumeMeta(records, 0, base::Time{}) : given;
  std::vector<const files::Record*> all;
  all.reserve(records.size());
  for (const auto& rec : records) all.push_back(&rec);
  Statistics out = fromRecords(all);
  base::Time latest;
  for (const auto& m : metas) {
    out.Directories += m.Directories;
    if (!m.ScannedAt.IsZero() && (latest.IsZero() || m.ScannedAt > latest)) latest = m.ScannedAt;
  }
  out.ScannedAt = stampOrNil(latest);
  out.Volumes = volumeStats(records, metas);
  if (metas.size() > 1) out.Extensions = attachExtVolumes(std::move(out.Extensions), records, metas);
  return out;
}

Statistics Compute(const std::vector<files::Record>& records, int64_t directories, base::Time scanned_at) {
  return ComputeAll(records, inferVolumeMeta(records, directories, scanned_at));
}

}  // namespace zar::stats
