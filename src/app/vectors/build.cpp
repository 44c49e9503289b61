// Full builds of a vector index: the walk over the folder's records, the embedding
// workers, the build status with its publication and log lines, the build task with its
// stop, the resumption at server start and the close's wait.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/vectors/project_vectors.h"
#include "app/vectors/vector_tasks.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "embed/builtin.h"
#include "files/index/kinds.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "models/models.h"
#include "vectors/markers.h"
#include "vision/raster.h"

namespace zar::app {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxVectorWorkers = 8;
// The files, or chunks, a commit of a build waits for (but the last). Each commit
// writes again the pages that every commit touches (the last leaves of each table, the
// vec0 chunk being filled), 32 KiB apiece: taking what happened to be ready made a
// build of some 65,000 chunks commit 50 to 400 times, its commits taking two to three
// times as long as some 20 full ones.
constexpr size_t kWriteFiles = 128;
constexpr int64_t kWriteChunks = 8192;
// The most one commit takes, when the writer finds more waiting.
constexpr size_t kCommitFiles = 4 * kWriteFiles;
constexpr int64_t kCommitChunks = 4 * kWriteChunks;
// How far the workers may run ahead of the writer: two full commits, so the writer
// finds its next one waiting, and no more, so that a writer held up (by another
// process's transaction on the index) does not leave the whole tree's vectors in memory.
constexpr size_t kAheadFiles = 2 * kCommitFiles;
constexpr int64_t kAheadChunks = 2 * kCommitChunks;
// The page cache of the build's connection. vec0 writes each vector into its chunk's
// megabyte blob through a blob handle of its own, which walks the blob's overflow pages
// from the first; with SQLite's 2 MB cache the chunk texts between two vectors pushed
// those pages out, so each vector read them back and spilled them again (a build of
// 65,000 chunks read over 1 GB, against some 230 MB with this cache).
constexpr int64_t kBuildCacheBytes = int64_t{32} << 20;

// The members waiting for a worker, per worker: a job is a member's place, its body
// read by the worker that takes it, so a long queue costs no memory to speak of.
constexpr size_t kJobsPerWorker = 8;

bool isCancellation(const Error& e) { return e.Is(base::ErrCanceled) || e.Is(base::ErrDeadlineExceeded); }

// The logical processors the calling thread may run on.
int affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

// What the walk keeps of a member: a source is compared with and written from these
// alone, so the walk copies them rather than the whole record out of the cache.
struct buildMember {
  std::string volume;
  std::string path;
  int64_t size = 0;
  base::Time modified;
  std::string hash;

  files::Record record() const {
    files::Record r;
    r.Volume = volume;
    r.Path = path;
    r.Size = size;
    r.Modified = modified;
    r.Hash = hash;
    return r;
  }
};

// One member for a worker, with the store that holds its body: the workers read the
// bodies, as many at once as there are workers.
struct buildJob {
  const buildMember* member = nullptr;
  const files::Store* bodies = nullptr;
};

// The walker's queue to the workers, holding up to kJobsPerWorker jobs per worker
// beside those the workers have taken. Handed over one at a time, each worker that
// finished a file waited for the walker to read the next body and wake up to hand it
// over, and on a loaded machine the walker was often not running: the workers waited
// for it a fifth of the walk, and the writer for them.
class jobHandoff {
 public:
  jobHandoff(const base::Context& ctx, size_t room) : room_(std::max<size_t>(room, 1)) {
    ended_reg_ = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      ended_ = true;
      jobs_.clear();
      taken_.notify_all();
      offered_.notify_all();
    });
  }
  // False when the context ended before the job found room; the jobs waiting are then
  // dropped.
  bool send(buildJob job) {
    std::unique_lock lk(mu_);
    taken_.wait(lk, [this] { return jobs_.size() < room_ || ended_; });
    if (ended_) return false;
    jobs_.push_back(std::move(job));
    offered_.notify_one();
    return true;
  }
  // The next job; none once the context ended, or once the queue is closed and empty.
  std::optional<buildJob> receive() {
    std::unique_lock lk(mu_);
    offered_.wait(lk, [this] { return !jobs_.empty() || closed_ || ended_; });
    if (jobs_.empty()) return std::nullopt;
    std::optional<buildJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    taken_.notify_one();
    return job;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    offered_.notify_all();
  }

 private:
  const size_t room_;
  std::mutex mu_;
  // One wakes a worker for a job sent, the other the walker once one is taken: each
  // hand-over wakes only the threads it concerns.
  std::condition_variable offered_;
  std::condition_variable taken_;
  std::deque<buildJob> jobs_;     // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  bool ended_ = false;            // guarded by mu_
  base::DoneRegistration ended_reg_;  // last: unregistered before the rest goes
};

