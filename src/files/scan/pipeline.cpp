#include "files/scan/pipeline.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/sync.h"
#include "files/index/store.h"

namespace zar::files::scan {
namespace {

constexpr size_t kLightBatch = 500;
constexpr size_t kHeavyBatch = 20;

// One message to the writer.
struct Out {
  Record rec;
  int64_t media_total = 0;  // 0 for light-pass records
  bool start = false;       // announces the heavy pass only
  bool kept = false;        // a stored row kept because its file could not be read
};

// The first error of the step; storing it cancels the inner context.
class Latch {
 public:
  explicit Latch(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Fail(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
    }
    cancel_();
  }
  std::optional<Error> Get() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_
};

// Counts unreadable files and folders, keeps the first few and tells OnFileError, one
// call at a time.
class ErrorLog {
 public:
  explicit ErrorLog(const Scanner& s) : s_(s) {}
  void Add(const std::string& rel, const Error& err) {
    std::lock_guard lock(mu_);
    count_++;
    if (first_.size() < kScanErrorSamples) first_.push_back(ScanFileError{rel, err.Message()});
    if (s_.OnFileError) s_.OnFileError(rel, err);
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::vector<ScanFileError> First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  const Scanner& s_;
  std::mutex mu_;
  int64_t count_ = 0;                // guarded by mu_
  std::vector<ScanFileError> first_;  // guarded by mu_
};

// Starts fn on a new thread appended to threads. A thread the system refuses (too
// many threads or processes) fails the step instead of ending the process.
template <class F>
bool startThread(std::vector<std::jthread>& threads, Latch& latch, F&& fn) {
  try {
    threads.emplace_back(std::forward<F>(fn));
    return true;
  } catch (const std::system_error& e) {
    latch.Fail(Errorf("scan: start thread: %s", std::string(e.what())));
    return false;
  }
}

struct WriterResult {
  std::vector<Record> records;  // in the order they first reached the writer
  std::vector<Record> kept;     // stored rows of files that could not be read
  int64_t inspected = 0;
};

void runWriter(const Scanner& s, Store* store, base::BoundedQueue<Out>& outs, Latch& latch, Reporter& rep,
               int64_t file_count, int64_t dir_count, WriterResult& res) {
  std::map<std::string, size_t> pos;
  std::vector<Record> batch;
  int64_t heavy_count = 0;
  auto flush = [&] {
    if (store && !batch.empty()) {
      if (Status st = store->UpsertBatch(batch); !st) latch.Fail(st.error());
      if (s.OnCommit) s.OnCommit();
    }
    batch.clear();
  };
  // Drains until closed, also after a failure, so no producer stays blocked.
  while (std::optional<Out> msg = outs.Receive(base::Context::Background())) {
    if (msg->start) {
      rep.Report({.Phase = "media",
                  .Total = msg->media_total,
                  .Directories = dir_count,
                  .Inspected = static_cast<int64_t>(res.records.size())},
                 true);
      continue;
    }
    if (msg->kept) {
      res.kept.push_back(std::move(msg->rec));
      continue;
    }
    const std::string path = msg->rec.Path;
    if (auto it = pos.find(path); it != pos.end()) {
      res.records[it->second] = msg->rec;
    } else {
      pos.emplace(path, res.records.size());
      res.records.push_back(msg->rec);
      res.inspected++;
    }
    batch.push_back(std::move(msg->rec));
    const size_t limit = msg->media_total == 0 ? kLightBatch : kHeavyBatch;
    bool flushed = false;
    if (batch.size() >= limit) {
      flush();
      flushed = true;
    }
    const int64_t n = static_cast<int64_t>(res.records.size());
    if (msg->media_total == 0) {
      rep.Report({.Phase = "inspect",
                  .Files = n,
                  .Total = file_count,
                  .Directories = dir_count,
                  .Inspected = n,
                  .Current = path},
                 flushed);
    } else {
      heavy_count++;
      rep.Report({.Phase = "media",
                  .Files = heavy_count,
                  .Total = msg->media_total,
                  .Directories = dir_count,
                  .Inspected = n,
                  .Current = path},
                 true);
    }
  }
  flush();
}

// A file that vanished or cannot be read is logged and kept as stored; any other
// inspector error ends the step. False when the worker must end.
bool handleInspectError(const Job& job, const Error& err, const base::Context& ctx, base::BoundedQueue<Out>& outs,
                        Latch& latch, ErrorLog& log, bool keep_stored) {
  if (!IsFileReadError(err)) {
    latch.Fail(err);
    return false;
  }
  log.Add(job.rel, err);
  if (keep_stored && job.stored) {
    Out o;
    o.rec = *job.stored;
    o.kept = true;
    if (!outs.Send(ctx, std::move(o))) return false;
  }
  return true;
}

}  // namespace

PipelineResult InspectAll(const base::Context& ctx, Scanner& s, Store* store, std::map<std::string, Record>& existing,
                          const std::set<std::string>& structured, int64_t file_count, int64_t dir_count,
                          Reporter& rep) {
  base::CancelableContext inner = base::WithCancel(ctx);
  const base::Context& ictx = inner.ctx;
  Latch latch(inner.cancel);
  ErrorLog errlog(s);
  // A worker without a file to inspect would only cost a thread.
  const int n = static_cast<int>(std::clamp<int64_t>(file_count, 1, s.workers()));
  const size_t cap = 4 * static_cast<size_t>(n);
  base::BoundedQueue<Job> jobs(cap);
  base::BoundedQueue<Job> heavy(cap);
  base::BoundedQueue<Out> outs(cap);
  const std::string vol = s.volumeID();
  const bool home = vol == "home";

  // After a thread fails to start, the latch has cancelled the step: the walk ends at
  // once and every queue operation returns, so the teardown below is the same.
  WriterResult wres;
  std::vector<std::jthread> writer;  // one thread, or none when it could not start
  startThread(writer, latch, [&] { runWriter(s, store, outs, latch, rep, file_count, dir_count, wres); });
  std::vector<Job> heavy_list;
  std::vector<std::jthread> collector;
  startThread(collector, latch, [&] {
    while (std::optional<Job> j = heavy.Receive(ictx)) heavy_list.push_back(std::move(*j));
  });
  std::vector<std::jthread> light;
  light.reserve(n);
  for (int i = 0; i < n && !ictx.Done(); i++) {
    startThread(light, latch, [&] {
      while (std::optional<Job> job = jobs.Receive(ictx)) {
        Result<ChainResult> r = Inspect(s, *job, Mode::Light);
        if (!r) {
          if (!handleInspectError(*job, r.error(), ictx, outs, latch, errlog, true)) return;
          continue;
        }
        if (r->needs_heavy) {
          Job h = *job;
          h.base = r->rec;
          if (!heavy.Send(ictx, std::move(h))) return;
        }
        Out o;
        o.rec = std::move(r->rec);
        if (!outs.Send(ictx, std::move(o))) return;
      }
    });
  }

  const base::Time first_seen = base::Time::Now();
  std::vector<Record> kept;
  kept.reserve(existing.size());
  int64_t skipped = 0;
  bool warmed = false;
  std::vector<std::string> unlisted;
  const std::vector<VolumeRoot> follow_roots = s.Config.FollowSymlinks ? FollowRoots(s) : std::vector<VolumeRoot>{};
  // The folder of the last file too deep for its path, held for the jobs made there.
  std::string deep_dir;
  std::shared_ptr<platform::Fd> deep_fd;

  Status walked = Walk(
      ictx, s,
      [&](const std::string& rel, const std::string& abs, const TreeEntry& entry) -> Status {
        if (entry.entry.IsDir()) return {};
        Job job;
        job.rel = rel;
        job.abs = abs;
        job.entry = entry.entry;
        Result<base::FileInfo> info = entry.Lstat(abs);
        if (!info) {
          // A file gone since the listing keeps no row; one that cannot be examined
          // keeps its stored row untouched.
          errlog.Add(rel, info.error());
          if (!info.error().Is(base::ErrNotExist)) {
            std::string stored_path = FormatZarPath(vol, rel);
            for (const std::string& key : {stored_path, rel}) {
              if (auto it = existing.find(key); it != existing.end()) {
                kept.push_back(std::move(it->second));
                existing.erase(it);
                break;
              }
            }
          }
          return {};
        }
        job.info = *info;
        if (job.info.IsSymlink()) {
          std::optional<std::string> target;
          if (s.Config.FollowSymlinks) target = FollowTarget(follow_roots, abs);
          Result<base::FileInfo> followed = target ? base::Stat(*target) : Result<base::FileInfo>(Fail("not followed"));
          if (followed) {
            job.info = *followed;
            job.io = std::move(*target);
          } else {
            job.is_link = true;
          }
        }
        const std::string stored_path = FormatZarPath(vol, rel);
        const int64_t size = job.info.size;
        const base::Time mod = base::Time::FromUnixNano(job.info.mtime_ns);
        // The stored row leaves the map as its node, so the record itself is moved
        // only once, into kept, when the file is unchanged.
        std::map<std::string, Record>::node_type row_node;
        if (auto it = existing.find(stored_path); it != existing.end()) row_node = existing.extract(it);
        if (home) {
          if (auto it = existing.find(rel); it != existing.end()) {
            if (row_node.empty()) {
              row_node = existing.extract(it);
            } else {
              existing.erase(it);
            }
          }
        }
        Record* row = row_node.empty() ? nullptr : &row_node.mapped();
        job.base = Record{};
        job.base.FirstSeen = row ? row->FirstSeen : first_seen;
        const bool forced = structured.contains(stored_path) || structured.contains(rel);
        const bool unchanged = row && !forced && row->Size == size && row->Modified == mod &&
                               (row->Path == stored_path || row->Path == rel);
        // The heavy-inspector question costs a context and a Supports call per file;
        // an unchanged row whose heavy pass is done keeps its row whatever the answer.
        if (unchanged && row->HeavyDone) {
          kept.push_back(std::move(*row));
          skipped++;
          return {};
        }
        std::function<void()> warmup;
        const bool needs_heavy = HeavyFor(s, job, warmed ? nullptr : &warmup);
        if (unchanged && !needs_heavy) {
          kept.push_back(std::move(*row));
          skipped++;
          return {};
        }
        // Warmed only for a file that is inspected in this scan.
        if (warmup) {
          warmed = true;
          s.startWarmup(std::move(warmup));
        }
        if (row) job.stored = *row;
        if (job.io.empty() && PathTooLong(abs)) {
          const std::string dir = base::Dir(abs);
          if (!deep_fd || dir != deep_dir) {
            deep_dir = dir;
            deep_fd = std::make_shared<platform::Fd>(::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0));
          }
          // Without a descriptor to spare the open by path fails and the file is reported.
          if (deep_fd->Valid()) {
            job.dir = deep_fd;
            job.io = "/proc/self/fd/" + std::to_string(deep_fd->Get()) + "/" + entry.entry.name;
          }
        }
        if (unchanged) {
          job.base = *row;
          return heavy.Send(ictx, std::move(job));
        }
        return jobs.Send(ictx, std::move(job));
      },
      [&](const std::string& rel, const Error& err) {
        errlog.Add(rel, err);
        unlisted.push_back(rel);
      });

