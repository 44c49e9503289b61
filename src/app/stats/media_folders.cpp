// The media folder cache: the folder list of a media listing needs a grouped query over
// the whole index, so it is kept in memory and on disk under an identity made of the
// index state and the listing's filters, dropped whole after every successful scan and
// warmed again after every statistics rebuild.
#include <algorithm>
#include <array>
#include <string_view>

#include "app/core/core.h"
#include "app/stats/project_stats.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/store.h"
#include "project/project.h"

namespace zar::app {
namespace {

// A folder list is a few kilobytes to a few megabytes; anything larger is not ours.
constexpr size_t kFolderFileLimit = size_t(1) << 30;

// The default page of each kind, in the order the warm-up fills them.
constexpr std::array<std::string_view, 4> kPrewarmKinds{"image", "video", "audio", "pdf"};

std::string mediaFolderCacheDir(const std::string& root) {
  return base::Join(project::Dir(root), "cache", "media-folders");
}

struct mediaFolderIdentityDoc {
  std::string base, volume, kind, ext, query;
  std::vector<std::string> filterExts;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("base", &mediaFolderIdentityDoc::base),
                        Field("volume", &mediaFolderIdentityDoc::volume, OmitEmpty),
                        Field("kind", &mediaFolderIdentityDoc::kind, OmitEmpty),
                        Field("ext", &mediaFolderIdentityDoc::ext, OmitEmpty),
                        Field("query", &mediaFolderIdentityDoc::query, OmitEmpty),
                        Field("filterExts", &mediaFolderIdentityDoc::filterExts, OmitEmpty));
  }
};

struct mediaFolderCacheDoc {
  std::string identity;
  std::vector<files::DirNode> folders;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("identity", &mediaFolderCacheDoc::identity),
                        json::Field("folders", &mediaFolderCacheDoc::folders));
  }
};

// Every file of the cache folder; derived data, so a file that stays only costs a query.
void purgeMediaFolderCache(const std::string& root) {
  const std::string dir = mediaFolderCacheDir(root);
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.IsDir()) (void)base::RemoveAll(base::Join(dir, e.name));
  }
}

}  // namespace

std::string mediaFolderCachePath(const std::string& root, std::string_view identity) {
  return base::Join(mediaFolderCacheDir(root), std::string(identity) + ".json");
}

Result<std::string> mediaFolderCacheIdentity(const files::Store& store, const std::vector<std::string>& filter,
                                             const files::MediaOpts& opts) {
  mediaFolderIdentityDoc doc;
  doc.base = ZAR_TRY(statsCacheIdentity(&store, opts.ExcludeVolumes));
  doc.volume = std::string(base::TrimSpace(opts.Volume));
  doc.kind = std::string(base::TrimSpace(opts.Kind));
  doc.ext = std::string(base::TrimSpace(opts.Ext));
  doc.query = std::string(base::TrimSpace(opts.Query));
  doc.filterExts = filter;
  std::sort(doc.filterExts.begin(), doc.filterExts.end());
  auto text = ZAR_TRY(json::Encode(doc));
  return base::Sha256Hex(text);
}

Result<std::optional<std::vector<files::DirNode>>> loadCachedMediaFolders(const std::string& root,
                                                                         std::string_view identity) {
  using Folders = std::optional<std::vector<files::DirNode>>;
  if (identity.empty()) return Folders{};
  auto text = base::ReadFileLimited(mediaFolderCachePath(root, identity), kFolderFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return Folders{};
    return Fail(text.error());
  }
  mediaFolderCacheDoc doc;
  if (!json::Decode(*text, doc) || doc.identity != identity) return Folders{};
  return Folders(std::move(doc.folders));
}

Status persistCachedMediaFolders(const std::string& root, std::string_view identity,
                                 const std::vector<files::DirNode>& folders) {
  if (identity.empty()) return {};
  ZAR_CHECK(base::MkdirAll(mediaFolderCacheDir(root), 0755));
  auto text = ZAR_TRY(json::Encode(mediaFolderCacheDoc{std::string(identity), folders}));
  return base::WriteFileAtomic(mediaFolderCachePath(root, identity), text, 0644);
}

void ProjectStats::rememberMediaFolders(const std::string& identity, const std::vector<files::DirNode>& folders) {
  if (identity.empty()) return;
  std::unique_lock lk(mediaFolderMu_);
  mediaFolderMem_[identity] = folders;
}

Result<std::vector<files::DirNode>> ProjectStats::cachedMediaFolders(const files::Store& store,
                                                                     const std::vector<std::string>& filter,
                                                                     const files::MediaOpts& opts) {
  const std::string identity = ZAR_TRY(mediaFolderCacheIdentity(store, filter, opts));
  {
    std::shared_lock lk(mediaFolderMu_);
    if (auto it = mediaFolderMem_.find(identity); it != mediaFolderMem_.end()) return it->second;
  }
  if (auto hit = ZAR_TRY(loadCachedMediaFolders(core_.Root, identity))) {
    rememberMediaFolders(identity, *hit);
    return std::move(*hit);
  }
  auto folders = ZAR_TRY(files::mediaFolderStats(store, base::TrimSpace(opts.Volume), opts.ExcludeVolumes, filter,
                                                 base::TrimSpace(opts.Query)));
  (void)persistCachedMediaFolders(core_.Root, identity, folders);
  rememberMediaFolders(identity, folders);
  return folders;
}

void ProjectStats::clearMediaFolderCache() {
  {
    std::unique_lock lk(mediaFolderMu_);
    mediaFolderMem_.clear();
  }
  if (!core_.Root.empty()) purgeMediaFolderCache(core_.Root);
}

void ProjectStats::prewarmMediaFolderCaches() {
  auto st = core_.sharedStore(false);
  if (!st || !*st) return;
  for (std::string_view kind : kPrewarmKinds) {
    if (statsRebuildStop_.load()) return;
    files::MediaOpts opts;
    opts.Kind = std::string(kind);
    auto folders = cachedMediaFolders(**st, files::mediaExtensions(kind), opts);
    if (!folders) {
      core_.logEvent("warn", "media-folder-prewarm", {"kind", kind, "err", folders.error().Message()});
    }
  }
}

}  // namespace zar::app