// The files made ready to write, from the workers (and the walk, for files without
// text) to the index's one writer, in the order they were finished. A push returns at
// once while the files waiting stay within kAheadFiles and kAheadChunks; past that it
// waits for the writer to take some.
class writeQueue {
 public:
  struct file {
    vectors::PreparedWrite write;
    bool embedded = false;  // it gave chunks
  };
  // False, with the file dropped, once the queue is closed or the writer failed.
  bool push(file f) {
    // Freed once the lock is let go, on this thread rather than the writer's.
    std::vector<std::vector<vectors::PreparedWrite>> spent;
    std::unique_lock lk(mu_);
    room_.wait(lk, [this] { return ended_ || (files_.size() < kAheadFiles && chunks_ < kAheadChunks); });
    if (ended_) return false;
    chunks_ += static_cast<int64_t>(f.write.Count());
    files_.push_back(std::move(f));
    if (files_.size() >= kWriteFiles || chunks_ >= kWriteChunks) ready_.notify_one();
    spent.swap(spent_);
    lk.unlock();
    return true;
  }
  // What the writer has written, handed back for the next push to free: the writer is
  // the build's narrowest step, and freeing a commit's files took it some 20 ms.
  void retire(std::vector<vectors::PreparedWrite> written) {
    std::lock_guard lk(mu_);
    spent_.push_back(std::move(written));
  }
  // The files of the next commit, once a commit's worth waits or the queue is closed;
  // none once it is closed and empty. closed: whether no more files come after those
  // waiting.
  std::vector<file> take(bool& closed) {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [this] { return files_.size() >= kWriteFiles || chunks_ >= kWriteChunks || closed_; });
    closed = closed_;
    std::vector<file> out;
    int64_t chunks = 0;
    while (!files_.empty() && out.size() < kCommitFiles && (out.empty() || chunks < kCommitChunks)) {
      chunks += static_cast<int64_t>(files_.front().write.Count());
      out.push_back(std::move(files_.front()));
      files_.pop_front();
    }
    chunks_ -= chunks;
    room_.notify_all();
    return out;
  }
  // No more files come; the writer takes what is waiting and ends.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  // The writer failed: what waits and what comes is dropped.
  void fail() {
    std::lock_guard lk(mu_);
    ended_ = closed_ = true;
    files_.clear();
    chunks_ = 0;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;  // the writer's
  std::condition_variable room_;   // the pushers'
  std::deque<file> files_;         // guarded by mu_
  std::vector<std::vector<vectors::PreparedWrite>> spent_;  // guarded by mu_
  int64_t chunks_ = 0;             // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool ended_ = false;             // guarded by mu_
};

// The thread of the index's one writer; finishing closes its queue and waits for it to
// write what is waiting.
struct writerThread {
  writeQueue& queue;
  std::jthread thread;
  void finish() {
    queue.close();
    if (thread.joinable()) thread.join();
  }
  ~writerThread() { finish(); }
};

// The embedding workers over one queue; stopping (or going) closes the queue and
// waits for them, so the jobs they hold are finished first.
struct workerGroup {
  jobHandoff& queue;
  std::vector<std::jthread> threads;
  void stop() {
    queue.close();
    threads.clear();
  }
  ~workerGroup() { stop(); }
};

}  // namespace

// ---- Status ----

app::VectorStatus ProjectVectors::VectorStatus() {
  std::lock_guard lk(vectorMu_);
  return vectorState_;
}

bool ProjectVectors::vectorRunning() {
  std::lock_guard lk(vectorMu_);
  return vectorState_.Building || vectorCancel_ != nullptr;
}

