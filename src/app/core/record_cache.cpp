// The index's record cache and directory set: what reads answer from without a query,
// kept in line with each change the engine makes to the index. Everything here runs
// with the engine's main lock held, but for keptFolderRead, which reads only the view
// published under it.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "app/core/core.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "files/query/listing.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"

namespace zar::app {

namespace {

std::string homeIfEmpty(std::string_view volume) { return volume.empty() ? "home" : std::string(volume); }

bool startsWithDir(std::string_view s, std::string_view dir) {
  return !dir.empty() && s.size() > dir.size() && base::HasPrefix(s, dir) && s[dir.size()] == '/';
}

// The volume of a canonical path when it parses, else none (no volume check).
std::optional<std::string> canonicalVolume(std::string_view canonical) {
  auto parsed = files::ParseZarPath(canonical);
  if (!parsed || !base::HasPrefix(base::TrimSpace(canonical), "@")) return std::nullopt;
  return homeIfEmpty(parsed->Volume);
}

}  // namespace

void Core::dropRecordCacheLocked() {
  cache_.reset();
  ++cache_gen_;
}

Status Core::ensureDirs() {
  if (dirs_loaded_) return {};
  auto found = files::CollectDirs(Root, cfg_.Scan);
  if (!found) return Fail(found.error());
  // Keys added before the set was collected (addParentDirs) stay.
  dirs_.insert(found->begin(), found->end());
  dirs_loaded_ = true;
  dirsChanged();
  return {};
}

std::string Core::knownDirKey(std::string_view volume, std::string_view rel) {
  std::string clean = files::MustSlash(rel);
  if (clean.empty()) return files::FormatZarPath(homeIfEmpty(volume), "");
  if (volume.empty() || volume == "home") return clean;
  return files::FormatZarPath(volume, clean);
}

bool Core::knownDir(std::string_view path) const {
  if (dirs_.contains(std::string(path))) return true;
  if (!base::HasPrefix(path, "@")) return false;
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return false;
  return dirs_.contains(knownDirKey(parsed->Volume, parsed->Rel));
}

void Core::addParentDirs(std::string_view volume, std::string_view rel) {
  std::string child = files::MustSlash(rel);
  for (;;) {
    std::string parent = files::ParentDir(child);
    if (parent.empty() || parent == "." || parent == "/" || parent == child) return;
    if (dirs_.insert(knownDirKey(volume, parent)).second) dirsChanged();
    child = std::move(parent);
  }
}

void Core::dropDirPrefix(std::string_view path) {
  if (path.empty() || path.front() != '@') {
    dropDirPrefixVol("home", path);
    return;
  }
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return;
  dropDirPrefixVol(parsed->Volume, parsed->Rel);
}

void Core::dropDirPrefixVol(std::string_view volume, std::string_view rel) {
  std::string key = knownDirKey(volume, rel);
  if (std::erase_if(dirs_, [&](const std::string& k) { return k == key || startsWithDir(k, key); }) > 0) dirsChanged();
}

Status Core::refreshCacheRecord(const files::Store& st, const resolvedPath& rp) {
  auto row = getIndexRecord(st, rp);
  if (!row) return Fail(row.error());
  refreshCacheRecordKnown(rp, row->has_value());
  return {};
}

void Core::refreshCacheRecordKnown(const resolvedPath& rp, bool present) {
  if (!present) {
    filterCache([&](const files::Record& r) { return !cachePathEqual(rp.canonical, rp.rel, r); });
    return;
  }
  // The generation rises even without a loaded cache, so a load running without mu_
  // right now does not install a list that misses this row.
  cache_.reset();
  ++cache_gen_;
}

void Core::filterCache(const std::function<bool(const files::Record&)>& keep) {
  if (!cache_) return;
  size_t kept = static_cast<size_t>(std::count_if(cache_->begin(), cache_->end(), keep));
  if (kept == cache_->size()) return;
  // Copied, not moved: a listing may still be reading the list in place.
  std::vector<files::Record> out;
  out.reserve(kept);
  for (const auto& r : *cache_) {
    if (keep(r)) out.push_back(r);
  }
  cache_ = std::make_shared<const std::vector<files::Record>>(std::move(out));
}

bool Core::cachePathEqual(std::string_view canonical, std::string_view rel, const files::Record& rec) {
  // Keyed by volume as well: the same relative path in another volume is another file.
  if (auto vol = canonicalVolume(canonical); vol && *vol != homeIfEmpty(rec.Volume)) return false;
  if (rec.Path == canonical || (!rel.empty() && rec.Path == rel)) return true;
  std::string vrel = files::VolumeRelPath(rec);
  return vrel == canonical || (!rel.empty() && vrel == rel);
}

bool Core::cachePathUnder(std::string_view canonical, std::string_view rel, const files::Record& rec) {
  if (cachePathEqual(canonical, rel, rec)) return true;
  if (auto vol = canonicalVolume(canonical); vol && *vol != homeIfEmpty(rec.Volume)) return false;
  std::string vrel = files::VolumeRelPath(rec);
  return startsWithDir(rec.Path, canonical) || startsWithDir(vrel, canonical) ||
         (!rel.empty() && (startsWithDir(rec.Path, rel) || startsWithDir(vrel, rel)));
}

void Core::mergeScannedDirsLocked(std::string_view volume, bool home, const std::set<std::string>& found) {
  dirs_loaded_ = true;
  dirsChanged();
  if (home) {
    std::erase_if(dirs_, [](const std::string& k) { return k.empty() || k.front() != '@'; });
    dirs_.insert(found.begin(), found.end());
    return;
  }
  for (const auto& rel : found) dirs_.insert(files::FormatZarPath(volume, rel));
}

void Core::dropDirsLocked() {
  dirs_.clear();
  dirs_loaded_ = false;
  dirsChanged();
}

struct Core::FolderView {
  std::weak_ptr<files::Store> store;
  bool dirs_loaded = false;
  // Keyed by (volume, folder); looked up by views of both, so a read builds no key.
  struct Key {
    std::string volume;
    std::string dir;
  };
  struct KeyLess {
    using is_transparent = void;
    static std::pair<std::string_view, std::string_view> parts(const Key& k) { return {k.volume, k.dir}; }
    static std::pair<std::string_view, std::string_view> parts(std::pair<std::string_view, std::string_view> k) {
      return k;
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return parts(a) < parts(b);
    }
  };
  std::map<Key, std::shared_ptr<const std::set<std::string, std::less<>>>, KeyLess> children;
};

std::shared_ptr<const std::set<std::string, std::less<>>> Core::knownChildDirsLocked(std::string_view volume,
                                                                                      std::string_view dir) {
  // Under mu_ the published view, when there is one, is current: every change of what
  // it holds withdraws it under mu_.
  std::shared_ptr<const FolderView> view = folder_view_.load();
  if (view) {
    if (auto it = view->children.find(std::pair{volume, dir}); it != view->children.end()) return it->second;
  }
  auto found = std::make_shared<const std::set<std::string, std::less<>>>(files::KnownChildDirs(dirs_, volume, dir));
  auto next = std::make_shared<FolderView>();
  next->store = store_;
  next->dirs_loaded = dirs_loaded_;
  // A handful of folders are listed again and again; past this the keeping starts afresh.
  constexpr size_t kKept = 64;
  if (view && view->children.size() < kKept) next->children = view->children;
  next->children.insert_or_assign(FolderView::Key{std::string(volume), std::string(dir)}, found);
  folder_view_.store(std::move(next));
  return found;
}

Core::FolderRead Core::folderReadLocked(std::string_view volume, std::string_view dir) {
  FolderRead out;
  out.store = store_;
  if (dirs_loaded_) {
    out.children = knownChildDirsLocked(volume, dir);
  } else if (!folder_view_.load()) {
    auto next = std::make_shared<FolderView>();
    next->store = store_;
    folder_view_.store(std::move(next));
  }
  return out;
}

std::optional<Core::FolderRead> Core::keptFolderRead(std::string_view volume, std::string_view dir) const {
  std::shared_ptr<const FolderView> view = folder_view_.load();
  if (!view) return std::nullopt;
  FolderRead out;
  // No store in the view: the index file may have been made since, which only
  // ensureStore, under mu_, looks for. A store gone is one closed since.
  out.store = view->store.lock();
  if (!out.store) return std::nullopt;
  if (!view->dirs_loaded) return out;
  auto it = view->children.find(std::pair{volume, dir});
  if (it == view->children.end()) return std::nullopt;
  out.children = it->second;
  return out;
}

}  // namespace zar::app
