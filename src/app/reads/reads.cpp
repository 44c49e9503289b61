// The engine's file reads: one index record, content windows, serving, status, EXIF
// and text analysis, duplicates, folder listings with their file-system facts, the
// media library, and the preparation of a volume's index for reading. Paths resolve
// under mu_; no read holds mu_ while it touches the disk or runs SQL.
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "app/reads/project_reads.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/stats/project_stats.h"
#include "app/sync/project_sync.h"
#include "app/virtual/virtual_volumes.h"
#include "app/errors.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/content.h"
#include "files/query/duplicates.h"
#include "files/index/errors.h"
#include "files/scan/exif.h"
#include "files/query/folder_listing.h"
#include "base/json_record.h"
#include "files/query/listing.h"
#include "files/query/media_library.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "files/index/textindex.h"
#include "files/query/virtual_listing.h"

namespace zar::app {

std::string ProjectReads::publicObjectURL(std::string_view path) { return sync_.publicObjectURL(path); }

Result<resolvedPath> ProjectReads::resolveForRead(const base::Context& ctx, std::string_view path, bool entry) {
  auto rp = entry ? core_.resolveEntryIO(path) : core_.resolveIO(path);
  if (rp || !rp.error().Is(files::ErrNotFound)) return rp;
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return rp;
  {
    auto lk = core_.lock();
    if (!core_.virtualVolumeLocked(parsed->Volume)) return rp;
  }
  auto listed = virtual_.resolveListedMember(ctx, path);
  // A folder its provider cannot list holds nothing to read: the path stays not found.
  if (!listed) return rp;
  return listed;
}

Result<files::Record> ProjectReads::File(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(ctx.Err());
  // The entry's own row: a link is reported as the link it is.
  auto rp = resolveForRead(ctx, path, true);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    files::Record r = files::HydrateRecordPath(files::RecordFromVirtual(rp->virtualRecord));
    r.URL = publicObjectURL(r.Path);
    return r;
  }
  ZAR_CHECK(index_.ensureVolumeIndexReadable(ctx, rp->volume));
  if (rp->volume == "home") ZAR_CHECK(index_.ensureIndexForLookup(ctx));
  std::shared_ptr<files::Store> st;
  {
    auto lk = core_.lock();
    auto opened = core_.ensureVolumeIndexLocked(rp->volume, false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }
  if (!st) return Fail(Errorf("%w: %s", ErrNotInIndex, rp->canonical));
  auto row = getIndexRecord(*st, *rp);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Errorf("%w: %s", ErrNotInIndex, rp->canonical));
  files::Record r = files::HydrateRecordPath(**row);
  r.URL = publicObjectURL(r.Path);
  return r;
}

Result<files::Content> ProjectReads::Content(const base::Context& ctx, std::string_view path, int64_t offset,
                                       int64_t length) {
  auto rp = resolveForRead(ctx, path, false);
  if (!rp) return Fail(rp.error());
  // Members of virtual volumes are read through their provider.
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    return virtual_.readVirtualContent(ctx, offset, length, *rp);
  }
  ZAR_CHECK(core_.refuseOfflineRead(*rp));
  // The volume root is passed so that a link inside the volume cannot serve a file
  // from outside it.
  return files::ReadContentAt(rp->abs, rp->canonical, offset, length, rp->root);
}

Result<files::ServeFile> ProjectReads::OpenForServe(const base::Context& ctx, std::string_view path) {
  auto rp = resolveForRead(ctx, path, false);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    return virtual_.openVirtualForServe(ctx, *rp);
  }
  ZAR_CHECK(core_.refuseOfflineRead(*rp));
  return files::OpenForServeAt(rp->abs, rp->root);
}

