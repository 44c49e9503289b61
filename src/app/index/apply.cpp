// Applying changed paths to the index without a full scan: each path becomes a new
// folder, a new or changed file, an unchanged file, a path the watch rules skip, or a
// path that vanished; the index rows, the directory set, the record cache and the side
// stores follow, and one "watch" event sums the call up.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/index/file_index.h"
#include "app/core/core.h"
#include "app/core/side_store.h"
#include "app/errors.h"
#include "app/index/scanning.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/sync.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// The volume a path belongs to before it is resolved; paths that do not parse go with
// the home volume and are skipped when they fail to resolve.
// Events list at most this many paths, as the shared commit step does.
constexpr size_t kMaxAppliedEventPaths = 64;

// Row changes wait to be applied together: one transaction per batch rather than one
// per file keeps a move of many files near the cost of inspecting them. The bounds keep
// the rows waiting in memory small (an extracted text may be large).
constexpr size_t kMaxPendingRows = 512;
constexpr size_t kMaxPendingBytes = size_t{32} << 20;

// Threads that inspect written files ahead of their turn, at most (fewer on a smaller
// machine), and the fewest files worth starting them for.
constexpr size_t kAheadThreads = 8;
constexpr size_t kAheadMin = 16;

std::string pathVolume(std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Volume.empty()) return "home";
  return parsed->Volume;
}

}  // namespace

// What one call of applyLocked reports: the paths whose rows it wrote, and those it
// announces because their rows were already current (written by another process), each
// list in the order the paths were handled, and both merged for the event.
struct ApplyReport {
  std::vector<std::string> changed;
  std::vector<std::string> current;
  std::vector<std::string> reported;
};

// One call of applyLocked over the paths of one index store.
struct ApplyRun {
  FileIndex& e;
  const base::Context& ctx;
  std::shared_ptr<files::Store> st;
  ApplyReport& report;
  std::set<std::string>& seen;
  // Set for the watcher's paths: a path whose row is already current is announced
  // unless this engine wrote that row itself (its writer announced it).
  bool watched = false;
  std::vector<FileIndex::linkTargetRef> targets;
  std::vector<std::string> volumes;  // volumes with a changed path, first seen first
  std::vector<std::string> current_volumes;  // volumes with a current path announced
  // The link-target roots, listed once per call rather than once per inspected file.
  std::optional<std::vector<files::VolumeRoot>> roots;
  const std::map<std::string, files::KnownContent>* known = nullptr;
  // The handed-in paths were just rewritten by the caller: an unchanged stat proves
  // nothing about their bytes.
  bool rewritten = false;
  // Handed-in paths whose files are still elsewhere, about to be moved to them: each is
  // looked at and read there (ApplyStaged), and the canonical paths whose rows were
  // queued are listed in staged_rows.
  const std::map<std::string, std::string>* staged = nullptr;
  std::vector<std::string> staged_rows;
  // The scanners set up for this call, one per volume root: setting one up builds the
  // whole inspector chain, which a call over many files would otherwise pay per file.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<files::Scanner>> scanners;
  // Row writes and deletes not yet applied, in the order they were decided, and the
  // bytes of text they carry: flush applies them in one transaction. Reads go to the
  // store, which does not see them yet, so a read whose answer they could change
  // flushes first (settle); every other read needs no flush.
  std::vector<files::Store::Change> pending;
  size_t pending_bytes = 0;
  std::set<std::string> pending_trees;  // paths whose trees a pending change deletes
  std::set<std::string> pending_rows;   // paths a pending change writes
  // Files inspected before their turn (inspectAhead), by canonical path, with the facts
  // they had when they were looked at.
  struct inspectedAhead {
    base::FileInfo info;
    Result<files::Record> rec;
    // Its full-text rows, made on the same worker, so the store's one writer only
    // stores them.
    std::optional<files::PreparedFTS> fts;
  };
  std::map<std::string, inspectedAhead> ahead;
  // Files inspected ahead that had no row in any form when they were looked at, before
  // this run changed anything: its changes before a file's turn only delete rows or
  // write other paths, so the file still has none then (takeRowless).
  std::set<std::string> rowless;