void ProjectVectors::observeVectorStatus(std::function<void(const app::VectorStatus&)> fn) {
  std::lock_guard lk(vectorMu_);
  statusObserver_ = std::move(fn);
}

void ProjectVectors::publishVectorStatus(const app::VectorStatus& s) {
  std::function<void(const app::VectorStatus&)> observer;
  {
    std::lock_guard lk(vectorMu_);
    observer = statusObserver_;
  }
  core_.events().publishVectors(s);
  if (observer) observer(s);
}

Status ProjectVectors::beginVectorBuild(std::string_view id) {
  std::lock_guard lk(vectorMu_);
  if (core_.isClosing()) return Fail(ErrClosing);
  if (vectorState_.Building) return Fail(ErrVectorBuilding);
  if (Status st = vectors::SetBuilding(core_.Root, id); !st) return Fail(Errorf("record vector build: %w", st.error()));
  app::VectorStatus s;
  s.Building = true;
  s.ID = std::string(id);
  s.Phase = "read";
  s.StartedAt = base::Time::Now();
  vectorState_ = std::move(s);
  return {};
}

void ProjectVectors::onVectorProgress(const app::VectorStatus& s) {
  {
    std::lock_guard lk(vectorMu_);
    vectorState_ = s;
  }
  publishVectorStatus(s);
}

app::VectorStatus ProjectVectors::endVectorBuild(app::VectorStatus s, const std::optional<Error>& err) {
  s.Building = false;
  s.Phase = "done";
  s.FinishedAt = base::Time::Now();
  s.Current.clear();
  const bool stopped = err && isCancellation(*err);
  if (err && !stopped) s.Error = err->Message();
  {
    std::lock_guard lk(vectorMu_);
    vectorState_ = s;
  }
  // A failed or stopped build keeps its marker: the next server start resumes it.
  if (!err) (void)vectors::ClearBuilding(core_.Root, s.ID);
  publishVectorStatus(s);
  if (err && !stopped) {
    core_.logEvent("error", "vectors", {"id", s.ID, "err", err->Message()});
  } else {
    core_.logEvent("info", "vectors", {"phase", stopped ? "stop" : "done", "id", s.ID});
  }
  return s;
}

// ---- Build control ----

std::optional<base::Context> ProjectVectors::attachVectorCancel(const base::Context& ctx) {
  if (core_.isClosing()) return std::nullopt;
  base::CancelableContext child = base::WithCancel(ctx);
  {
    std::lock_guard lk(vectorMu_);
    if (!vectorState_.Building && !vectorCancel_) {
      vectorCancel_ = child.cancel;
      return child.ctx;
    }
  }
  child.cancel();
  return std::nullopt;
}

void ProjectVectors::dropVectorCancel() {
  std::lock_guard lk(vectorMu_);
  vectorCancel_ = nullptr;
}

void ProjectVectors::startBuildTask(std::function<void()> work) {
  std::lock_guard lk(buildTaskMu_);
  // The task before has let go of its cancel function already: only its return is left.
  if (buildTask_.joinable()) buildTask_.join();
  buildTask_ = std::jthread([work = std::move(work)] { work(); });
}

bool ProjectVectors::StartVectorBuild(const base::Context& ctx, std::string_view id) {
  std::optional<base::Context> child = attachVectorCancel(ctx);
  if (!child) return false;
  startBuildTask([this, c = std::move(*child), id = std::string(id)] {
    Result<vectors::Meta> built = BuildVectorIndex(c, id);
    if (!built && !built.error().Is(ErrVectorBuilding) && !isCancellation(built.error())) {
      publishVectorStatus(VectorStatus());
    }
    dropVectorCancel();
  });
  return true;
}

bool ProjectVectors::StopVectorBuild() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(vectorMu_);
    cancel = vectorCancel_;
  }
  if (!cancel) return false;
  cancel();
  return true;
}

void ProjectVectors::waitVectorBuild() {
  while (vectorRunning()) std::this_thread::sleep_for(5ms);
  std::lock_guard lk(buildTaskMu_);
  if (buildTask_.joinable()) buildTask_.join();
}

