// The engine's file reads: one index record, content windows, serving, status, EXIF
// and text analysis, duplicates, folder listings with their file-system facts, the
// media library, and the preparation of a volume's index for reading. Paths resolve
// under mu_; no read holds mu_ while it touches the disk or runs SQL.
#include <string>
#include <utility>

#include "app/engine.h"
#include "app/errors.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/content.h"
#include "files/query/duplicates.h"
#include "files/index/errors.h"
#include "files/scan/exif.h"
#include "files/query/folder_listing.h"
#include "files/query/listing.h"
#include "files/query/media_library.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "files/scan/textindex.h"
#include "files/query/virtual_listing.h"

namespace zar::app {

namespace {

files::KnownDirs knownDirsOf(const std::optional<std::set<std::string>>& dirs) {
  if (!dirs) return {};
  return files::KnownDirs(dirs->begin(), dirs->end());
}

// A scan started by a read: "scan already running" lets the read go on with whatever
// the index holds.
Status scanForRead(Engine& e, const base::Context& ctx, std::string_view volume) {
  auto [totals, st] = e.ScanVolumeWithOptions(ctx, volume);
  (void)totals;
  if (!st && !st.error().Is(ErrScanRunning)) return st;
  return {};
}


}  // namespace

Status Engine::ensureVolumeIndexReadable(const base::Context& ctx, std::string_view id) {
  bool sharded = false;
  std::shared_ptr<files::Store> st;
  {
    std::lock_guard lk(mu_);
    sharded = volumeUsesShardLocked(id);
    auto opened = ensureVolumeIndexLocked(id, false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }
  if (!sharded) return {};
  if (st) {
    auto meta = st->MetaVolume(id);
    if (!meta) return Fail(meta.error());
    if (*meta) return {};
  }
  return scanForRead(*this, ctx, id);
}

Result<std::pair<std::vector<files::Record>, files::Meta>> Engine::allIndexedRecords(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  auto loaded = loadOrScan(ctx);
  if (!loaded) return Fail(loaded.error());
  auto shards = existingShards();
  if (!shards) return Fail(shards.error());
  for (const auto& st : *shards) {
    auto rows = st->All();
    if (!rows) return Fail(rows.error());
    loaded->first.insert(loaded->first.end(), std::make_move_iterator(rows->begin()),
                         std::make_move_iterator(rows->end()));
  }
  return std::move(*loaded);
}

std::string Engine::publicObjectURL(std::string_view /*path*/) {
  // Public object addresses come from remote volumes, not built yet: none is known.
  return {};
}

Result<files::Record> Engine::File(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(ctx.Err());
  auto rp = resolveIO(path);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    files::Record r = files::HydrateRecordPath(files::RecordFromVirtual(rp->virtualRecord));
    r.URL = publicObjectURL(r.Path);
    return r;
  }
  ZAR_CHECK(ensureVolumeIndexReadable(ctx, rp->volume));
  if (rp->volume == "home") ZAR_CHECK(ensureIndexForLookup(ctx));
  std::shared_ptr<files::Store> st;
  {
    std::lock_guard lk(mu_);
    auto opened = ensureVolumeIndexLocked(rp->volume, false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }
  if (!st) return Fail(Errorf("file not found: %s", rp->canonical));
  auto row = getIndexRecord(*st, *rp);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Errorf("file not found: %s", rp->canonical));
  files::Record r = files::HydrateRecordPath(**row);
  r.URL = publicObjectURL(r.Path);
  return r;
}

Result<files::Content> Engine::Content(const base::Context& ctx, std::string_view path, int64_t offset,
                                       int64_t length) {
  auto rp = resolveIO(path);
  if (!rp) return Fail(rp.error());
  // Members of virtual volumes are read through their provider.
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    return readVirtualContent(ctx, offset, length, *rp);
  }
  {
    std::lock_guard lk(mu_);
    ZAR_CHECK(refuseOfflineReadLocked(rp->volume));
  }
  // The volume root is passed so that a link inside the volume cannot serve a file
  // from outside it.
  return files::ReadContentAt(rp->abs, rp->canonical, offset, length, rp->root);
}

Result<files::ServeFile> Engine::OpenForServe(const base::Context& ctx, std::string_view path) {
  auto rp = resolveIO(path);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    return openVirtualForServe(ctx, *rp);
  }
  {
    std::lock_guard lk(mu_);
    ZAR_CHECK(refuseOfflineReadLocked(rp->volume));
  }
  return files::OpenForServeAt(rp->abs, rp->root);
}