  Status flush() REQUIRES(mainLock) {
    if (pending.empty()) return {};
    std::vector<files::Store::Change> changes = std::move(pending);
    pending.clear();
    pending_bytes = 0;
    pending_trees.clear();
    pending_rows.clear();
    if (staged) {
      // The rows of files not yet at their paths, which no other caller hands in: the
      // store takes one writer at a time, and the engine's other work (the compile that
      // staged them, resolving its inputs) goes on while they go in.
      ZAR_CHECK(e.core_.withLockReleased([&] { return st->ApplyChanges(changes); }));
    } else {
      ZAR_CHECK(st->ApplyChanges(changes));
    }
    // Rows were written: the cache reloads on its next use.
    e.core_.dropRecordCacheLocked();
    return {};
  }

  Status queue(files::Store::Change change) REQUIRES(mainLock) {
    if (change.Upsert) {
      pending_bytes += change.Upsert->IndexText.size() + change.Upsert->FTSSupplement.size() +
                       (change.Prepared ? change.Prepared->Bytes() : 0);
      pending_rows.insert(change.Path);
    } else if (change.Tree) {
      pending_trees.insert(change.Path);
    }
    pending.push_back(std::move(change));
    if (pending.size() >= kMaxPendingRows || pending_bytes >= kMaxPendingBytes) return flush();
    return {};
  }

  // Flushes when a pending change touches the rows of path or of the tree below it.
  Status settle(const std::string& path) REQUIRES(mainLock) {
    if (pending.empty()) return {};
    bool touched = false;
    for (std::string_view up = path; !touched && !up.empty();) {
      touched = pending_trees.contains(std::string(up));
      size_t cut = up.rfind('/');
      up = cut == std::string_view::npos ? std::string_view() : up.substr(0, cut);
    }
    if (!touched) touched = pending_rows.contains(path);
    if (!touched) {
      const std::string below = path + "/";
      auto it = pending_rows.lower_bound(below);
      touched = it != pending_rows.end() && base::HasPrefix(*it, below);
    }
    return touched ? flush() : Status{};
  }

  void noteChanged(const resolvedPath& rp) REQUIRES(mainLock) {
    report.changed.push_back(rp.canonical);
    report.reported.push_back(rp.canonical);
    if (std::find(volumes.begin(), volumes.end(), rp.volume) == volumes.end()) volumes.push_back(rp.volume);
  }

  // A path the watcher handed in (not one found below a new folder) whose row another
  // process already brought in line with the disk: the engine's own view of it (record
  // cache, typed-document memory) follows, and it is announced once.
  Status noteCurrent(const resolvedPath& rp, bool direct, const RecentWrites::Stamp& stamp,
                     std::optional<base::Time> modified) REQUIRES(mainLock) {
    if (!watched || e.recent_writes_.vouches(rp.canonical, stamp)) return {};
    if (!stamp.present && !mayHaveBeenIndexed(rp)) return {};
    if (stamp.present) {
      // Only applyFile hands in a present file, right after reading its current row.
      e.core_.refreshCacheRecordKnown(rp, true);
      e.notifyIndexedLocked(IndexedPath{rp, IndexedHow::Current, *modified});
    } else {
      e.core_.filterCache([&](const files::Record& r) { return !Core::cachePathEqual(rp.canonical, rp.rel, r); });
      e.notifyDroppedLocked(rp, false);
    }
    e.recent_writes_.note(rp.canonical, stamp);
    if (!direct) return {};
    report.current.push_back(rp.canonical);
    report.reported.push_back(rp.canonical);
    auto& vols = current_volumes;
    if (std::find(vols.begin(), vols.end(), rp.volume) == vols.end()) vols.push_back(rp.volume);
    return {};
  }