int ProjectVectors::vectorWorkers() {
  const int64_t setting = core_.configView()->Scan.Workers;
  const int64_t n = setting > 0 ? setting : affinityProcessors();
  return static_cast<int>(std::clamp<int64_t>(n, 1, kMaxVectorWorkers));
}

// ---- The build run ----

Result<vectors::Meta> ProjectVectors::BuildVectorIndex(const base::Context& ctx, std::string_view id) {
  ZAR_CHECK(beginVectorBuild(id));
  std::lock_guard write(vectorWriteMu_);
  // Until the walk starts the run ends with the status as begin left it.
  auto endEarly = [&](const Error& err) -> Result<vectors::Meta> {
    endVectorBuild(VectorStatus(), err);
    return Fail(err);
  };
  if (Status st = ctx.Err(); !st) return endEarly(st.error());
  // Without the counts: the end reloads them, and counting the chunks of a large index
  // twice would cost an unchanged build as much as its whole walk.
  Result<std::shared_ptr<vectors::Store>> opened = vectors::Store::OpenForUpdate(core_.Root, id);
  if (!opened) return endEarly(opened.error());
  std::shared_ptr<vectors::Store> st = std::move(*opened);
  const indexCloser close{*st};
  if (Status cache = st->SetCacheBytes(kBuildCacheBytes); !cache) return endEarly(cache.error());
  const vectors::Meta meta = st->Meta();
  Result<std::shared_ptr<embed::TextEncoder>> resolved = resolveEncoder(meta.Model);
  if (!resolved) return endEarly(Errorf("%w: %s", ErrModelUnavailable, meta.Model));
  std::shared_ptr<embed::TextEncoder> enc = std::move(*resolved);
  if (enc->Dim() != meta.Dim) {
    return endEarly(Errorf("%w: model %s is %d-d, index is %d-d", vectors::ErrDimMismatch, enc->Name(), enc->Dim(),
                           meta.Dim));
  }
  if (Status loaded = index_.ensureLoaded(ctx); !loaded) return endEarly(loaded.error());

  // The members: the shared index's records, then each sharded volume's, with the store
  // that holds each volume's bodies.
  std::vector<buildMember> members;
  std::map<std::string, std::shared_ptr<files::Store>, std::less<>> bodies;
  {
    auto lk = core_.lock();
    Result<std::shared_ptr<files::Store>> shared = core_.ensureStore(false);
    if (!shared) return endEarly(shared.error());
    if (!*shared) return endEarly(Error("no file index; run zar scan"));
    std::optional<Error> storeErr;
    Result<bool> any = forEachMemberLocked([&](const files::Record& r) REQUIRES(mainLock) {
      if (storeErr || !inFolder(meta.RootRel, r.Path)) return;
      std::string vol = r.Volume.empty() ? "home" : r.Volume;
      if (!bodies.contains(vol)) {
        Result<std::shared_ptr<files::Store>> vs = core_.ensureVolumeIndexLocked(vol, false);
        if (!vs) {
          storeErr = vs.error();
          return;
        }
        bodies.emplace(vol, *vs ? *vs : *shared);
      }
      members.push_back(buildMember{std::move(vol), r.Path, r.Size, r.Modified, r.Hash});
    });
    if (!any) return endEarly(any.error());
    if (!*any) return endEarly(Error("no file index; run zar scan"));
    if (storeErr) return endEarly(*storeErr);
  }

  app::VectorStatus run = VectorStatus();
  run.Phase = "embed";
  run.Total = static_cast<int64_t>(members.size());
  const base::Time started = run.StartedAt.value_or(base::Time::Now());
  // The run's mutex guards the counter and the first error. The workers embed and make
  // each file ready to write, and hand it to the index's one writer, which commits the
  // files waiting a commit at a time, each file whole: the writer does nothing but the
  // statements, and the workers go on while it writes.
  std::mutex runMu;
  int64_t embedded = 0;
  int64_t skipped = 0;
  std::optional<Error> firstErr;
  std::atomic<bool> wrote = false;
  writeQueue writes;
  writerThread writer{writes, {}};
  auto startWriter = [&] {
    writer.thread = std::jthread([&] {
      std::vector<vectors::PreparedWrite> batch;
      bool closed = false, asked = false;
      for (std::vector<writeQueue::file> files; !(files = writes.take(closed)).empty();) {
        // The walk is over: what is committed so far is copied back beside the last
        // commits, and the close has only theirs left to copy.
        if (closed && !asked) {
          (void)st->AskLogCopy();
          asked = true;
        }
        int64_t gave = 0;
        batch.clear();
        for (writeQueue::file& f : files) {
          if (f.embedded) ++gave;
          batch.push_back(std::move(f.write));
        }
        wrote = true;
        Status done = st->WriteSources(batch);
        writes.retire(std::move(batch));
        std::lock_guard lk(runMu);
        if (!done) {
          if (!firstErr) firstErr = done.error();
          writes.fail();
          return;
        }
        embedded += gave;
      }
    });
  };
  // Hands a file to the writer; a file that cannot be made ready fails the run.
  auto addFile = [&](const files::Record& r, EmbeddedRecord er) {
    const bool gave = !er.Chunks.empty();
    Result<vectors::PreparedWrite> ready = vectors::PrepareWrite(
        vectors::SourceWrite{r.Path, r.Size, r.Modified, r.Hash, std::move(er.Chunks), std::move(er.Vectors)},
        meta.Dim);
    if (!ready) {
      std::lock_guard lk(runMu);
      if (!firstErr) firstErr = ready.error();
      writes.fail();
      return;
    }
    (void)writes.push(writeQueue::file{std::move(*ready), gave});
  };
  auto end = [&](const std::optional<Error>& err) -> Result<vectors::Meta> {
    // The workers have finished: what they embedded last is written and counted.
    writer.finish();
    {
      std::lock_guard lk(runMu);
      run.Embedded = embedded;
      run.Skipped = skipped;
    }
    endVectorBuild(run, err);
    if (err) return Fail(*err);
    return st->Meta();
  };

  Result<std::vector<vectors::Source>> stored = st->AllSources();
  if (!stored) return end(stored.error());
  std::map<std::string, vectors::Source, std::less<>> sources;
  int64_t storedChunks = 0;
  for (vectors::Source& s : *stored) {
    storedChunks += s.Chunks;
    sources.emplace(s.Path, std::move(s));
  }
  std::set<std::string, std::less<>> seen;

  startWriter();
  const auto* images = dynamic_cast<const embed::ImageEncoder*>(enc.get());
  const int nworkers = vectorWorkers();
  jobHandoff queue(ctx, static_cast<size_t>(nworkers) * kJobsPerWorker);
  workerGroup workers{queue, {}};
  workers.threads.reserve(nworkers);
  for (int i = 0; i < nworkers; ++i) {
    workers.threads.emplace_back([&] {
      while (std::optional<buildJob> job = queue.receive()) {
        {
          std::lock_guard lk(runMu);
          if (firstErr) continue;
        }
        const buildMember& m = *job->member;
        Result<std::optional<std::string>> body = job->bodies->FTSBodyVolume(m.volume, m.path);
        if (!body) {
          std::lock_guard lk(runMu);
          if (!firstErr) firstErr = body.error();
          writes.fail();
          continue;
        }
        files::Record r = m.record();
        const bool blank = !*body || base::TrimUnicodeSpace(**body).empty();
        if (blank && !(images && files::IsGoRaster(files::VolumeRelPath(r)))) {
          // Recorded without chunks rather than dropped: a member without its source would
          // keep the index stale however often it is built.
          addFile(r, EmbeddedRecord{});
          std::lock_guard lk(runMu);
          ++skipped;
          continue;
        }
        Result<EmbeddedRecord> er = embedRecord(*enc, *body ? **body : std::string_view(), r);
        {
          std::lock_guard lk(runMu);
          if (firstErr) continue;
          // A picture no decoder takes is recorded as seen without chunks, so one such file
          // neither fails every build nor is read again while it is unchanged.
          if (!er && !er.error().Is(vision::ErrUnsupportedRaster)) {
            firstErr = er.error();
            writes.fail();
            continue;
          }
        }
        addFile(r, er ? std::move(*er) : EmbeddedRecord{});
      }
    });
  }
  auto stopWorkers = [&] { workers.stop(); };

  int64_t handled = 0;
  auto progress = [&](const buildMember& m) {
    {
      std::lock_guard lk(runMu);
      run.Embedded = embedded;
      run.Skipped = skipped;
    }
    run.Files = handled;
    run.Current = m.path;
    run.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(base::Time::Now().Sub(started)).count();
    onVectorProgress(run);
  };

  for (const buildMember& m : members) {
    if (Status live = ctx.Err(); !live) {
      stopWorkers();
      return end(live.error());
    }
    seen.insert(m.path);
    if (auto it = sources.find(m.path); it != sources.end() && it->second.MatchesRecord(m.size, m.modified, m.hash)) {
      ++handled;
      {
        std::lock_guard lk(runMu);
        ++skipped;
      }
      progress(m);
      continue;
    }
    {
      std::lock_guard lk(runMu);
      if (firstErr) break;
    }
    if (!queue.send(buildJob{&m, bodies.at(m.volume).get()})) {
      stopWorkers();
      return end(ctx.Err() ? Error(base::ErrCanceled) : ctx.Err().error());
    }
    ++handled;
    progress(m);
  }
  stopWorkers();
  writer.finish();
  std::optional<Error> failed;
  {
    std::lock_guard lk(runMu);
    failed = firstErr;
  }
  if (failed) return end(*failed);

  for (const auto& [path, _] : sources) {
    if (seen.contains(path)) continue;
    wrote = true;
    (void)st->RemoveSource(path);
  }
  if (Status m = st->MarkBuilt(); !m) return end(m.error());
  if (wrote) {
    if (Status c = st->RefreshCounts(); !c) return end(c.error());
  } else {
    // Nothing written: the sources read at the start are the index's, and counting the
    // chunk rows would cost an unchanged build a good part of its time.
    st->SetCounts(static_cast<int64_t>(sources.size()), storedChunks);
  }
  return end(std::nullopt);
}

