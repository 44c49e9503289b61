// Incremental updates of the vector indexes: the queue of changed paths the apply step
// fills, the one runner that drains it batch by batch (re-embedding only files whose
// source no longer matches), its retries, the fall-back to full rebuilds, and the
// touch-pending marker that says the vectors may lag behind the file index.
#include <algorithm>
#include <chrono>
#include <map>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/vectors/project_vectors.h"
#include "base/stamp.h"
#include "base/unicode.h"
#include "files/index/kinds.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "vectors/markers.h"
#include "vision/raster.h"

namespace zar::app {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxTouchPaths = 512;
constexpr int kTouchAttempts = 3;
// How long a runner that emptied the queue waits for more before it ends. During a run
// of saves each would otherwise find the runner gone, and write and sync the marker again
// under the main lock, start a thread, and leave the runner to remove the marker once more.
constexpr auto kTouchLinger = 25ms;

}  // namespace

// Opening an index reads its meta and checks its schema, which costs a batch of a few
// files more than the files themselves; so a runner keeps what it opened while it runs.
// A handle serves a batch only while its file is the one opened and nobody else
// committed to it since: a deleted, rebuilt or redefined index is opened afresh, never
// written through the old handle.
struct ProjectVectors::touchIndexes {
  std::map<std::string, std::shared_ptr<vectors::Store>> byID;
  touchIndexes() = default;
  touchIndexes(const touchIndexes&) = delete;
  touchIndexes& operator=(const touchIndexes&) = delete;
  ~touchIndexes() { closeAll(); }
  void closeAll() {
    for (auto& [id, st] : byID) (void)st->Close();
    byID.clear();
  }
  // Every index in the folder now, reopened where the kept handle is stale; the first
  // that fails to open fails the call, as listing the definitions would.
  Result<std::vector<std::shared_ptr<vectors::Store>>> current(const std::string& root) {
    std::vector<std::string> ids = ZAR_TRY(vectors::ListIDs(root));
    std::map<std::string, std::shared_ptr<vectors::Store>> kept;
    std::vector<std::shared_ptr<vectors::Store>> out;
    out.reserve(ids.size());
    Status opening;
    for (const std::string& id : ids) {
      std::shared_ptr<vectors::Store> st;
      if (auto it = byID.find(id); it != byID.end()) {
        Result<bool> same = it->second->Unchanged();
        if (same && *same) st = std::move(it->second);
        byID.erase(it);
      }
      if (!st) {
        Result<std::shared_ptr<vectors::Store>> opened = vectors::Store::OpenForUpdate(root, id);
        if (!opened) {
          opening = Fail(Errorf("open vector index %s: %w", id, opened.error()));
          break;
        }
        st = std::move(*opened);
      }
      out.push_back(st);
      kept.emplace(id, std::move(st));
    }
    // What is left was deleted, replaced or no longer trusted.
    closeAll();
    byID = std::move(kept);
    if (!opening) {
      closeAll();
      return Fail(opening.error());
    }
    return out;
  }
};

void ProjectVectors::reportVectorTouchError(const Error& err) {
  app::VectorStatus s = VectorStatus();
  s.Phase = "touch-error";
  s.Error = err.Message();
  onVectorProgress(s);
  core_.logEvent("error", "vector-touch", {"err", s.Error});
}

bool ProjectVectors::touchQueueEmptyLocked() const {
  return !vectorTouchOverflow_ && (!vectorTouchPending_ || vectorTouchPending_->empty());
}

bool ProjectVectors::touchIdleLocked() const { return !vectorTouchDone_ && touchQueueEmptyLocked(); }

int64_t ProjectVectors::touchPendingCountLocked() const {
  if (vectorTouchOverflow_) return kMaxTouchPaths + 1;
  return vectorTouchPending_ ? static_cast<int64_t>(vectorTouchPending_->size()) : 0;
}

