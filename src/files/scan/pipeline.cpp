#include "files/scan/pipeline.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/sync.h"
#include "files/index/store.h"

namespace zar::files::scan {
namespace {

constexpr size_t kLightBatch = 500;
constexpr size_t kHeavyBatch = 20;
// A batch is also written once its index text reaches this size, so that a volume of
// large text files holds no more than this much text in the writer.
constexpr size_t kBatchTextBytes = size_t{32} << 20;

// One message to the writer.
struct Out {
  Record rec;
  int64_t media_total = 0;  // 0 for light-pass records
  bool start = false;       // announces the heavy pass only
  bool light_done = false;  // a heavy record whose light record came before it
  // A stored row kept because its file could not be read: only its key travels.
  std::optional<std::string> kept;
  // The record's full-text rows, made by the worker that inspected it (with a store).
  std::optional<PreparedFTS> fts;
};

// The worker's share of the writer's work: what a record's full-text rows need that
// the one writer need not do itself.
void prepare(const Store* store, Out& o) {
  if (store) o.fts = PrepareFTS(o.rec);
}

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

// What the writer keeps of each record it writes, beyond the counts.
enum class Collect {
  None,
  // The stored path of each record: the plugin step reads the rows back once the
  // writes are done, so a scan holds a key per file rather than a record per file.
  Keys,
  // The records themselves: the scan hands them back, or it has no store to read from.
  Records,
};

struct WriterResult {
  // In the order they first reached the writer; only with Collect::Records.
  std::vector<Record> records;
  // Only with Collect::Keys: each inspected file once, its heavy record after its light one.
  std::vector<std::string> keys;
  std::vector<std::string> kept;  // keys of stored rows of files that could not be read
  int64_t inspected = 0;
  bool endedInInspect = false;  // the last progress report was of the light inspection
};

// A record kept for the plugin step alone, without its index text: the hook reads
// none (the stored rows it also gets carry none), and the text is most of a record.
Record withoutText(Record& rec) {
  std::string text = std::move(rec.IndexText);
  std::string supplement = std::move(rec.FTSSupplement);
  Record out = rec;
  rec.IndexText = std::move(text);
  rec.FTSSupplement = std::move(supplement);
  return out;
}

// Writes the writer's batches to the store on a thread of its own, one at a time and in
// the order they were handed over, so that the writer takes in the next batch's records
// while SQLite writes the last one. Writing them itself, the writer found the inspectors
// stopped by the full queues after each write and waited while they refilled them: an
// eighth of a large scan, a quarter on a busy machine. The batch being made is the only
// one beside the one being written. Without its thread (the system refused one) each
// batch is written where it is handed over, as before.
class BatchWrites {
 public:
  BatchWrites(const Scanner& s, Store* store, Latch& latch) : s_(s), store_(store), latch_(latch) {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  BatchWrites(const BatchWrites&) = delete;
  BatchWrites& operator=(const BatchWrites&) = delete;
  // Writes what was handed over, then ends the thread.
  ~BatchWrites() { Finish(); }

  // Takes the batch and its full-text rows (leaving both empty) once the one before it
  // is written; prepared: fts holds the rows of every record of the batch.
  void Hand(std::vector<Record>& batch, std::vector<PreparedFTS>& fts, bool prepared) {
    if (inline_) {
      write(batch, fts, prepared);
      batch.clear();
      fts.clear();
      return;
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_; });
    std::swap(next_, batch);
    std::swap(next_fts_, fts);
    next_prepared_ = prepared;
    full_ = true;
    cv_.notify_all();
  }

  // Returns once every batch handed over is written.
  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void run() {
    std::vector<Record> writing;
    std::vector<PreparedFTS> writing_fts;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return full_ || done_; });
      if (!full_) return;
      std::swap(writing, next_);
      std::swap(writing_fts, next_fts_);
      const bool prepared = next_prepared_;
      lk.unlock();
      write(writing, writing_fts, prepared);
      writing.clear();
      writing_fts.clear();
      lk.lock();
      // Only now may the next batch come in: while this one was written it was being made.
      full_ = false;
      cv_.notify_all();
    }
  }
  void write(const std::vector<Record>& batch, const std::vector<PreparedFTS>& fts, bool prepared) {
    Status st = prepared ? store_->UpsertBatch(batch, fts) : store_->UpsertBatch(batch);
    if (!st) latch_.Fail(st.error());
    if (s_.OnCommit) s_.OnCommit();
  }

  const Scanner& s_;
  Store* store_;
  Latch& latch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> next_;  // guarded by mu_
  std::vector<PreparedFTS> next_fts_;  // guarded by mu_
  bool next_prepared_ = false;         // guarded by mu_
  bool full_ = false;         // guarded by mu_: next_ waits to be written
  bool done_ = false;         // guarded by mu_
  bool inline_ = false;
  std::jthread thread_;  // last: it starts on the members above
};