  // Whether a path that vanished without a row may have been indexed until another
  // process removed it. Atomic writers (this engine's saves among them) and editors make
  // short-lived hidden files beside the file they replace, which no index ever held: a
  // hidden name counts only when this engine saw it indexed.
  bool mayHaveBeenIndexed(const resolvedPath& rp) const REQUIRES(mainLock) {
    std::string_view name = rp.rel;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.empty() || name.front() != '.') return true;
    if (e.recent_writes_.notedPresent(rp.canonical)) return true;
    const auto& cache = e.core_.cacheLocked();
    return cache && std::any_of(cache->begin(), cache->end(),
                                [&](const files::Record& r) { return Core::cachePathEqual(rp.canonical, rp.rel, r); });
  }

  bool offline(const resolvedPath& rp) REQUIRES(mainLock) {
    return e.core_.volumeStateLocked(rp.volume, rp.root) == "offline";
  }

  bool dirKnown(const resolvedPath& rp) const REQUIRES(mainLock) {
    return e.core_.dirsLocked().contains(Core::knownDirKey(rp.volume, rp.rel));
  }

  // The rows of a folder that is gone (or now skipped) and everything below it.
  Status removeTree(const resolvedPath& rp, bool add_target) REQUIRES(mainLock) {
    ZAR_CHECK(queue(files::Store::Change{std::nullopt, rp.volume, rp.canonical, true}));
    e.core_.dropDirPrefixVol(rp.volume, rp.rel);
    e.core_.filterCache([&](const files::Record& r) { return !Core::cachePathUnder(rp.canonical, rp.rel, r); });
    e.core_.sideStores().dropPathLocked(rp.canonical, true);
    e.notifyDroppedLocked(rp, true);
    e.recent_writes_.note(rp.canonical, RecentWrites::Stamp::Absent());
    noteChanged(rp);
    if (add_target) targets.push_back({rp.canonical, true});
    return {};
  }

  // The row of one file that is gone (or now skipped); no row changes nothing here,
  // though a vanished path the watcher saw is announced (noteCurrent).
  Status removeOne(const resolvedPath& rp, bool add_target, bool direct, bool vanished) REQUIRES(mainLock) {
    ZAR_CHECK(settle(rp.canonical));
    auto row = getIndexRecord(*st, rp);
    if (!row) return Fail(row.error());
    if (!*row) return vanished ? noteCurrent(rp, direct, RecentWrites::Stamp::Absent(), std::nullopt) : Status{};
    ZAR_CHECK(queue(files::Store::Change{std::nullopt, rp.volume, (*row)->Path, false}));
    e.core_.filterCache([&](const files::Record& r) { return !Core::cachePathEqual(rp.canonical, rp.rel, r); });
    e.core_.sideStores().dropPathLocked(rp.canonical, false);
    e.notifyDroppedLocked(rp, false);
    e.recent_writes_.note(rp.canonical, RecentWrites::Stamp::Absent());
    noteChanged(rp);
    if (add_target && !(*row)->LinkOK) targets.push_back({rp.canonical, false});
    return {};
  }

  Status applyGone(const resolvedPath& rp, bool direct) REQUIRES(mainLock) {
    // A vanished path on an unreachable volume is not taken as deleted.
    if (offline(rp)) return {};
    bool tree = dirKnown(rp);
    if (!tree) {
      // A file's own row makes no tree: it goes alone, and so do its link targets.
      ZAR_CHECK(settle(rp.canonical));
      auto below = st->HasBelowVolume(rp.volume, rp.canonical);
      if (!below) return Fail(below.error());
      tree = *below;
    }
    return tree ? removeTree(rp, true) : removeOne(rp, true, direct, true);
  }

  // Like applyGone, but only the directory set decides on a tree, and link targets are
  // left alone: the path may still exist, it is just no longer indexed.
  Status dropTracked(const resolvedPath& rp) REQUIRES(mainLock) {
    if (offline(rp)) return {};
    return dirKnown(rp) ? removeTree(rp, false) : removeOne(rp, false, false, false);
  }

  // direct: the path was handed in, not found below a new folder.
  Status step(const std::string& path, bool direct) REQUIRES(mainLock) {
    ZAR_CHECK(ctx.Err());
    auto resolved = e.core_.resolveNameLocked(path);
    if (!resolved) return {};
    resolvedPath rp = std::move(*resolved);
    // Virtual members have no file on disk and no row of their own.
    if (rp.isVirtual || rp.rel.empty()) return {};
    if (!seen.insert(rp.canonical).second) return {};
    if (files::SkipWatch(rp.rel, e.core_.cfgLocked().Scan)) return dropTracked(rp);

    const std::string* at = direct ? stagedAt(path) : nullptr;
    if (at) {
      auto info = base::Lstat(*at);
      if (info && info->IsRegular()) return applyFile(rp, *info, direct, at, true);
      // Moved into place meanwhile, or away with its stage: what lies at the path now
      // is what the row follows.
    }
    auto info = base::Lstat(rp.abs);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) return applyGone(rp, direct);
      return {};
    }
    if (info->IsSymlink() && e.core_.cfgLocked().Scan.FollowSymlinks) {
      if (auto target = base::Stat(rp.abs)) info = *target;
    }

    if (info->IsDir()) {
      if (!e.core_.addDirLocked(Core::knownDirKey(rp.volume, rp.rel))) return {};
      noteChanged(rp);
      targets.push_back({rp.canonical, false});
      auto names = base::ReadDirNames(rp.abs);
      if (!names) return {};
      for (const auto& name : *names) {
        ZAR_CHECK(step(files::FormatZarPath(rp.volume, rp.rel + "/" + name), false));
      }
      return {};
    }
    return applyFile(rp, *info, direct, nullptr, at != nullptr);
  }

  const std::string* stagedAt(const std::string& path) const REQUIRES(mainLock) {
    if (!staged) return nullptr;
    auto it = staged->find(path);
    return it == staged->end() ? nullptr : &it->second;
  }

  const files::Scanner& scannerFor(const resolvedPath& rp) REQUIRES(mainLock) {
    std::unique_ptr<files::Scanner>& sc = scanners[{rp.root, rp.volume}];
    if (!sc) {
      sc = std::make_unique<files::Scanner>();
      if (!roots) roots = refCheckRootsLocked(e.core_);
      configureVolumeScanner(e.listeners_, *sc, rp.root, rp.volume, *roots, e.core_.cfgLocked());
    }
    return *sc;
  }

  // Inspects the regular files among paths that the caller wrote, on a few threads
  // with the main lock released, as their turns would one by one. Each inspection
  // already runs without the lock and reads only the file, so one made a little
  // earlier answers as one made in turn while the file is still the same object with
  // the same size, mode and modification time (takeAhead).
  void inspectAhead(const std::vector<std::string>& paths, const std::set<std::string>& written) REQUIRES(mainLock) {
    struct candidate {
      resolvedPath rp;
      const files::Scanner* sc = nullptr;
      const files::KnownContent* vouched = nullptr;
      const std::string* at = nullptr;  // where the file lies until it is moved in
    };
    std::vector<candidate> cands;
    std::set<std::string> met;
    for (const std::string& path : paths) {
      auto resolved = e.core_.resolveNameLocked(path);
      if (!resolved || resolved->isVirtual || resolved->rel.empty()) continue;
      if (!written.contains(path) && !written.contains(resolved->canonical)) continue;
      if (!met.insert(resolved->canonical).second) continue;
      if (files::SkipWatch(resolved->rel, e.core_.cfgLocked().Scan)) continue;
      candidate c{std::move(*resolved)};
      c.sc = &scannerFor(c.rp);
      c.at = stagedAt(path);
      if (known) {
        if (auto it = known->find(c.rp.canonical); it != known->end()) c.vouched = &it->second;
      }
      cands.push_back(std::move(c));
    }
    if (cands.size() < kAheadMin) return;
    // Only regular files are inspected ahead; each is looked at on its worker, just
    // before its inspection.
    std::vector<std::optional<inspectedAhead>> got(cands.size());
    e.core_.withLockReleased([&] {
      // The store is asked for their rows meanwhile, as each turn would ask with the
      // lock released around the inspection before it.
      std::jthread inspecting([&] {
        base::ForEachOnThreads(cands.size(), kAheadThreads, [&](size_t i) {
          const candidate& c = cands[i];
          const std::string* at = c.at;
          auto info = base::Lstat(at ? *at : c.rp.abs);
          // Moved into place meanwhile, as its turn would find it: the file at the path
          // is the same one.
          if (at && (!info || !info->IsRegular())) {
            at = nullptr;
            info = base::Lstat(c.rp.abs);
          }
          if (!info || !info->IsRegular()) return;
          inspectedAhead& in =
              got[i].emplace(inspectedAhead{*info, c.sc->InspectOne(c.rp.rel, c.vouched, at ? *at : std::string())});
          if (in.rec) in.fts = files::PrepareFTS(*in.rec);
        });
      });
      noteRowless(cands);
    });
    for (size_t i = 0; i < cands.size(); ++i) {
      if (got[i]) ahead.insert_or_assign(cands[i].rp.canonical, std::move(*got[i]));
    }
  }

  // Asks the store in one read which candidates have no row in any form getIndexRecord
  // looks for; a failed read leaves each to be asked in its turn.
  template <class Candidate>
  void noteRowless(const std::vector<Candidate>& cands) {
    std::map<std::string, std::vector<const resolvedPath*>> by_volume;
    for (const Candidate& c : cands) by_volume[c.rp.volume].push_back(&c.rp);
    for (const auto& [volume, rps] : by_volume) {
      std::vector<std::string_view> forms;
      forms.reserve(rps.size() * 2);
      for (const resolvedPath* rp : rps) {
        forms.push_back(rp->canonical);
        forms.push_back(rp->rel);
      }
      auto none = st->RowlessVolume(volume, forms);
      if (!none) continue;
      for (size_t i = 0; i < rps.size(); ++i) {
        if ((*none)[2 * i] && (*none)[2 * i + 1]) rowless.insert(rps[i]->canonical);
      }
    }
  }

  // The row of rp as getIndexRecord reads it, unless inspectAhead found it has none.
  Result<std::optional<files::Record>> rowOf(const resolvedPath& rp) REQUIRES(mainLock) {
    if (rowless.erase(rp.canonical) > 0) return std::optional<files::Record>{};
    return getIndexRecord(*st, rp);
  }

  // The record inspected ahead for rp, when the file is still what was inspected; fts
  // takes its full-text rows when they were made.
  std::optional<files::Record> takeAhead(const resolvedPath& rp, const base::FileInfo& info,
                                         std::optional<files::PreparedFTS>& fts) REQUIRES(mainLock) {
    auto it = ahead.find(rp.canonical);
    if (it == ahead.end()) return std::nullopt;
    inspectedAhead got = std::move(it->second);
    ahead.erase(it);
    const base::FileInfo& was = got.info;
    if (!got.rec || was.dev != info.dev || was.ino != info.ino || was.size != info.size ||
        was.mtime_ns != info.mtime_ns || was.mode != info.mode) {
      return std::nullopt;
    }
    if (got.rec->Size != info.size || got.rec->Modified != base::Time::FromUnixNano(info.mtime_ns)) return std::nullopt;
    fts = std::move(got.fts);
    return std::move(*got.rec);
  }

  // at: where the file lies until it is moved to rp; staged_path: rp was handed in with
  // such a place (see staged).
  Status applyFile(const resolvedPath& rp, const base::FileInfo& info, bool direct, const std::string* at = nullptr,
                   bool staged_path = false) REQUIRES(mainLock) {
    e.core_.addParentDirs(rp.volume, rp.rel);
    ZAR_CHECK(settle(rp.canonical));
    auto row = rowOf(rp);
    if (!row) return Fail(row.error());
    const base::Time modified = base::Time::FromUnixNano(info.mtime_ns);
    if (!(rewritten && direct) && *row && (*row)->Size == info.size && (*row)->Modified == modified) {
      return noteCurrent(rp, direct, RecentWrites::Stamp::File(info.size, info.mtime_ns), modified);
    }

    const files::Scanner& sc = scannerFor(rp);
    // Inspection (hashing, media probes, text extraction) may be slow: the engine's lock
    // is released meanwhile and nothing read before is looked at again afterwards.
    const files::KnownContent* vouched = nullptr;
    if (known) {
      if (auto it = known->find(rp.canonical); it != known->end()) vouched = &it->second;
    }
    Result<files::Record> rec = Fail(Error("not inspected"));
    std::optional<files::PreparedFTS> fts;
    if (std::optional<files::Record> early = takeAhead(rp, info, fts)) {
      rec = std::move(*early);
    } else {
      rec = e.core_.withLockReleased([&] { return sc.InspectOne(rp.rel, vouched, at ? *at : std::string()); });
    }
    if (!rec) {
      if (rec.error().Is(base::ErrNotExist) && !at) return applyGone(rp, direct);
      return {};
    }
    e.recent_writes_.note(rp.canonical, RecentWrites::Stamp::File(rec->Size, rec->Modified.UnixNano()));
    const bool link = rec->LinkOK;
    const base::Time modified_at = rec->Modified;
    ZAR_CHECK(queue(files::Store::Change{std::move(*rec), rp.volume, rp.canonical, false, std::move(fts)}));
    if (staged_path) staged_rows.push_back(rp.canonical);
    e.core_.sideStores().changedPathLocked(rp.canonical);
    e.notifyIndexedLocked(IndexedPath{rp, IndexedHow::Written, modified_at, link});
    if (!link) targets.push_back({rp.canonical, false});
    noteChanged(rp);
    return {};
  }
};