void ProjectVectors::queueTouchLocked(const std::string& path) {
  if (vectorTouchOverflow_) return;
  if (!vectorTouchPending_) vectorTouchPending_.emplace();
  vectorTouchPending_->insert(path);
  if (vectorTouchPending_->size() > kMaxTouchPaths) {
    vectorTouchPending_->clear();
    vectorTouchOverflow_ = true;
  }
}

Status ProjectVectors::pathsAppliedLocked(const std::vector<std::string>& changed) {
  if (Status st = TouchVectorIndexes(base::Context::Background(), changed); !st) {
    return Fail(Errorf("vector update was not queued: %w", st.error()));
  }
  return {};
}

Status ProjectVectors::TouchVectorIndexes(const base::Context& /*ctx*/, const std::vector<std::string>& paths) {
  std::vector<std::string> norm;
  norm.reserve(paths.size());
  for (const std::string& p : paths) {
    const std::string s = files::MustSlash(p);
    if (s.empty()) continue;
    files::ZarPath z = ZAR_TRY(files::ParseZarPath(s));
    norm.push_back(files::FormatZarPath(z.Volume, z.Rel));
  }
  if (norm.empty()) return {};
  std::lock_guard lk(vectorTouchMu_);
  if (vectorTouchClosed_) return Fail(ErrClosing);
  if (!vectorTouchMarker_) {
    Result<bool> any = vectors::HasIndexFiles(core_.Root);
    if (!any) {
      Error err = Errorf("check vector indexes: %w", any.error());
      reportVectorTouchError(err);
      return Fail(err);
    }
    if (!*any) return {};
    // A marker this engine did not write is work another process left (a scan): the
    // runner that takes it up removes it, so it rebuilds everything first.
    if (serving_.load()) {
      if (Result<bool> left = vectors::TouchPending(core_.Root); left && *left) {
        vectorTouchForeign_ = true;
        vectorTouchOverflow_ = true;
        if (vectorTouchPending_) vectorTouchPending_->clear();
      }
    }
    if (Status st = vectors::SetTouchPending(core_.Root); !st) {
      Error err = Errorf("record pending vector update: %w", st.error());
      reportVectorTouchError(err);
      return Fail(err);
    }
    vectorTouchMarker_ = true;
  }
  for (const std::string& p : norm) queueTouchLocked(p);
  if (!vectorTouchDone_) {
    startTouchRunnerLocked();
  } else {
    vectorTouchWake_.notify_all();
  }
  if (!vectorRunning()) {
    app::VectorStatus s = VectorStatus();
    s.Phase = "touch-pending";
    s.Pending = touchPendingCountLocked();
    onVectorProgress(s);
  }
  return {};
}

void ProjectVectors::requestTouchRebuildLocked() {
  if (vectorTouchClosed_) return;
  if (!vectorTouchMarker_) {
    if (Status st = vectors::SetTouchPending(core_.Root); !st) {
      reportVectorTouchError(Errorf("record pending vector update: %w", st.error()));
      return;
    }
    vectorTouchMarker_ = true;
  }
  if (vectorTouchPending_) vectorTouchPending_->clear();
  vectorTouchOverflow_ = true;
  if (!serving_.load()) return;
  if (!vectorTouchDone_) {
    startTouchRunnerLocked();
  } else {
    vectorTouchWake_.notify_all();
  }
}

void ProjectVectors::scanFinished(const ScanEnd& end) {
  if (end.err || end.totals.Inspected + end.totals.Removed == 0) return;
  Result<std::vector<vectors::Meta>> list = vectors::ListDefinitionsChecked(core_.Root);
  if (!list) {
    reportVectorTouchError(Errorf("check vector indexes: %w", list.error()));
    return;
  }
  const bool covered = std::any_of(list->begin(), list->end(), [&](const vectors::Meta& m) {
    auto folder = files::ParseZarPath(files::ZarHomePath(m.RootRel.empty() ? "." : m.RootRel));
    const std::string volume = folder ? folder->Volume : "home";
    return std::any_of(end.volumes.begin(), end.volumes.end(),
                       [&](const std::string& v) { return (v.empty() ? "home" : v) == volume; });
  });
  if (!covered) return;
  std::lock_guard lk(vectorTouchMu_);
  requestTouchRebuildLocked();
}