Result<FileStat> Engine::Stat(std::string_view path) {
  auto rp = resolveIO(path);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) {
    if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
    FileStat out;
    out.Name = rp->virtualRecord.Name;
    out.Size = rp->virtualRecord.Size;
    out.Modified = rp->virtualRecord.Modified;
    return out;
  }
  {
    std::lock_guard lk(mu_);
    ZAR_CHECK(refuseOfflineReadLocked(rp->volume));
  }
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

Result<files::EXIF> Engine::EXIF(const base::Context& /*ctx*/, std::string_view path) {
  auto rp = resolvedMemberFile(path);
  if (!rp) return Fail(rp.error());
  return files::ReadEXIF(rp->root, rp->rel);
}

Result<files::TextAnalysis> Engine::Analysis(const base::Context& /*ctx*/, std::string_view path) {
  auto rp = resolvedMemberFile(path);
  if (!rp) return Fail(rp.error());
  return files::AnalyzeText(rp->root, rp->rel);
}

Result<std::vector<files::DupGroup>> Engine::Duplicates(const base::Context& ctx,
                                                        const std::vector<std::string>& excluded) {
  auto all = allIndexedRecords(ctx);
  if (!all) return Fail(all.error());
  return files::SameHashGroups(files::RecordsExcludeVolumes(std::move(all->first), excluded));
}