Result<FileStat> ProjectReads::Stat(std::string_view path) {
  // The entry's own facts (lstat): a link is reported as the link it is.
  auto rp = resolveForRead(base::Context::Background(), path, true);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    FileStat out;
    out.Name = rp->virtualRecord.Name;
    out.Size = rp->virtualRecord.Size;
    out.Modified = rp->virtualRecord.Modified;
    return out;
  }
  ZAR_CHECK(core_.refuseOfflineRead(*rp));
  auto info = base::Lstat(rp->abs);
  if (!info) return Fail(info.error());
  FileStat out;
  out.Name = rp->rel.empty() ? base::Base(rp->root) : base::Base(rp->abs);
  out.Size = info->size;
  out.Modified = base::Time::FromUnixNano(info->mtime_ns);
  out.Mode = info->mode;
  out.IsDir = info->IsDir();
  out.IsSymlink = info->IsSymlink();
  return out;
}

Result<files::EXIF> ProjectReads::EXIF(const base::Context& /*ctx*/, std::string_view path) {
  auto rp = core_.resolvedMemberFile(path);
  if (!rp) return Fail(rp.error());
  return files::ReadEXIF(rp->root, rp->rel);
}

Result<files::TextAnalysis> ProjectReads::Analysis(const base::Context& /*ctx*/, std::string_view path) {
  auto rp = core_.resolvedMemberFile(path);
  if (!rp) return Fail(rp.error());
  return files::AnalyzeText(rp->root, rp->rel);
}

Result<std::vector<files::DupGroup>> ProjectReads::Duplicates(const base::Context& ctx,
                                                        const std::vector<std::string>& excluded) {
  auto all = index_.allIndexedRecords(ctx);
  if (!all) return Fail(all.error());
  return files::SameHashGroups(files::RecordsExcludeVolumes(std::move(all->first), excluded));
}

namespace {

// The view of a virtual volume's folder: from the virtual rows the shared index holds,
// or, when they give nothing there, from the provider asked live. Writes nothing.
Result<files::Listing> listingVirtual(Core& core, VirtualVolumes& virt, const base::Context& ctx, std::string_view volume,
                                      std::string_view dir, const files::BrowseOpts& opts) {
  config::Volume row;
  std::shared_ptr<files::Store> st;
  {
    auto lk = core.lock();
    auto found = core.virtualVolumeLocked(volume);
    if (!found) return Fail(found.error());
    row = std::move(*found);
    auto opened = core.ensureStore(false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }
  std::vector<files::VirtualRecord> rows;
  if (st) {
    auto all = st->AllVirtualVolume(volume);
    if (!all) return Fail(all.error());
    rows = std::move(*all);
  }
  files::Listing out = files::VirtualListingBrowse(rows, volume, dir, opts);
  // TotalFiles, not the page, says whether the folder holds files.
  if (!out.Dirs.empty() || out.TotalFiles > 0) return out;
  auto live = virt.lazyVirtualChildren(ctx, dir, row);
  if (!live) return Fail(live.error());
  if (live->empty()) return out;
  files::BrowseOpts o = opts;
  o.Volume = std::string(volume);
  return files::ListingBrowse(*live, files::KnownDirs{}, files::MustSlash(dir), std::move(o));
}

}  // namespace

// What Listing and ChildNames read: a virtual volume's view, or an index store (null
// when the volume was never scanned) with the directory set.
struct ProjectReads::FolderSource {
  std::optional<files::Listing> virtual_listing;
  std::shared_ptr<files::Store> store;
  std::shared_ptr<const files::KnownDirs> dirs;  // null: none known
  bool scanned = false;