// ---- Resumption at server start ----

void ProjectVectors::settleBuiltInModel() {
  const std::string& digest = embed::BuiltInDigest();
  if (vectors::BuiltInModel(core_.Root) == digest) return;
  Result<bool> any = vectors::HasIndexFiles(core_.Root);
  if (!any || !*any) return;
  std::lock_guard write(vectorWriteMu_);
  Result<std::vector<vectors::Meta>> list = vectors::ListDefinitionsChecked(core_.Root);
  if (!list) {
    reportVectorTouchError(Errorf("list vector indexes for the built-in model: %w", list.error()));
    return;
  }
  // An installed potion-base-8M stands in for the built-in model, so its indexes keep
  // their vectors.
  const bool builtInServes = !models::OnDisk(core_.Root, embed::kBuiltInName);
  std::vector<std::string> forgotten;
  for (const vectors::Meta& m : *list) {
    if (!builtInServes || (m.Model != embed::kBuiltInName && m.Model != "built-in" && !m.Model.empty())) continue;
    Result<std::shared_ptr<vectors::Store>> st = vectors::Store::OpenForUpdate(core_.Root, m.ID);
    Status done = st ? Status{} : Status(Fail(st.error()));
    bool held = false;
    if (st) {
      Result<std::vector<vectors::Source>> sources = (*st)->AllSources();
      done = sources ? Status{} : Status(Fail(sources.error()));
      held = sources && !sources->empty();
      for (size_t i = 0; done && sources && i < sources->size(); ++i) done = (*st)->RemoveSource((*sources)[i].Path);
      if (Status closed = (*st)->Close(); done && !closed) done = closed;
    }
    if (!done) {
      // The marker stays as it was, so the next start tries again.
      reportVectorTouchError(Errorf("forget vectors of index %s: %w", m.ID, done.error()));
      return;
    }
    if (held) forgotten.push_back(m.ID);
  }
  if (!forgotten.empty()) {
    std::lock_guard touch(vectorTouchMu_);
    if (Status st = vectors::SetTouchPending(core_.Root); !st) {
      reportVectorTouchError(st.error());
      return;
    }
    vectorTouchMarker_ = true;
    core_.logEvent("info", "vectors", {"phase", "re-embed", "reason", "built-in model changed", "id",
                                       base::JoinStrings(forgotten, ",")});
  }
  if (Status st = vectors::SetBuiltInModel(core_.Root, digest); !st) reportVectorTouchError(st.error());
}