namespace {

// The view of a virtual volume's folder: from the virtual rows the shared index holds,
// or, when they give nothing there, from the provider asked live. Writes nothing.
Result<files::Listing> listingVirtual(Engine& e, const base::Context& ctx, std::string_view volume,
                                      std::string_view dir, const files::BrowseOpts& opts) {
  config::Volume row;
  std::shared_ptr<files::Store> st;
  {
    auto lk = e.lock();
    auto found = e.virtualVolumeLocked(volume);
    if (!found) return Fail(found.error());
    row = std::move(*found);
    auto opened = e.ensureStore(false);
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
  auto live = e.lazyVirtualChildren(ctx, dir, row);
  if (!live) return Fail(live.error());
  if (live->empty()) return out;
  files::BrowseOpts o = opts;
  o.Volume = std::string(volume);
  return files::ListingBrowse(*live, files::KnownDirs{}, files::MustSlash(dir), std::move(o));
}

}  // namespace

// What Listing and ChildNames read: a virtual volume's view, or an index store (null
// when the volume was never scanned) with the directory set.
struct Engine::FolderSource {
  std::optional<files::Listing> virtual_listing;
  std::shared_ptr<files::Store> store;
  files::KnownDirs dirs;
  bool scanned = false;
};

Result<Engine::FolderSource> Engine::folderSource(const base::Context& ctx, const files::ListingDir& ld) {
  FolderSource src;
  const std::string& volume = ld.Opts.Volume;
  if (!volume.empty()) {
    bool is_virtual = false;
    {
      std::lock_guard lk(mu_);
      for (const auto& v : cfg_.Volumes) {
        if (v.ID == volume) is_virtual = v.Kind == "virtual";
      }
    }
    if (is_virtual) {
      auto l = listingVirtual(*this, ctx, volume, ld.Dir, ld.Opts);
      if (!l) return Fail(l.error());
      src.virtual_listing = std::move(*l);
      return src;
    }
    ZAR_CHECK(ensureVolumeIndexReadable(ctx, volume));
    {
      std::lock_guard lk(mu_);
      auto opened = ensureVolumeIndexLocked(volume, false);
      if (!opened) return Fail(opened.error());
      src.store = std::move(*opened);
      src.dirs = files::KnownDirs(dirs_.begin(), dirs_.end());
    }
    if (src.store) {
      auto meta = src.store->MetaVolume(volume);
      if (!meta) return Fail(meta.error());
      src.scanned = meta->has_value();
    }
    return src;
  }
  auto fr = indexForFolderRead();
  if (!fr) return Fail(fr.error());
  src.store = std::move(fr->store);
  src.dirs = knownDirsOf(fr->dirs);
  src.scanned = fr->ready;
  return src;
}

Result<files::Listing> Engine::Listing(const base::Context& ctx, std::string_view path,
                                       const files::BrowseOpts* opts) {
  files::BrowseOpts o = opts ? *opts : files::BrowseOpts{};
  auto ld = files::ResolveListingDir(path, o);
  if (!ld) return Fail(ld.error());
  auto src = folderSource(ctx, *ld);
  if (!src) return Fail(src.error());
  if (src->virtual_listing) return std::move(*src->virtual_listing);
  files::Listing out;
  if (!src->store || !src->scanned) {
    out = files::ListingBrowse({}, {}, path, o);
  } else {
    auto l = files::FolderListing(*src->store, path, src->dirs, ld->Opts);
    if (!l) return Fail(l.error());
    out = std::move(*l);
  }
  statListingDirs(&out);
  return out;
}

Result<std::vector<std::string>> Engine::ChildNames(const base::Context& ctx, std::string_view path) {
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
  return files::FolderChildNames(*src->store, path, src->dirs, ld->Opts);
}

void Engine::fillDirStat(files::DirNode* node) {
  if (!node || node->Path.empty()) return;
  auto rp = resolveIO(node->Path);
  if (!rp || rp->isVirtual || rp->abs.empty()) return;
  files::FillDirStat(node, rp->abs);
}

void Engine::statListingDirs(files::Listing* listing) {
  if (!listing) return;
  for (auto& d : listing->Dirs) fillDirStat(&d);
  files::DirNode self;
  self.Path = listing->Dir.empty() ? files::FormatZarPath("home", "") : listing->Dir;
  fillDirStat(&self);
  listing->Permissions = self.Permissions;
  listing->Modified = self.Modified;
  listing->Created = self.Created;
  listing->Symlink = self.Symlink;
}

Status Engine::fillMediaStats(const base::Context& /*ctx*/, const files::MediaOpts& /*opts*/,
                              files::MediaListing& /*out*/) {
  // The per-kind and per-format counts come from the project statistics, which are not
  // built yet: until they are, both lists stay empty.
  return {};
}

Result<files::MediaListing> Engine::Media(const base::Context& ctx, const files::MediaOpts& opts) {
  std::shared_ptr<files::Store> st;
  std::string volume(base::TrimSpace(opts.Volume));
  if (!volume.empty()) {
    ZAR_CHECK(ensureVolumeIndexReadable(ctx, volume));
    std::lock_guard lk(mu_);
    auto opened = ensureVolumeIndexLocked(volume, false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  } else {
    auto fr = indexForFolderRead();
    if (!fr) return Fail(fr.error());
    if (fr->ready && fr->store) {
      st = std::move(fr->store);
    } else {
      auto readable = ensureIndexReadable(ctx);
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

  std::vector<std::string> exts = files::mediaExtensions(out.Kind);
  if (!out.Ext.empty()) {
    // A format narrows the kind's extensions to its own.
    if (auto fmt = files::ResolveMediaFormat(out.Ext)) {
      std::vector<std::string> kept;
      for (const auto& e : exts) {
        if (files::MatchesMediaExtension(e, fmt->Extensions)) kept.push_back(e);
      }
      exts = std::move(kept);
    } else {
      exts.clear();
    }
  }
  auto folders = files::mediaFolderStats(*st, volume, opts.ExcludeVolumes, exts, out.Query);
  if (!folders) return Fail(folders.error());
  auto page = files::MediaPage(*st, volume, opts.ExcludeVolumes, exts, out.Folder, out.Query, opts.Offset, opts.Limit,
                               opts.Sort, opts.Order);
  if (!page) return Fail(page.error());
  out.Folders = std::move(*folders);
  out.TotalFiles = static_cast<int>(page->Total);
  out.Files = std::move(page->Files);
  out.Offset = opts.Offset < 0 ? 0 : opts.Offset;
  int64_t returned = static_cast<int64_t>(out.Files.size());
  int limit = opts.Limit <= 0 ? 100 : opts.Limit;
  out.Truncated = out.Offset + returned < page->Total && returned >= limit;
  return out;
}

Result<std::vector<std::shared_ptr<files::Store>>> Engine::existingShards() {
  std::vector<std::shared_ptr<files::Store>> shards;
  std::lock_guard lk(mu_);
  for (const auto& v : cfg_.Volumes) {
    if (!volumeUsesShardLocked(v.ID)) continue;
    auto st = ensureVolumeIndexLocked(v.ID, false);
    if (!st) return Fail(st.error());
    if (*st) shards.push_back(std::move(*st));
  }
  return shards;
}

}  // namespace zar::app