Result<IndexEvent> FileIndex::Apply(const base::Context& ctx, const std::vector<std::string>& paths) {
  static const std::set<std::string> kNoneWritten;
  return Apply(ctx, paths, kNoneWritten);
}

Result<IndexEvent> FileIndex::Apply(const base::Context& ctx, const std::vector<std::string>& paths,
                                    const std::set<std::string>& written) {
  if (core_.isClosing()) return Fail(ErrClosing);
  Result<IndexEvent> ev;
  {
    auto lk = core_.lock();
    ev = applyPaths(ctx, paths, nullptr, true, false, &written);
  }
  if (ev && !ev->Reason.empty()) core_.events().publish(*ev);
  return ev;
}

Result<std::vector<std::string>> FileIndex::ApplyStaged(
    const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& files) {
  if (core_.isClosing()) return Fail(ErrClosing);
  std::vector<std::string> paths;
  std::set<std::string> written;
  std::map<std::string, std::string> at;
  paths.reserve(files.size());
  for (const auto& [path, staged] : files) {
    if (!at.emplace(path, staged).second) continue;
    paths.push_back(path);
    written.insert(path);
  }
  std::vector<std::string> rows;
  auto lk = core_.lock();
  ZAR_CHECK(applyPaths(ctx, paths, nullptr, false, true, &written, &at, &rows));
  return rows;
}