void ProjectVectors::pathIndexedLocked(const IndexedPath& p) {
  if (p.how != IndexedHow::Current) return;
  // Reported inside, as every failed touch is; the row itself stays current.
  (void)TouchVectorIndexes(base::Context::Background(), {p.path.canonical});
}

void ProjectVectors::followPendingMarker() {
  // A build or resume running now clears the marker itself when it is done.
  if (!serving_.load() || vectorRunning()) return;
  {
    std::lock_guard lk(vectorTouchMu_);
    // This engine's own marker, or work it already took up.
    if (vectorTouchMarker_ || vectorTouchClosed_) return;
  }
  if (!base::StampOf(vectors::Dir(core_.Root) + "/touch-pending").Exists) return;
  std::lock_guard lk(vectorTouchMu_);
  if (vectorTouchMarker_) return;
  vectorTouchMarker_ = true;
  vectorTouchForeign_ = true;
  requestTouchRebuildLocked();
}

void ProjectVectors::startTouchRunnerLocked() {
  // Threads of runners that have ended are joined here, so the list stays short.
  // A runner that starts its successor is still running itself.
  std::erase_if(touchRunners_, [](touchRunner& r) {
    if (!r.done.ctx.Done() || r.thread.get_id() == std::this_thread::get_id()) return false;
    r.thread.join();
    return true;
  });
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  base::CancelableContext done = base::WithCancel(base::Context::Background());
  vectorTouchCancel_ = run.cancel;
  vectorTouchDone_ = done.cancel;
  touchRunners_.push_back(touchRunner{done, {}});
  touchRunners_.back().thread =
      std::thread([this, ctx = run.ctx, signal = done.cancel] { runVectorTouches(ctx, signal); });
}

void ProjectVectors::runVectorTouches(const base::Context& ctx, const base::CancelFunc& done) {
  int failures = 0;
  bool gaveUp = false;
  touchIndexes open;
  // Every cancel runs under vectorTouchMu_, so a lingering runner cannot miss this.
  const base::DoneRegistration wake = ctx.OnDone([this] { vectorTouchWake_.notify_all(); });
  bool lingered = false;
  for (;;) {
    std::vector<std::string> batch;
    bool all = false;
    bool foreign = false;
    {
      std::unique_lock lk(vectorTouchMu_);
      if (ctx.Done()) break;
      if (touchQueueEmptyLocked() && !lingered) {
        lingered = true;
        vectorTouchWake_.wait_for(lk, kTouchLinger, [&] { return ctx.Done() || !touchQueueEmptyLocked(); });
        continue;
      }
      if (touchQueueEmptyLocked()) {
        Status cleared = vectors::ClearTouchPending(core_.Root);
        if (cleared) vectorTouchMarker_ = false;
        lk.unlock();
        if (!cleared) {
          reportVectorTouchError(Errorf("clear pending marker: %w", cleared.error()));
        } else {
          app::VectorStatus s = VectorStatus();
          s.Phase = "touch-done";
          s.Pending = 0;
          s.Error.clear();
          onVectorProgress(s);
        }
        break;
      }
      lingered = false;
      if (vectorTouchPending_) batch.assign(vectorTouchPending_->begin(), vectorTouchPending_->end());
      all = vectorTouchOverflow_;
      foreign = all && vectorTouchForeign_;
      if (foreign) vectorTouchForeign_ = false;
      if (vectorTouchPending_) vectorTouchPending_->clear();
      vectorTouchOverflow_ = false;
    }
    // The process that left the marker wrote index rows this engine's cache never saw.
    if (foreign) index_.invalidateIndexCache();
    Status applied = applyVectorTouches(ctx, open, batch, all);
    if (!applied && foreign) {
      std::lock_guard lk(vectorTouchMu_);
      vectorTouchForeign_ = true;
    }
    // A full rebuild writes through handles of its own; failures may leave kept ones in doubt.
    if (all || !applied) open.closeAll();
    if (applied) {
      failures = 0;
      continue;
    }
    // The batch goes back before anything else: the next touch may find it.
    {
      std::lock_guard lk(vectorTouchMu_);
      if (all) {
        vectorTouchOverflow_ = true;
        if (vectorTouchPending_) vectorTouchPending_->clear();
      } else if (!vectorTouchOverflow_) {
        for (const std::string& p : batch) queueTouchLocked(p);
      }
      if (applied.error().Is(ErrDeletedFolderRebuild)) {
        vectorTouchOverflow_ = true;
        if (vectorTouchPending_) vectorTouchPending_->clear();
      }
    }
    if (applied.error().Is(ErrDeletedFolderRebuild)) {
      failures = 0;
      continue;
    }
    if (applied.error().Is(ErrVectorBuilding)) {
      if (ctx.WaitFor(25ms)) break;
      continue;
    }
    if (ctx.Done()) break;
    reportVectorTouchError(applied.error());
    if (++failures >= kTouchAttempts) {
      gaveUp = true;
      break;
    }
    if (ctx.WaitFor(failures * 250ms)) break;
  }
  open.closeAll();
  std::lock_guard lk(vectorTouchMu_);
  vectorTouchCancel_ = nullptr;
  vectorTouchDone_ = nullptr;
  done();
  // Work that came in after the last look at the queue gets a runner of its own; a
  // runner that gave up leaves it queued, with the marker on disk, for the next touch
  // or the next server start.
  if (!gaveUp && !vectorTouchClosed_ && !touchQueueEmptyLocked()) startTouchRunnerLocked();
}