bool ProjectVectors::ResumeVectorBuilds(const base::Context& ctx) {
  settleBuiltInModel();
  std::vector<std::string> ids = incompleteVectorIDs();
  if (!ids.empty()) {
    std::optional<base::Context> child = attachVectorCancel(ctx);
    if (!child) return false;
    core_.logEvent("info", "vectors", {"phase", "resume", "id", base::JoinStrings(ids, ",")});
    startBuildTask([this, c = std::move(*child), ids = std::move(ids)] {
      runIncompleteVectorBuilds(c, ids);
      dropVectorCancel();
    });
    return true;
  }
  Result<bool> any = vectors::HasIndexFiles(core_.Root);
  if (!any) {
    reportVectorTouchError(any.error());
  } else if (!*any) {
    std::lock_guard lk(vectorTouchMu_);
    if (Status st = vectors::ClearTouchPending(core_.Root); !st) {
      reportVectorTouchError(st.error());
    } else {
      vectorTouchMarker_ = false;
    }
  }
  return false;
}

std::vector<std::string> ProjectVectors::incompleteVectorIDs() {
  Result<std::vector<vectors::Meta>> list = vectors::ListDefinitionsChecked(core_.Root);
  if (!list) {
    reportVectorTouchError(Errorf("list vector indexes for recovery: %w", list.error()));
    return {};
  }
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> taken;
  auto take = [&](const std::string& id) {
    if (id.empty() || taken.contains(id)) return;
    taken.insert(id);
    ids.push_back(id);
  };
  take(vectors::BuildingID(core_.Root));
  Result<bool> pendingRead = vectors::TouchPending(core_.Root);
  const bool pending = pendingRead && *pendingRead;
  for (const vectors::Meta& m : *list) {
    if (taken.contains(m.ID)) continue;
    if (!pending && m.BuiltAt) continue;
    if (pending || resolveEncoder(m.Model)) take(m.ID);
  }
  if (!pendingRead) reportVectorTouchError(pendingRead.error());
  return ids;
}