  const files::KnownDirs& known() const {
    static const files::KnownDirs none;
    return dirs ? *dirs : none;
  }
};

Result<ProjectReads::FolderSource> ProjectReads::folderSource(const base::Context& ctx, const files::ListingDir& ld) {
  FolderSource src;
  const std::string& volume = ld.Opts.Volume;
  if (!volume.empty()) {
    bool is_virtual = false;
    {
      auto lk = core_.lock();
      for (const auto& v : core_.cfgLocked().Volumes) {
        if (v.ID == volume) is_virtual = v.Kind == "virtual";
      }
    }
    if (is_virtual) {
      auto l = listingVirtual(core_, virtual_, ctx, volume, ld.Dir, ld.Opts);
      if (!l) return Fail(l.error());
      src.virtual_listing = std::move(*l);
      return src;
    }
    ZAR_CHECK(index_.ensureVolumeIndexReadable(ctx, volume));
    {
      auto lk = core_.lock();
      auto opened = core_.ensureVolumeIndexLocked(volume, false);
      if (!opened) return Fail(opened.error());
      src.store = std::move(*opened);
      src.dirs = core_.knownChildDirsLocked(volume, ld.Dir);
    }
    if (src.store) {
      auto meta = src.store->MetaVolume(volume);
      if (!meta) return Fail(meta.error());
      src.scanned = meta->has_value();
    }
    return src;
  }
  auto fr = index_.indexForFolderRead(&ld);
  if (!fr) return Fail(fr.error());
  src.store = std::move(fr->store);
  src.dirs = std::move(fr->children);
  src.scanned = fr->ready;
  return src;
}

struct ProjectReads::ListingParts {
  std::shared_ptr<const files::Listing> kept;
  std::optional<files::Listing> own;
  bool is_virtual = false;
};

Result<ProjectReads::ListingParts> ProjectReads::listingParts(const base::Context& ctx, std::string_view path,
                                                             const files::BrowseOpts* opts) {
  files::BrowseOpts o = opts ? *opts : files::BrowseOpts{};
  auto ld = files::ResolveListingDir(path, o);
  if (!ld) return Fail(ld.error());
  ListingParts parts;
  if (ld->Opts.Volume.empty()) {
    // The shared index: whether it was ever scanned is asked on the reader the folder
    // is listed with.
    auto fr = index_.indexForFolderListing(*ld);
    if (!fr) return Fail(fr.error());
    std::shared_ptr<const files::Listing> kept;
    if (fr->store) {
      auto l = files::KeptScannedFolderListing(*fr->store, path, fr->children, ld->Opts, fr->scanning);
      if (!l) return Fail(l.error());
      kept = std::move(*l);
    }
    if (kept) parts.kept = std::move(kept);
    else parts.own = files::ListingBrowse({}, {}, path, o);
    return parts;
  }
  auto src = folderSource(ctx, *ld);
  if (!src) return Fail(src.error());
  if (src->virtual_listing) {
    parts.own = std::move(*src->virtual_listing);
    parts.is_virtual = true;
  } else if (!src->store || !src->scanned) {
    parts.own = files::ListingBrowse({}, {}, path, o);
  } else {
    auto l = files::KeptFolderListing(*src->store, path, src->known(), ld->Opts);
    if (!l) return Fail(l.error());
    parts.kept = std::move(*l);
  }
  return parts;
}

Result<files::Listing> ProjectReads::Listing(const base::Context& ctx, std::string_view path,
                                       const files::BrowseOpts* opts) {
  dir_facts_.Refresh();
  auto parts = listingParts(ctx, path, opts);
  if (!parts) return Fail(parts.error());
  if (parts->is_virtual) return std::move(*parts->own);
  files::Listing out = parts->own ? std::move(*parts->own) : *parts->kept;
  statListingDirs(&out, nullptr);
  return out;
}

namespace {

bool sameFacts(const files::EntryFacts& a, const files::EntryFacts& b) {
  return a.ID == b.ID && a.IsDir == b.IsDir && a.Stat.Permissions == b.Stat.Permissions &&
         a.Stat.Modified == b.Stat.Modified && a.Stat.Created == b.Stat.Created && a.Stat.Symlink == b.Stat.Symlink;
}

// The body the browse route sends: the JSON text and a newline; null when the listing
// cannot be encoded.
std::shared_ptr<const std::string> listingBody(const files::Listing& l) {
  auto text = json::Encode(l);
  if (!text) return nullptr;
  text->push_back('\n');
  return std::make_shared<const std::string>(std::move(*text));
}

// Bodies kept at once; past it the keeping starts afresh.
constexpr size_t kKeptBodies = 64;

}  // namespace

Result<std::shared_ptr<const std::string>> ProjectReads::ListingBody(const base::Context& ctx, std::string_view path,
                                                                     const files::BrowseOpts* opts) {
  const uint64_t epoch = dir_facts_.Refresh();
  auto parts = listingParts(ctx, path, opts);
  if (!parts) return Fail(parts.error());
  if (parts->is_virtual) return listingBody(*parts->own);
  if (parts->own) {
    statListingDirs(&*parts->own, nullptr);
    return listingBody(*parts->own);
  }
  // The index part is the kept object for as long as the index is unchanged; with the
  // same facts of the folder itself and nothing reported changed below it, the body
  // made from them is the same too.
  const files::Listing* key = parts->kept.get();
  std::optional<KeptBody> hit;
  {
    std::shared_lock lock(bodies_mu_);
    if (auto it = kept_bodies_.find(key); it != kept_bodies_.end() && it->second.epoch == epoch) hit = it->second;
  }
  if (hit) {
    auto mark = core_.keptRootsMark();
    std::string abs = mark && mark == hit->roots ? hit->self_abs : selfAbs(*parts->kept);
    auto now = abs.empty() ? std::nullopt : files::ReadEntryFacts(abs);
    if (abs == hit->self_abs && now && sameFacts(*now, hit->self)) return hit->body;
  }
  files::Listing out = *parts->kept;
  ListingFacts facts;
  auto roots = core_.keptRootsMark();
  statListingDirs(&out, &facts);
  auto body = listingBody(out);
  if (body && facts.all_kept) {
    std::lock_guard lock(bodies_mu_);
    if (kept_bodies_.size() >= kKeptBodies) kept_bodies_.clear();
    kept_bodies_.insert_or_assign(
        key, KeptBody{parts->kept, std::move(facts.self_abs), std::move(roots), std::move(*facts.self), epoch, body});
  }
  return body;
}

Result<std::vector<std::string>> ProjectReads::ChildNames(const base::Context& ctx, std::string_view path) {
  auto ld = files::ResolveListingDir(path, files::BrowseOpts{});
  if (!ld) return Fail(ld.error());
  auto src = folderSource(ctx, *ld);
  if (!src) return Fail(src.error());
  if (src->virtual_listing) {
    std::vector<std::string> names;
    for (const auto& d : src->virtual_listing->Dirs) names.push_back(d.Name);
    for (const auto& f : src->virtual_listing->Files) names.push_back(f.Name);
    return names;
  }
  if (!src->store || !src->scanned) return std::vector<std::string>{};
  return files::FolderChildNames(*src->store, path, src->known(), ld->Opts);
}

std::string ProjectReads::selfAbs(const files::Listing& listing) {
  std::string self = listing.Dir.empty() ? files::FormatZarPath("home", "") : listing.Dir;
  // Every repeated listing asks; the kept roots answer without the main lock.
  if (auto kept = core_.resolveNameKept(self)) {
    if (!*kept) return {};
    return std::move((*kept)->abs);
  }
  auto lk = core_.lock();
  auto resolved = core_.resolveNamesLocked({self});
  if (resolved.empty() || !resolved[0] || resolved[0]->isVirtual) return {};
  return std::move(resolved[0]->abs);
}

void ProjectReads::statListingDirs(files::Listing* listing, ListingFacts* facts) {
  if (!listing) return;
  files::DirNode self;
  self.Path = listing->Dir.empty() ? files::FormatZarPath("home", "") : listing->Dir;
  // Every folder is resolved under one hold of the main lock, which each request's
  // folders would otherwise take in turn; the file system is asked outside it.
  std::vector<files::DirNode*> nodes;
  nodes.reserve(listing->Dirs.size() + 1);
  for (auto& d : listing->Dirs) nodes.push_back(&d);
  nodes.push_back(&self);
  std::vector<std::string> abs(nodes.size());
  std::vector<std::string_view> named;
  std::vector<size_t> at;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->Path.empty()) continue;
    named.push_back(nodes[i]->Path);
    at.push_back(i);
  }
  {
    auto lk = core_.lock();
    auto resolved = core_.resolveNamesLocked(named);
    for (size_t k = 0; k < resolved.size(); ++k) {
      if (resolved[k] && !resolved[k]->isVirtual) abs[at[k]] = std::move(resolved[k]->abs);
    }
  }
  // The folder's own facts are read each time; its child folders' are kept while
  // nothing is reported changed in them.
  bool all_kept = !abs.back().empty();
  std::optional<files::EntryFacts> self_now;
  if (!abs.back().empty()) self_now = files::ReadEntryFacts(abs.back());
  std::vector<std::string> child_abs;
  std::vector<size_t> child_at;
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    if (abs[i].empty()) {
      all_kept = false;
      continue;
    }
    child_abs.push_back(std::move(abs[i]));
    child_at.push_back(i);
  }
  if (self_now) {
    bool kept = false;
    auto stats = dir_facts_.Children(abs.back(), *self_now, child_abs, &kept);
    all_kept = all_kept && kept;
    for (size_t k = 0; k < stats.size(); ++k) files::ApplyDirStat(nodes[child_at[k]], std::move(stats[k]));
    files::ApplyDirStat(&self, self_now->Stat);
  } else {
    all_kept = false;
    for (size_t k = 0; k < child_abs.size(); ++k) files::FillDirStat(nodes[child_at[k]], child_abs[k]);
  }
  listing->Permissions = self.Permissions;
  listing->Modified = self.Modified;
  listing->Created = self.Created;
  listing->Symlink = self.Symlink;
  for (const auto& f : listing->Files) {
    if (!f.Symlink) continue;
    // A link's target is read afresh each time.
    all_kept = false;
    auto rp = core_.resolveEntryIO(f.Path);
    if (!rp || rp->isVirtual || rp->abs.empty()) continue;
    auto st = files::ReadDirStat(rp->abs);
    if (st && st->Symlink) listing->SymlinkTargets[f.Path] = *st->Symlink;
  }
  if (facts) {
    facts->all_kept = all_kept && self_now.has_value();
    facts->self_abs = std::move(abs.back());
    facts->self = std::move(self_now);
  }
}