Status ProjectVectors::applyVectorTouches(const base::Context& ctx, touchIndexes& open,
                                          const std::vector<std::string>& paths, bool rebuildAll) {
  while (vectorRunning()) {
    if (ctx.WaitFor(25ms)) return ctx.Err();
  }
  if (rebuildAll) {
    std::vector<vectors::Meta> list = ZAR_TRY(vectors::ListDefinitionsChecked(core_.Root));
    for (const vectors::Meta& m : list) {
      if (Result<vectors::Meta> built = BuildVectorIndex(ctx, m.ID); !built) {
        return Fail(Errorf("rebuild vector index %s: %w", m.ID, built.error()));
      }
    }
    return {};
  }
  std::lock_guard write(vectorWriteMu_);
  if (vectorRunning()) return Fail(ErrVectorBuilding);
  std::vector<std::shared_ptr<vectors::Store>> list = ZAR_TRY(open.current(core_.Root));
  if (list.empty()) return {};
  touchedRecords found = ZAR_TRY(recordsForTouchedPaths(ctx, paths));
  for (const std::shared_ptr<vectors::Store>& st : list) {
    const vectors::Meta& m = st->Meta();
    std::vector<std::string> selected;
    for (const std::string& p : paths) {
      if (inFolder(m.RootRel, p) || p == m.RootRel) selected.push_back(p);
    }
    if (selected.empty()) continue;
    if (Status done = touchOneIndex(ctx, *st, selected, found); !done) {
      return Fail(Errorf("update vector index %s: %w", m.ID, done.error()));
    }
  }
  return {};
}

Result<ProjectVectors::touchedRecords> ProjectVectors::recordsForTouchedPaths(const base::Context& ctx,
                                                                              const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<std::string>> byVolume;
  for (const std::string& p : paths) {
    files::ZarPath z = ZAR_TRY(files::ParseZarPath(p));
    byVolume[z.Volume].push_back(p);
  }
  touchedRecords out;
  for (const auto& [volume, list] : byVolume) {
    ZAR_CHECK(ctx.Err());
    std::shared_ptr<files::Store> st;
    {
      auto lk = core_.lock();
      st = ZAR_TRY(core_.ensureVolumeIndexLocked(volume, false));
    }
    if (!st) continue;
    out.stores[volume] = st;
    std::map<std::string, files::Record> rows = ZAR_TRY(st->GetManyVolume(ctx, volume, list));
    for (auto& [path, rec] : rows) out.records.insert_or_assign(path, std::move(rec));
  }
  return out;
}