Result<IndexEvent> FileIndex::applyLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                          const std::map<std::string, files::KnownContent>* known,
                                          const std::set<std::string>* written) {
  return applyPaths(ctx, paths, known, false, false, written);
}

Result<IndexEvent> FileIndex::reapplyRewrittenLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                                     const std::map<std::string, files::KnownContent>* known) {
  return applyPaths(ctx, paths, known, false, true);
}

void FileIndex::noteRemovedLocked(const std::string& canonical) {
  recent_writes_.note(canonical, RecentWrites::Stamp::Absent());
}

Result<IndexEvent> FileIndex::applyPaths(const base::Context& ctx, const std::vector<std::string>& paths,
                                         const std::map<std::string, files::KnownContent>* known, bool watched,
                                         bool rewritten, const std::set<std::string>* written,
                                         const std::map<std::string, std::string>* staged,
                                         std::vector<std::string>* staged_rows) {
  if (core_.isClosing()) return Fail(ErrClosing);
  ZAR_CHECK(ctx.Err());

  // Each path is written to the store of its own volume: paths are grouped by store,
  // in the order each store is first met, keeping the given order inside a group.
  struct Group {
    std::shared_ptr<files::Store> st;
    std::vector<std::string> paths;
  };
  std::vector<Group> groups;
  for (const auto& path : paths) {
    auto st = core_.ensureVolumeIndexLocked(pathVolume(path), true);
    if (!st) return Fail(st.error());
    if (!*st) return Fail(Error("index store is not available"));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.st == *st; });
    if (it == groups.end()) {
      groups.push_back(Group{*st, {}});
      it = std::prev(groups.end());
    }
    it->paths.push_back(path);
  }
  ZAR_CHECK(core_.ensureDirs());

  ApplyReport report;
  std::set<std::string> seen;
  std::vector<ApplyRun> runs;
  runs.reserve(groups.size());
  for (auto& g : groups) {
    runs.push_back(ApplyRun{*this, ctx, g.st, report, seen, watched, {}, {}, {}, std::nullopt, known, rewritten});
    ApplyRun& run = runs.back();
    run.staged = staged;
    if (written && !written->empty() && g.paths.size() >= kAheadMin) run.inspectAhead(g.paths, *written);
    for (const auto& path : g.paths) {
      if (auto st = run.step(path, true); !st) {
        // What was inspected before the failure is still written, as when every row
        // went in on its own.
        (void)run.flush();
        return Fail(st.error());
      }
    }
    ZAR_CHECK(run.flush());
    if (staged_rows) staged_rows->insert(staged_rows->end(), run.staged_rows.begin(), run.staged_rows.end());
  }
  if (report.changed.empty()) return currentOnlyEvent(runs, report);

  for (auto& run : runs) {
    if (!run.targets.empty()) ZAR_CHECK(reResolveLinksReferencingTargets(ctx, *run.st, run.targets));
  }
  // Every store that took a change gets the summary of each of its changed volumes;
  // the event counts those of the first. Rows of staged files get theirs, with the event,
  // once the export is in place (the compile's indexing): one written here would only be
  // written again then, and it would wait, holding the main lock, for the other batch's
  // rows to go in.
  Result<IndexEvent> ev = IndexEvent{};
  if (!staged) {
    std::vector<Core::indexTouch> touched;
    for (auto& run : runs) {
      for (const auto& volume : run.volumes) touched.push_back(Core::indexTouch{run.st, volume});
    }
    ev = core_.commitIndex(touched, report.reported, "watch");
    if (!ev) return Fail(ev.error());
  }
  for (IndexListener* l : listeners_) {
    if (auto st = l->pathsAppliedLocked(report.changed); !st) {
      return Fail(Errorf("file index updated, but %w", st.error()));
    }
  }
  return ev;
}