void ProjectVectors::runIncompleteVectorBuilds(const base::Context& ctx, const std::vector<std::string>& ids) {
  bool all = true;
  for (const std::string& id : ids) {
    if (ctx.Done()) return;
    if (!BuildVectorIndex(ctx, id)) {
      all = false;
      publishVectorStatus(VectorStatus());
    }
  }
  if (!all || ctx.Done()) return;
  std::lock_guard lk(vectorTouchMu_);
  if (!touchIdleLocked()) return;
  if (Status st = vectors::ClearTouchPending(core_.Root); !st) {
    reportVectorTouchError(st.error());
  } else {
    vectorTouchMarker_ = false;
  }
}

// ---- Close and serve ----

void VectorWork::RequestStop() {
  vectors_.closeVectorTouches();
  (void)vectors_.StopVectorBuild();
}

Status VectorWork::Stop(CloseDeadline&, const CloseWait& wait) {
  // Skipped when no update ever ran: a one-shot command then closes without a task.
  if (!vectors_.vectorTouchesJoined()) {
    ZAR_CHECK(wait("vector update", [this] { vectors_.waitVectorTouches(); }));
  }
  if (!vectors_.vectorRunning()) {
    vectors_.waitVectorBuild();
    return {};
  }
  return wait("vector build", [this] { vectors_.waitVectorBuild(); });
}

void VectorResumeTask::Start(ServeRun& run) {
  vectors_.markServing();
  if (vectors_.ResumeVectorBuilds(run.ctx())) run.say("Resuming vector index build.\n");
  // A scan run by another process meanwhile leaves only its marker: one stat a second
  // finds it, with no request needed to ask.
  run.spawn([this, ctx = run.ctx()] {
    while (!ctx.WaitFor(std::chrono::seconds(1))) vectors_.followPendingMarker();
  });
}

}  // namespace zar::app
