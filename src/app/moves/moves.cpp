// The public moves, copies and renames with the planning of several sources into one
// folder, and the creation of new folders and files.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <unordered_set>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/core/move_entry.h"
#include "app/moves/project_moves.h"
#include "app/trash/project_trash.h"
#include "app/types/project_types.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// folder joined with name; name alone at the top.
std::string joinChild(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

// ---- Public operations ----

Result<std::string> ProjectMoves::Rename(const base::Context& ctx, std::string_view path, std::string_view new_name) {
  const std::string from = files::MustSlash(path);
  ZAR_CHECK(files::ValidName(new_name));
  const std::string to = joinChild(files::MustSlash(files::ParentDir(from)), new_name);
  return relocatePath(ctx, from, to, "rename");
}

Result<std::string> ProjectMoves::relocatePath(const base::Context& ctx, std::string_view from, std::string_view to,
                                               std::string_view reason) {
  IndexEvent ev;
  Result<std::vector<std::string>> out;
  {
    auto lk = core_.lock();
    out = relocateWithStagesLocked(ctx, {Pair{std::string(from), std::string(to)}}, reason, nullptr, nullptr, ev);
  }
  if (!out) return Fail(out.error());
  if (!ev.Reason.empty()) core_.events().publish(ev);
  if (out->empty()) return std::string(to);
  return out->front();
}

Result<std::vector<std::string>> ProjectMoves::Move(const base::Context& ctx, const std::vector<std::string>& paths,
                                                    std::string_view dest_dir) {
  IndexEvent ev;
  Result<std::vector<std::string>> out;
  {
    auto lk = core_.lock();
    out = moveLocked(ctx, paths, dest_dir, ev);
  }
  if (out && !ev.Reason.empty()) core_.events().publish(ev);
  return out;
}

Result<std::vector<std::string>> ProjectMoves::Copy(const base::Context& ctx, const std::vector<std::string>& paths,
                                                    std::string_view dest_dir) {
  IndexEvent ev;
  Result<std::vector<std::string>> out;
  {
    auto lk = core_.lock();
    out = copyLocked(ctx, paths, dest_dir, ev);
  }
  if (out && !ev.Reason.empty()) core_.events().publish(ev);
  return out;
}

Result<std::string> ProjectMoves::CopyTo(const base::Context& ctx, std::string_view src, std::string_view dest) {
  IndexEvent ev;
  Result<std::vector<std::string>> out;
  {
    auto lk = core_.lock();
    out = copyPairsWithStagesLocked(ctx, {Pair{std::string(src), std::string(dest)}}, nullptr, ev);
  }
  if (!out) return Fail(out.error());
  if (!ev.Reason.empty()) core_.events().publish(ev);
  if (out->empty()) return std::string(dest);
  return out->front();
}

Result<std::string> ProjectMoves::Mkdir(const base::Context& ctx, std::string_view dir, std::string_view name) {
  ZAR_CHECK(files::ValidName(name));
  const std::string path = joinChild(files::MustSlash(dir), name);
  IndexEvent ev;
  Status st;
  {
    auto lk = core_.lock();
    st = mkdirLocked(ctx, path, ev);
  }
  if (!st) return Fail(st.error());
  if (!ev.Reason.empty()) core_.events().publish(ev);
  return canonicalOr(path);
}

Result<std::string> ProjectMoves::Create(const base::Context& ctx, std::string_view dir, std::string_view name) {
  ZAR_CHECK(files::ValidName(name));
  const std::string path = joinChild(files::MustSlash(dir), name);
  IndexEvent ev;
  Status st;
  {
    auto lk = core_.lock();
    st = createLocked(ctx, path, ev);
  }
  if (!st) return Fail(st.error());
  if (!ev.Reason.empty()) core_.events().publish(ev);
  return canonicalOr(path);
}

std::string ProjectMoves::canonicalOr(const std::string& path) {
  auto rp = core_.resolveIO(path);
  return rp ? rp->canonical : path;
}

// ---- Moves and copies into a folder ----

Result<std::vector<ProjectMoves::Pair>> ProjectMoves::planPairsLocked(const base::Context& ctx,
                                                                      const std::vector<std::string>& paths,
                                                                      std::string_view dest_dir, bool move) {
  ZAR_CHECK(ctx.Err());
  const std::string dir = files::MustSlash(dest_dir);
  ZAR_CHECK(core_.writableZarDirLocked(dir));

  std::vector<std::string> sources;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths) {
    std::string clean = files::MustSlash(p);
    if (clean.empty()) return Fail(files::ErrProjectRoot);
    if (seen.insert(clean).second) sources.push_back(std::move(clean));
  }
  ZAR_CHECK(ProjectTrash::refuseOverlap(sources));

  std::vector<Pair> pairs;
  std::map<std::string, std::string, std::less<>> claimed;  // destination -> source
  for (const auto& src : sources) {
    std::string dest = joinChild(dir, files::LastSegment(src));
    if (dest == src) {
      if (move) continue;
      return Fail(Errorf("%w: %s", ErrDestinationExists, dest));
    }
    if (files::InsideTree(src, dir)) return Fail(Errorf("%w: %s", ErrMoveIntoItself, src));
    if (auto it = claimed.find(dest); it != claimed.end()) {
      return Fail(Errorf("%w: %s and %s both want %s", ErrDestinationExists, it->second, src, dest));
    }
    claimed.emplace(dest, src);
    pairs.push_back(Pair{src, std::move(dest)});
  }
  return pairs;
}