// Records are dropped once their batch is written, unless the scan collects them.
void runWriter(const Scanner& s, Store* store, base::BoundedQueue<Out>& outs, Latch& latch, Reporter& rep,
               int64_t file_count, int64_t dir_count, Collect collect, WriterResult& res) {
  std::unordered_map<std::string, size_t> pos;
  std::vector<Record> batch;
  // Beside batch while every record of it came with its full-text rows made.
  std::vector<PreparedFTS> batch_fts;
  bool all_prepared = true;
  size_t batch_text = 0;
  int64_t heavy_count = 0;
  bool reported_inspect = false;
  std::optional<BatchWrites> writes;
  if (store) writes.emplace(s, store, latch);
  auto flush = [&] {
    if (writes && !batch.empty()) writes->Hand(batch, batch_fts, all_prepared);
    batch.clear();
    batch_fts.clear();
    all_prepared = true;
    batch_text = 0;
  };
  // Drains until closed, also after a failure, so no producer stays blocked.
  while (std::optional<Out> msg = outs.Receive(base::Context::Background())) {
    if (msg->start) {
      rep.Report({.Phase = "media", .Total = msg->media_total, .Directories = dir_count, .Inspected = res.inspected},
                 true);
      continue;
    }
    if (msg->kept) {
      res.kept.push_back(std::move(*msg->kept));
      continue;
    }
    const std::string path = msg->rec.Path;
    if (!msg->light_done) res.inspected++;
    if (collect == Collect::Keys && !msg->light_done) res.keys.push_back(path);
    if (collect == Collect::Records) {
      Record copy = s.KeepRecords ? msg->rec : withoutText(msg->rec);
      if (auto it = pos.find(path); it != pos.end()) {
        res.records[it->second] = std::move(copy);
      } else {
        pos.emplace(path, res.records.size());
        res.records.push_back(std::move(copy));
      }
    }
    batch_text += msg->rec.IndexText.size() + msg->rec.FTSSupplement.size();
    if (all_prepared && msg->fts) {
      batch_text += msg->fts->Bytes();
      batch_fts.push_back(std::move(*msg->fts));
    } else {
      all_prepared = false;
      batch_fts.clear();
    }
    batch.push_back(std::move(msg->rec));
    const size_t limit = msg->media_total == 0 ? kLightBatch : kHeavyBatch;
    bool flushed = false;
    if (batch.size() >= limit || batch_text >= kBatchTextBytes) {
      flush();
      flushed = true;
    }
    const int64_t n = res.inspected;
    if (msg->media_total == 0) {
      rep.Report({.Phase = "inspect",
                  .Files = n,
                  .Total = file_count,
                  .Directories = dir_count,
                  .Inspected = n,
                  .Current = path},
                 flushed);
      reported_inspect = true;
    } else {
      reported_inspect = false;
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
  if (writes) writes->Finish();
  res.endedInInspect = reported_inspect;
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
    o.kept = *job.stored;
    if (!outs.Send(ctx, std::move(o))) return false;
  }
  return true;
}

}  // namespace