namespace {

std::vector<files::MediaKindStat> mediaKindsFromStats(const stats::Statistics& s) {
  std::vector<files::MediaKindStat> kinds{{"image", 0, 0}, {"video", 0, 0}, {"audio", 0, 0}, {"pdf", 0, 0}};
  for (const auto& row : s.Extensions) {
    files::MediaKind kind = files::mediaKindOfExtension(row.Extension);
    for (auto& k : kinds) {
      if (!kind.empty() && k.ID == kind) {
        k.Files += static_cast<int>(row.Files);
        k.Bytes += row.Bytes;
      }
    }
  }
  return kinds;
}

std::vector<files::MediaFormat> mediaFormatsFromStats(std::string_view kind, std::string_view ext,
                                                      const stats::Statistics& s) {
  std::vector<std::string> filter = files::mediaExtensions(kind);
  if (!base::TrimSpace(ext).empty()) {
    auto fmt = files::ResolveMediaFormat(ext);
    if (!fmt) return {};
    filter = fmt->Extensions;
  }
  std::map<std::string, int64_t> totals;
  for (const auto& row : s.Extensions) {
    if (files::mediaKindOfExtension(row.Extension) != kind) continue;
    if (!files::MatchesMediaExtension(row.Extension, filter)) continue;
    if (auto group = files::MediaFormatGroupOf(row.Extension)) totals[group->ID] += row.Files;
  }
  std::vector<files::MediaFormat> out;
  for (auto& f : files::MediaFormatTable()) {
    auto it = totals.find(f.ID);
    if (it == totals.end() || it->second <= 0) continue;
    f.Files = static_cast<int>(it->second);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Status ProjectReads::fillMediaStats(const base::Context& ctx, const files::MediaOpts& opts,
                                    files::MediaListing& out) {
  auto s = ZAR_TRY(stats_.stats(ctx, opts.ExcludeVolumes, true));
  out.Kinds = mediaKindsFromStats(s);
  out.Formats = mediaFormatsFromStats(out.Kind, out.Ext, s);
  return {};
}

Result<MediaBody> ProjectReads::mediaListingBody(const std::shared_ptr<files::Store>& st,
                                                 const files::MediaOpts& opts) {
  const files::MediaKind kind = files::ParseMediaKind(opts.Kind);
  if (kind.empty()) return MediaBody{};
  std::vector<std::string> filter = files::mediaExtensions(kind);
  if (!base::TrimSpace(opts.Ext).empty()) {
    auto fmt = files::ResolveMediaFormat(opts.Ext);
    if (!fmt) return MediaBody{};
    filter = std::move(fmt->Extensions);
  }
  const std::string volume(base::TrimSpace(opts.Volume));
  // The folder list is a grouped query over the whole index (often answered from the
  // cache) and the page a query of its own: neither waits for the other.
  Result<std::vector<files::DirNode>> folders;
  std::jthread folder_task([&] { folders = stats_.cachedMediaFolders(*st, filter, opts); });
  auto page = files::MediaPage(*st, volume, opts.ExcludeVolumes, filter, base::TrimSpace(opts.Folder),
                               base::TrimSpace(opts.Query), opts.Offset, opts.Limit, opts.Sort, opts.Order);
  folder_task.join();
  if (!folders) return Fail(folders.error());
  if (!page) return Fail(page.error());
  return MediaBody{std::move(*folders), page->Total, std::move(page->Files)};
}

Result<files::MediaListing> ProjectReads::Media(const base::Context& ctx, const files::MediaOpts& opts) {
  std::shared_ptr<files::Store> st;
  std::string volume(base::TrimSpace(opts.Volume));
  if (!volume.empty()) {
    ZAR_CHECK(index_.ensureVolumeIndexReadable(ctx, volume));
    auto lk = core_.lock();
    auto opened = core_.ensureVolumeIndexLocked(volume, false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  } else {
    auto fr = index_.indexForFolderRead();
    if (!fr) return Fail(fr.error());
    if (fr->ready && fr->store) {
      st = std::move(fr->store);
    } else {
      auto readable = index_.ensureIndexReadable(ctx);
      if (!readable) return Fail(readable.error());
      st = std::move(*readable);
    }
  }

  files::MediaListing out;
  out.Kind = files::ParseMediaKind(opts.Kind);
  out.Folder = std::string(base::TrimSpace(opts.Folder));
  out.Ext = std::string(base::TrimSpace(opts.Ext));
  out.Query = std::string(base::TrimSpace(opts.Query));
  ZAR_CHECK(fillMediaStats(ctx, opts, out));
  if (out.Kind.empty() || !st) return out;

  auto body = ZAR_TRY(mediaListingBody(st, opts));
  out.Folders = std::move(body.Folders);
  out.TotalFiles = static_cast<int>(body.Total);
  out.Files = std::move(body.Files);
  out.Offset = opts.Offset < 0 ? 0 : opts.Offset;
  int64_t returned = static_cast<int64_t>(out.Files.size());
  int limit = opts.Limit <= 0 ? 100 : opts.Limit;
  out.Truncated = out.Offset + returned < body.Total && returned >= limit;
  return out;
}


}  // namespace zar::app