  jobs.Close();
  for (auto& t : light) t.join();
  heavy.Close();
  for (auto& t : collector) t.join();

  // Rows under a folder that could not be listed are neither met nor gone: keep them.
  if (!unlisted.empty()) {
    for (auto it = existing.begin(); it != existing.end();) {
      const std::string rel = VolumeRelPath(it->second);
      bool under = std::any_of(unlisted.begin(), unlisted.end(),
                               [&](const std::string& dir) { return InsideTree(dir, rel) && rel != dir; });
      if (under) {
        kept.push_back(std::move(it->second));
        it = existing.erase(it);
      } else {
        ++it;
      }
    }
  }

  if (!heavy_list.empty() && !ictx.Done()) {
    const int64_t total = static_cast<int64_t>(heavy_list.size());
    Out start;
    start.start = true;
    start.media_total = total;
    if (outs.Send(ictx, std::move(start))) {
      const int m = static_cast<int>(std::min<int64_t>(s.mediaWorkers(), total));
      base::BoundedQueue<Job> media(static_cast<size_t>(m));
      std::vector<std::jthread> mw;
      mw.reserve(m);
      for (int i = 0; i < m && !ictx.Done(); i++) {
        startThread(mw, latch, [&] {
          while (std::optional<Job> job = media.Receive(ictx)) {
            Result<ChainResult> r = Inspect(s, *job, Mode::Heavy);
            if (!r) {
              // The light record of this file is already stored and listed.
              if (!handleInspectError(*job, r.error(), ictx, outs, latch, errlog, false)) return;
              continue;
            }
            const std::string path = r->rec.Path;
            Out o;
            o.rec = std::move(r->rec);
            o.media_total = total;
            if (!outs.Send(ictx, std::move(o))) return;
            if (s.OnMedia) s.OnMedia(ictx, path);
          }
        });
      }
      for (Job& job : heavy_list) {
        if (!media.Send(ictx, std::move(job))) break;
      }
      media.Close();
      for (auto& t : mw) t.join();
    }
  }
  outs.Close();
  for (auto& t : writer) t.join();