namespace {

// Whether rel is already in the form MustSlash gives (the walk's paths are), so that a
// stored path can be joined without cleaning it again.
bool cleanSlashRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/' || rel.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Rows per read of StoredRows: few enough to hold, many enough that the reads cost
// little beside the walk. The first read is short, since the walk waits for it.
constexpr size_t kStoredRowsPart = 2048;
constexpr size_t kFirstStoredRows = 128;

StoredRows::StoredRows(const Store* store, std::string_view volume)
    : store_(store), vol_(volume), low_("@" + vol_ + "/"), high_("@" + vol_ + "0"), last_(low_), end_(!store) {}

StoredRows::~StoredRows() {
  // The thread may be waiting to hand over a part nobody takes any more.
  ahead_.Close();
  if (reader_.joinable()) reader_.join();
}

Status StoredRows::Open() {
  if (!store_) return {};
  outside_ = ZAR_TRY(store_->ScanRowsOutside(vol_, low_, high_));
  try {
    reader_ = std::jthread([this, after = last_] { readAhead(after); });
    reading_ahead_ = true;
  } catch (const std::system_error&) {
    // The parts are then read when they are needed.
  }
  return {};
}

Result<StoredRows::Part> StoredRows::readRows(const std::string& after, size_t limit) const {
  Part part;
  part.rows = ZAR_TRY(store_->ScanRowsBetween(vol_, after, high_, limit));
  part.last = part.rows.size() < limit;
  return part;
}

void StoredRows::readAhead(std::string after) {
  for (size_t limit = kFirstStoredRows;; limit = kStoredRowsPart) {
    Result<Part> part = readRows(after, limit);
    const bool last = !part || part->last;
    if (!last) after = part->rows.back().Path;
    if (!ahead_.Send(base::Context::Background(), std::move(part)) || last) return;
  }
}

Status StoredRows::readPart() {
  Part next;
  if (reading_ahead_) {
    std::optional<Result<Part>> got = ahead_.Receive(base::Context::Background());
    if (!got || !*got) reading_ahead_ = false;
    if (!got) return Fail("scan: stored rows: reader ended");
    next = ZAR_TRY(std::move(*got));
  } else {
    next = ZAR_TRY(readRows(last_, kStoredRowsPart));
  }
  part_ = std::move(next.rows);
  pos_ = 0;
  end_ = next.last;
  if (!part_.empty()) last_ = part_.back().Path;
  return {};
}

Result<std::optional<ScanRow>> StoredRows::Take(std::string_view path) {
  if (path <= low_ || path >= high_) {
    auto it = outside_.find(std::string(path));
    if (it == outside_.end() || it->second.Seen) return std::optional<ScanRow>{};
    it->second.Seen = true;
    return std::optional<ScanRow>(it->second);
  }
  // One three-way comparison a row: the paths share long prefixes.
  int order = 1;
  while (true) {
    if (pos_ == part_.size()) {
      if (end_) break;
      ZAR_CHECK(readPart());
      continue;
    }
    order = part_[pos_].Path.compare(path);
    if (order >= 0) break;
    passed_.push_back(std::move(part_[pos_++]));
  }
  if (order == 0) return std::optional<ScanRow>(part_[pos_++].Row);
  auto it = std::lower_bound(passed_.begin(), passed_.end(), path,
                             [](const ScanPathRow& r, std::string_view p) { return r.Path < p; });
  if (it == passed_.end() || it->Path != path || it->Row.Seen) return std::optional<ScanRow>{};
  it->Row.Seen = true;
  return std::optional<ScanRow>(it->Row);
}

Result<std::vector<std::string>> StoredRows::NotMet() {
  std::vector<std::string> out;
  for (ScanPathRow& r : passed_) {
    if (!r.Row.Seen) out.push_back(std::move(r.Path));
  }
  passed_.clear();
  while (true) {
    for (; pos_ < part_.size(); pos_++) out.push_back(std::move(part_[pos_].Path));
    if (end_) break;
    ZAR_CHECK(readPart());
  }
  for (const auto& [path, row] : outside_) {
    if (!row.Seen) out.push_back(path);
  }
  return out;
}

Precheck::Precheck(const Scanner& s, StoredRows& rows, const std::set<std::string>& structured)
    : s_(s), rows_(rows), structured_(structured), vol_(s.volumeID()) {}

const std::string& Precheck::storedPath(std::string_view rel) {
  if (cleanSlashRel(rel)) {
    key_.assign("@");
    key_ += vol_;
    key_ += '/';
    key_ += rel;
  } else {
    key_ = FormatZarPath(vol_, rel);
  }
  return key_;
}

std::optional<Precheck::Facts> Precheck::FactsOf(const std::string& abs, const TreeEntry& entry) {
  if (!active) return std::nullopt;
  Result<base::FileInfo> info = entry.Lstat(abs);
  if (!info) {
    active = false;
    return std::nullopt;
  }
  if (info->IsSymlink() && s_.Config.FollowSymlinks) {
    if (!roots_) roots_ = FollowRoots(s_);
    if (std::optional<std::string> target = FollowTarget(*roots_, abs)) {
      if (Result<base::FileInfo> followed = base::Stat(*target)) info = *followed;
    }
  }
  return Facts{info->size, info->mtime_ns};
}

void Precheck::Settle(const std::string& rel, int64_t size, int64_t mtime_ns) {
  if (!active) return;
  const std::string& stored_path = storedPath(rel);
  // A read that fails gives the check up; the inspection step meets the failure again.
  Result<std::optional<ScanRow>> row = rows_.Take(stored_path);
  Result<std::optional<ScanRow>> bare = std::optional<ScanRow>{};
  if (row && vol_ == "home" && rows_.HasOutside()) bare = rows_.Take(rel);
  if (!row || !bare) {
    active = false;
    return;
  }
  const ScanRow* r = *row ? &**row : *bare ? &**bare : nullptr;
  const bool forced = !structured_.empty() && (structured_.contains(stored_path) || structured_.contains(rel));
  if (!r || forced || r->Size != size || r->Modified != base::Time::FromUnixNano(mtime_ns) || !r->HeavyDone) {
    active = false;
    return;
  }
  settled++;
  if (keep_keys) kept.push_back(*row ? stored_path : rel);
}

bool PluginPass::wanted() {
  if (!s_.OnPluginInspectors) return false;
  if (!wanted_) wanted_ = !s_.PluginInspectorsWanted || s_.PluginInspectorsWanted();
  return *wanted_;
}

Status PluginPass::AddKept(const Store* store, const std::vector<std::string>& keys, std::vector<Record>& records) {
  if (!store || keys.empty()) return {};
  if (!s_.KeepRecords && !wanted()) {
    unread_ += keys.size();
    return {};
  }
  // The kept rows were not read whole for the comparison; they are read now, once.
  Result<std::map<std::string, Record>> rows = store->GetManyVolume(base::Context::Background(), s_.volumeID(), keys);
  if (!rows) return Fail(rows.error());
  records.reserve(records.size() + rows->size());
  for (auto& [key, rec] : *rows) records.push_back(std::move(rec));
  return {};
}

void PluginPass::Run(const base::Context& ctx, const std::vector<Record>& records, int64_t inspected,
                     int64_t skipped, int64_t dir_count, Reporter& rep) {
  const int64_t all = static_cast<int64_t>(records.size() + unread_);
  // No phase to show where no inspector wants the files.
  if (!s_.OnPluginInspectors || all == 0 || !wanted()) return;
  rep.Report({.Phase = "plugins", .Total = all, .Directories = dir_count, .Inspected = inspected, .Skipped = skipped},
             true);
  s_.OnPluginInspectors(ctx, records);
  rep.Report({.Phase = "plugins",
              .Files = all,
              .Total = all,
              .Directories = dir_count,
              .Inspected = inspected,
              .Skipped = skipped},
             true);
}

PipelineResult InspectAll(const base::Context& ctx, Scanner& s, Store* store, const std::set<std::string>& structured,
                          int64_t file_count, int64_t dir_count, Reporter& rep) {
  StoredRows existing(store, s.volumeID());
  if (Status opened = existing.Open(); !opened) {
    PipelineResult res;
    res.err = opened;
    return res;
  }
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
  const bool collect = s.KeepRecords || static_cast<bool>(s.OnPluginInspectors);
  const Collect writer_keeps = !collect ? Collect::None : s.KeepRecords || !store ? Collect::Records : Collect::Keys;

  // After a thread fails to start, the latch has cancelled the step: the walk ends at
  // once and every queue operation returns, so the teardown below is the same.
  WriterResult wres;
  std::vector<std::jthread> writer;  // one thread, or none when it could not start
  startThread(writer, latch, [&] { runWriter(s, store, outs, latch, rep, file_count, dir_count, writer_keeps, wres); });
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
          h.light_done = true;
          if (!heavy.Send(ictx, std::move(h))) return;
        }
        Out o;
        o.rec = std::move(r->rec);
        prepare(store, o);
        if (!outs.Send(ictx, std::move(o))) return;
      }
    });
  }

  const base::Time first_seen = base::Time::Now();
  // Keys of the stored rows kept as they are; filled only when the scan collects records.
  std::vector<std::string> kept;
  int64_t kept_count = 0;
  int64_t skipped = 0;
  auto keep = [&](std::string key) {
    kept_count++;
    if (collect) kept.push_back(std::move(key));
  };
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
              if (key == rel && !existing.HasOutside()) break;
              Result<std::optional<ScanRow>> row = existing.Take(key);
              if (!row) return Fail(row.error());
              if (*row) {
                keep(key);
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
        // The row is looked up under the stored path, then (home) under the bare
        // relative path; both keys leave the map, so only rows not met remain.
        std::optional<ScanRow> row;
        std::string row_key;
        {
          Result<std::optional<ScanRow>> at = existing.Take(stored_path);
          if (!at) return Fail(at.error());
          if (*at) {
            row = **at;
            row_key = stored_path;
          }
        }
        if (home && existing.HasOutside()) {
          Result<std::optional<ScanRow>> bare = existing.Take(rel);
          if (!bare) return Fail(bare.error());
          if (*bare && !row) {
            row = **bare;
            row_key = rel;
          }
        }
        // A stored row's first-seen time is kept by the store's upsert; a record handed
        // back whole carries it too, read for the few files that changed.
        job.base = Record{};
        job.base.FirstSeen = first_seen;
        const bool forced = structured.contains(stored_path) || structured.contains(rel);
        const bool unchanged = row && !forced && row->Size == size && row->Modified == mod;
        // The heavy-inspector question costs a context and a Supports call per file;
        // an unchanged row whose heavy pass is done keeps its row whatever the answer.
        if (unchanged && row->HeavyDone) {
          keep(std::move(row_key));
          skipped++;
          return {};
        }
        std::function<void()> warmup;
        const bool needs_heavy = HeavyFor(s, job, warmed ? nullptr : &warmup);
        if (unchanged && !needs_heavy) {
          keep(std::move(row_key));
          skipped++;
          return {};
        }
        // Warmed only for a file that is inspected in this scan.
        if (warmup) {
          warmed = true;
          s.startWarmup(std::move(warmup));
        }
        if (row) job.stored = row_key;
        if (row && writer_keeps == Collect::Records && store) {
          Result<std::optional<Record>> stored = store->GetVolume(vol, row_key);
          if (!stored) return Fail(stored.error());
          if (*stored) job.base.FirstSeen = (*stored)->FirstSeen;
        }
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
        if (unchanged && store) {
          // Only the heavy pass is left: it starts from the whole stored row.
          Result<std::optional<Record>> stored = store->GetVolume(vol, row_key);
          if (!stored) return Fail(stored.error());
          if (*stored && (*stored)->Path == row_key) {
            job.base = std::move(**stored);
            return heavy.Send(ictx, std::move(job));
          }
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

  // The rows not met are gone, except those under a folder that could not be listed:
  // neither met nor gone, they are kept. A walk that ended early has no such list.
  std::vector<std::string> gone;
  Status read_rest;
  if (walked && !ictx.Done()) {
    Result<std::vector<std::string>> not_met = existing.NotMet();
    if (!not_met) {
      read_rest = Fail(not_met.error());
    } else if (unlisted.empty()) {
      gone = std::move(*not_met);
    } else {
      for (std::string& path : *not_met) {
        Record key_only;
        key_only.Volume = vol;
        key_only.Path = path;
        const std::string rel = VolumeRelPath(key_only);
        bool under = std::any_of(unlisted.begin(), unlisted.end(),
                                 [&](const std::string& dir) { return InsideTree(dir, rel) && rel != dir; });
        if (under) {
          keep(std::move(path));
        } else {
          gone.push_back(std::move(path));
        }
      }
    }
  }
  if (s.OnListed) s.OnListed();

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
            o.light_done = job->light_done;
            prepare(store, o);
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
  res.gone = std::move(gone);
  res.inspected = wres.inspected;
  res.skipped = skipped;
  res.files = wres.inspected + static_cast<int64_t>(wres.kept.size()) + kept_count;
  // The phase's outcome: every file handled, inspected or kept as stored, so the last
  // line a display shows is where the phase ended, not its last batch.
  if (wres.endedInInspect) {
    rep.Report({.Phase = "inspect",
                .Files = res.files,
                .Total = file_count,
                .Directories = dir_count,
                .Inspected = res.inspected},
               true);
  }
  Status read_kept;
  PluginPass plugins(s);
  if (collect) {
    res.records = std::move(wres.records);
    std::vector<std::string> keys = std::move(wres.keys);
    keys.insert(keys.end(), std::make_move_iterator(wres.kept.begin()), std::make_move_iterator(wres.kept.end()));
    wres.kept = {};
    keys.insert(keys.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    read_kept = plugins.AddKept(store, keys, res.records);
  }
  res.errors = errlog.Count();
  res.first_errors = errlog.First();

  plugins.Run(ictx, res.records, res.inspected, res.skipped, dir_count, rep);
  if (std::optional<Error> first = latch.Get()) {
    res.err = Fail(*first);
  } else if (!walked) {
    res.err = walked;
  } else if (!read_rest) {
    res.err = read_rest;
  } else if (!read_kept) {
    res.err = read_kept;
  }
  inner.cancel();
  return res;
}

}  // namespace zar::files::scan