Result<std::vector<std::string>> ProjectMoves::moveLocked(const base::Context& ctx,
                                                          const std::vector<std::string>& paths,
                                                          std::string_view dest_dir, IndexEvent& ev) {
  ev = IndexEvent{};
  auto pairs = ZAR_TRY(planPairsLocked(ctx, paths, dest_dir, true));
  if (pairs.empty()) return std::vector<std::string>{};
  return relocateWithStagesLocked(ctx, pairs, "move", nullptr, nullptr, ev);
}

Result<std::vector<std::string>> ProjectMoves::copyLocked(const base::Context& ctx,
                                                          const std::vector<std::string>& paths,
                                                          std::string_view dest_dir, IndexEvent& ev) {
  ev = IndexEvent{};
  auto pairs = ZAR_TRY(planPairsLocked(ctx, paths, dest_dir, false));
  return copyPairsWithStagesLocked(ctx, pairs, nullptr, ev);
}

// ---- New folders and files ----

Status ProjectMoves::mkdirLocked(const base::Context& ctx, std::string_view path, IndexEvent& ev) {
  return makeEntryLocked(ctx, path, true, ev);
}

Status ProjectMoves::createLocked(const base::Context& ctx, std::string_view path, IndexEvent& ev) {
  return makeEntryLocked(ctx, path, false, ev);
}

Status ProjectMoves::makeEntryLocked(const base::Context& ctx, std::string_view path, bool folder, IndexEvent& ev) {
  ev = IndexEvent{};
  ZAR_CHECK(ctx.Err());
  const std::string clean = files::MustSlash(path);
  if (clean.empty()) return Fail(files::ErrProjectRoot);
  auto rp = ZAR_TRY(core_.ensureWritableParentLocked(clean));
  auto abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
  const Error exists = Errorf("%w: %s", ErrDestinationExists, rp.canonical);
  if (auto there = base::Lstat(abs); there) {
    return Fail(exists);
  } else if (!there.error().Is(base::ErrNotExist)) {
    return Fail(there.error());
  }
  if (folder) {
    if (::mkdir(abs.c_str(), 0755) != 0) {
      if (errno == EEXIST) return Fail(exists);
      return Fail(base::OsErr("mkdir", abs, errno));
    }
  } else if (auto st = writeNewFile(abs, starterFor(rp.rel), 0644); !st) {
    // Someone else created it since the check: theirs stays untouched.
    if (st.error().Is(base::ErrExist)) return Fail(exists);
    return st;
  }
  auto store = ZAR_TRY(core_.ensureStore(true));
  ZAR_CHECK(core_.ensureDirs());
  ZAR_CHECK(index_.applyLocked(ctx, {rp.canonical}));
  ev = ZAR_TRY(core_.commitIndex(*store, {rp.canonical}, folder ? "mkdir" : "create"));
  return {};
}

// ---- Seams ----

std::string ProjectMoves::starterFor(std::string_view rel) { return typeStarter(core_, rel); }

}  // namespace zar::app