Status ProjectVectors::touchOneIndex(const base::Context& ctx, vectors::Store& st,
                                     const std::vector<std::string>& paths, const touchedRecords& found) {
  const vectors::Meta meta = st.Meta();
  std::shared_ptr<embed::TextEncoder> enc = ZAR_TRY(resolveEncoder(meta.Model));
  if (enc->Dim() != meta.Dim) return Fail(vectors::ErrDimMismatch);
  const auto* images = dynamic_cast<const embed::ImageEncoder*>(enc.get());
  // The batch's files are written together, in one transaction, once all are embedded.
  std::vector<vectors::SourceWrite> writes;
  // A file seen without chunks keeps a source of its own, so the index is not listed
  // stale for it.
  auto writeNone = [&](const files::Record& r) {
    writes.push_back(vectors::SourceWrite{r.Path, r.Size, r.Modified, r.Hash, {}, {}});
  };
  int64_t changed = 0;
  for (const std::string& p : paths) {
    ZAR_CHECK(ctx.Err());
    vectors::Store::SourceLookup src = ZAR_TRY(st.Source(p));
    auto rec = found.records.find(p);
    if (rec == found.records.end()) {
      if (src.found) ZAR_CHECK(st.RemoveSource(p));
      ++changed;
      if (ZAR_TRY(st.HasSourcesUnder(p))) return Fail(ErrDeletedFolderRebuild);
      continue;
    }
    const files::Record& r = rec->second;
    if (src.found && src.source.MatchesRecord(r.Size, r.Modified, r.Hash)) continue;
    const std::string vol = r.Volume.empty() ? "home" : r.Volume;
    auto store = found.stores.find(vol);
    if (store == found.stores.end()) return Fail(Errorf("file index for volume %s is unavailable", vol));
    std::optional<std::string> body = ZAR_TRY(store->second->FTSBodyVolume(vol, r.Path));
    if ((!body || base::TrimUnicodeSpace(*body).empty()) && !(images && files::IsGoRaster(files::VolumeRelPath(r)))) {
      writeNone(r);
      ++changed;
      continue;
    }
    Result<EmbeddedRecord> er = embedRecord(*enc, body ? *body : std::string(), r);
    if (!er) {
      // A picture no decoder takes is recorded without chunks rather than failing the batch.
      if (!er.error().Is(vision::ErrUnsupportedRaster)) return Fail(er.error());
      writeNone(r);
    } else {
      writes.push_back(
          vectors::SourceWrite{r.Path, r.Size, r.Modified, r.Hash, std::move(er->Chunks), std::move(er->Vectors)});
    }
    ++changed;
  }
  if (!writes.empty()) ZAR_CHECK(st.ReplaceSources(writes));
  if (changed > 0) {
    app::VectorStatus s = VectorStatus();
    s.ID = meta.ID;
    s.Phase = "touch";
    s.Embedded = changed;
    s.Error.clear();
    onVectorProgress(s);
  }
  return {};
}

void ProjectVectors::closeVectorTouches() {
  std::lock_guard lk(vectorTouchMu_);
  vectorTouchClosed_ = true;
  if (vectorTouchCancel_) vectorTouchCancel_();
}

void ProjectVectors::waitVectorTouches() {
  std::vector<touchRunner> runners;
  {
    std::lock_guard lk(vectorTouchMu_);
    runners = std::move(touchRunners_);
    touchRunners_.clear();
  }
  for (touchRunner& r : runners) {
    if (r.thread.joinable()) r.thread.join();
  }
}

bool ProjectVectors::vectorTouchesJoined() {
  std::lock_guard lk(vectorTouchMu_);
  return touchRunners_.empty();
}

void ProjectVectors::dropVectorTouchesLocked() {
  if (vectorTouchCancel_) vectorTouchCancel_();
  vectorTouchPending_.reset();
  vectorTouchOverflow_ = false;
}

}  // namespace zar::app