Result<IndexEvent> FileIndex::currentOnlyEvent(const std::vector<ApplyRun>& runs, const ApplyReport& report) {
  if (report.current.empty()) return IndexEvent{};
  // Nothing was written here: the writer in the other process left the index summary,
  // whose counts and time the event repeats.
  IndexEvent ev;
  ev.Reason = "watch";
  for (const auto& run : runs) {
    if (run.current_volumes.empty()) continue;
    auto meta = run.st->MetaVolume(run.current_volumes.front());
    if (!meta) return Fail(meta.error());
    if (*meta) {
      ev.ScannedAt = (*meta)->ScannedAt;
      ev.Files = (*meta)->Files;
      ev.Directories = (*meta)->Directories;
    }
    break;
  }
  if (ev.ScannedAt.IsZero()) ev.ScannedAt = base::Time::Now();
  size_t n = std::min(report.current.size(), kMaxAppliedEventPaths);
  ev.Paths.assign(report.current.begin(), report.current.begin() + static_cast<std::ptrdiff_t>(n));
  return ev;
}

void FileIndex::notifyIndexedLocked(const IndexedPath& p) {
  for (IndexListener* l : listeners_) l->pathIndexedLocked(p);
}
void FileIndex::notifyDroppedLocked(const resolvedPath& rp, bool prefix) {
  for (IndexListener* l : listeners_) l->pathDroppedLocked(rp, prefix);
}

}  // namespace zar::app