  PipelineResult res;
  res.inspected = wres.inspected;
  res.skipped = skipped;
  if (wres.records.empty() && wres.kept.empty()) {
    // Nothing inspected (a rescan with no change): the kept rows are the result as they are.
    res.records = std::move(kept);
  } else {
    res.records = std::move(wres.records);
    res.records.reserve(res.records.size() + wres.kept.size() + kept.size());
    for (Record& r : wres.kept) res.records.push_back(std::move(r));
    for (Record& r : kept) res.records.push_back(std::move(r));
  }
  res.errors = errlog.Count();
  res.first_errors = errlog.First();

  if (s.OnPluginInspectors && !res.records.empty()) {
    const int64_t all = static_cast<int64_t>(res.records.size());
    rep.Report({.Phase = "plugins",
                .Total = all,
                .Directories = dir_count,
                .Inspected = res.inspected,
                .Skipped = res.skipped},
               true);
    s.OnPluginInspectors(ictx, res.records);
    rep.Report({.Phase = "plugins",
                .Files = all,
                .Total = all,
                .Directories = dir_count,
                .Inspected = res.inspected,
                .Skipped = res.skipped},
               true);
  }
  if (std::optional<Error> first = latch.Get()) {
    res.err = Fail(*first);
  } else if (!walked) {
    res.err = walked;
  }
  inner.cancel();
  return res;
}

}  // namespace zar::files::scan
