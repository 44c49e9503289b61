#include "app/site/kept_plays.h"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/paths.h"
#include "files/index/shards.h"
#include "platform/folder_changes.h"
#include "site/catalog.h"

namespace zar::app {
namespace {

// A bundle of more folders and files than this is served as before, opened for every
// request.
constexpr size_t kMaxWatched = 16384;

bool sameStamp(const base::FileInfo& a, const base::FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

size_t costOf(const std::string& key, const site::LiveResult& r) {
  return key.size() + r.HTML.size() + r.ContentType.size() + sizeof(site::LiveResult);
}

}  // namespace

struct keptPlays::opened {
  std::string name;  // as the caller names it
  std::string out_abs;
  std::string stamp_abs;
  base::FileInfo stamp;
  std::unique_ptr<platform::FolderSetChanges> watch;
  uint64_t gen = 0;  // the watch's count when the export was opened
  std::set<std::string> folders;  // watched for their entries
  std::set<std::string> files;    // watched themselves, whatever name they change through
  std::unique_ptr<site::Player> player;
  // Guarded by keptPlays::mu_.
  std::unordered_map<std::string, site::LiveResult> answers;
};

keptPlays::keptPlays(std::string root) : root_(std::move(root)) {}

keptPlays::~keptPlays() = default;

size_t keptPlays::pages() const {
  std::lock_guard lk(mu_);
  return pages_;
}

size_t keptPlays::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

bool keptPlays::current(const opened& o) {
  // The count first: a change between the two looks moves it.
  std::optional<uint64_t> gen = o.watch->Generation();
  if (!gen || *gen != o.gen) return false;
  auto stamp = base::Stat(o.stamp_abs);
  return stamp && sameStamp(*stamp, o.stamp);
}

std::shared_ptr<keptPlays::opened> keptPlays::open(std::string_view out, std::optional<base::FileInfo>* refused) {
  auto o = std::make_shared<opened>();
  o->name = std::string(out);
  std::string rel = files::MustSlash(out);
  if (rel.empty()) return nullptr;
  o->out_abs = files::AbsFromRel(root_, rel);
  if (!files::WithinVolume(root_, o->out_abs)) return nullptr;
  o->stamp_abs = base::Join(o->out_abs, files::kCompileStamp);
  // A folder inside an export has its stamp further up: it is opened for each request.
  auto before = base::Stat(o->stamp_abs);
  if (!before) return nullptr;
  // What stays so while the stamp does is not tried again for every request.
  auto refuse = [&] {
    *refused = *before;
    return nullptr;
  };
  if (!platform::FolderChanges::ShowsChangesOf(o->stamp_abs)) return refuse();
  o->watch = platform::FolderSetChanges::Make();
  if (!o->watch) return nullptr;
  if (!o->watch->Add(o->out_abs)) return refuse();
  // Every folder is watched before its entries are listed, so a folder swapped while
  // the set is made moves the count between these two looks.
  std::optional<uint64_t> first = o->watch->Generation();
  if (!first) return nullptr;
  bool watched = true;
  bool changed = false;
  base::Walk(base::Join(o->out_abs, "_bundle"), [&](const std::string& path, const base::DirEntry& entry,
                                                    const Error* err) {
    if (err) {
      changed = true;
      return base::WalkAction::Stop;
    }
    // A link is never watched in place of what it names: pages read through one are
    // composed for every request.
    if (!entry.IsDir() && entry.type != base::FileType::Regular) return base::WalkAction::Continue;
    if (o->folders.size() + o->files.size() >= kMaxWatched || !o->watch->Add(path)) {
      watched = false;
      return base::WalkAction::Stop;
    }
    (entry.IsDir() ? o->folders : o->files).insert(path);
    return base::WalkAction::Continue;
  });
  if (changed) return nullptr;
  if (!watched) return refuse();
  std::optional<uint64_t> gen = o->watch->Generation();
  if (!gen || *gen != *first) return nullptr;
  // The same stamp before the watches and after them: the folders watched are the
  // export's at its path, not those of an export moved away meanwhile.
  auto after = base::Stat(o->stamp_abs);
  if (!after || !sameStamp(*before, *after)) return nullptr;
  if (!o->files.contains(site::catalogAbs(o->out_abs))) return refuse();
  o->gen = *gen;
  o->stamp = *after;
  auto player = site::OpenPlayer(root_, rel);
  if (!player) return nullptr;
  o->player = std::move(*player);
  return o;
}

void keptPlays::keep(opened& o, std::string key, site::LiveResult answer) {
  const size_t cost = costOf(key, answer);
  if (cost > kMaxBytes) return;
  std::lock_guard lk(mu_);
  // Only the export now in use keeps answers: one replaced meanwhile is on its way out.
  auto at = exports_.find(o.name);
  if (at == exports_.end() || at->second.get() != &o) return;
  if (pages_ + 1 > kMaxPages || bytes_ + cost > kMaxBytes) {
    for (auto& [name, e] : exports_) e->answers.clear();
    pages_ = 0;
    bytes_ = 0;
  }
  auto [it, added] = o.answers.try_emplace(std::move(key), std::move(answer));
  if (!added) return;
  pages_ += 1;
  bytes_ += cost;
}

std::shared_ptr<keptPlays::opened> keptPlays::replace(std::string_view out) {
  std::optional<base::FileInfo> refused;
  {
    std::lock_guard lk(mu_);
    if (auto it = refused_.find(out); it != refused_.end()) refused = it->second;
  }
  if (refused) {
    auto stamp = base::Stat(base::Join(files::AbsFromRel(root_, files::MustSlash(out)), files::kCompileStamp));
    if (stamp && sameStamp(*stamp, *refused)) return nullptr;
    refused.reset();
  }
  std::shared_ptr<opened> o = open(out, &refused);
  std::lock_guard lk(mu_);
  if (refused) {
    if (refused_.size() >= kMaxExports) refused_.clear();
    refused_[std::string(out)] = *refused;
  } else {
    refused_.erase(std::string(out));
  }
  if (auto it = exports_.find(out); it != exports_.end()) {
    pages_ -= it->second->answers.size();
    for (const auto& [k, a] : it->second->answers) bytes_ -= costOf(k, a);
    exports_.erase(it);
  }
  if (!o) return nullptr;
  if (exports_.size() >= kMaxExports) {
    exports_.clear();
    pages_ = 0;
    bytes_ = 0;
  }
  exports_.emplace(o->name, o);
  return o;
}

std::optional<Result<site::LiveResult>> keptPlays::Play(std::string_view out, std::string_view path,
                                                        std::string_view raw_query,
                                                        const std::function<site::QueryParams()>& params) {
  // The path's length first: a decoded path may hold any byte.
  std::string key = std::to_string(path.size());
  key.push_back(':');
  key.append(path).append(raw_query);
  std::shared_ptr<opened> o;
  std::optional<site::LiveResult> kept;
  {
    // One look under the lock takes the export and the answer; whether they still
    // hold is asked of the disk after it.
    std::lock_guard lk(mu_);
    if (auto it = exports_.find(out); it != exports_.end()) {
      o = it->second;
      if (auto a = o->answers.find(key); a != o->answers.end()) kept = a->second;
    }
  }
  if (o && current(*o)) {
    if (kept) return Result<site::LiveResult>(std::move(*kept));
  } else {
    // One request opens the export at a time; the others meanwhile are answered the
    // way every request was before, so a change is never a queue of opens.
    std::unique_lock opening(open_mu_, std::try_to_lock);
    if (!opening) return std::nullopt;
    std::shared_ptr<opened> now;
    {
      std::lock_guard lk(mu_);
      if (auto it = exports_.find(out); it != exports_.end() && it->second != o) now = it->second;
    }
    if (now && current(*now)) {
      // Opened by another request since this one looked.
      o = std::move(now);
    } else {
      o = replace(out);
      if (!o) return std::nullopt;
    }
  }
  site::PlayInputs inputs;
  auto answer = o->player->Play(path, params(), &inputs);
  if (!answer || !inputs.Page) return answer;
  for (const std::string& file : inputs.Files) {
    if (!o->files.contains(base::Join(o->out_abs, files::MustSlash(file)))) return answer;
  }
  // Read while nothing changed: the answer is the export's as it still is.
  if (current(*o)) keep(*o, std::move(key), *answer);
  return answer;
}

}  // namespace zar::app
