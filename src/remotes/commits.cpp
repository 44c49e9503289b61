// The ordered commits of received files, over a small pool of flushing threads and one
// placing thread.
#include "remotes/commits.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zar::remotes {

struct OrderedCommits::entry {
  // A file's: set when handed in, or by its flusher from dir and bytes.
  std::optional<SyncTempFile> file;
  base::Fd folder;
  std::string dir;
  std::string bytes;
  Place place;
  Step step;  // set for a step, which has no file
  bool taken = false;   // guarded by mu_: a flusher has it
  bool done = false;    // guarded by mu_: flushed and closed, or failed at it
  Status flush;         // written by the flusher before done
  bool placed = false;  // guarded by mu_: in place and recorded, or failed at it
  Status placing;       // written by the placing thread before placed
  Report report;        // likewise, when it went in place
};

OrderedCommits::OrderedCommits() = default;

OrderedCommits::~OrderedCommits() {
  {
    std::unique_lock lock(mu_);
    toFlush_.clear();
    stop_ = true;
  }
  work_.notify_all();
  ready_.notify_all();
  // Joins: a flush or a placing under way ends before its file is removed.
  pool_.clear();
  if (placer_.joinable()) placer_.join();
}

Status OrderedCommits::Add(SyncTempFile file, Place place, bool ready) {
  auto e = std::make_unique<entry>();
  e->file.emplace(std::move(file));
  e->place = std::move(place);
  return queueFile(std::move(e), ready);
}

Status OrderedCommits::Add(base::Fd folder, std::string dir, std::string bytes, Place place, bool ready) {
  auto e = std::make_unique<entry>();
  e->folder = std::move(folder);
  e->dir = std::move(dir);
  e->bytes = std::move(bytes);
  e->place = std::move(place);
  return queueFile(std::move(e), ready);
}

Status OrderedCommits::queueFile(std::unique_ptr<entry> e, bool ready) {
  if (failed_) return Fail(*failed_);
  ZAR_CHECK(run(kWaiting - 1, ready));
  if (pool_.empty()) {
    for (size_t i = 0; i < kFlushers; ++i) pool_.emplace_back([this] { flusher(); });
    placer_ = std::jthread([this] { placer(); });
  }
  {
    std::lock_guard lock(mu_);
    toFlush_.push_back(e.get());
    toPlace_.push_back(e.get());
  }
  queue_.push_back(std::move(e));
  work_.notify_one();
  ready_.notify_one();
  return {};
}

Status OrderedCommits::Add(Step step) {
  if (failed_) return Fail(*failed_);
  auto e = std::make_unique<entry>();
  e->step = std::move(step);
  {
    std::lock_guard lock(mu_);
    toPlace_.push_back(e.get());
  }
  queue_.push_back(std::move(e));
  return run(std::numeric_limits<size_t>::max());
}

Status OrderedCommits::Drain() { return run(0); }

bool OrderedCommits::RunReady() {
  if (failed_ || queue_.empty() || !headReady()) return false;
  (void)runHead();
  return true;
}

bool OrderedCommits::headReady() {
  const entry& e = *queue_.front();
  if (e.step) return true;
  std::lock_guard lock(mu_);
  return e.placed;
}

Status OrderedCommits::run(size_t most, bool ready) {
  while (!queue_.empty()) {
    if (failed_) return Fail(*failed_);
    if (!ready && queue_.size() <= most) return {};
    entry& e = *queue_.front();
    if (!e.step) {
      std::unique_lock lock(mu_);
      if (!e.placed) {
        if (queue_.size() <= most) return {};
        placed_.wait(lock, [&] { return e.placed; });
      }
    }
    ZAR_CHECK(runHead());
  }
  return {};
}

Status OrderedCommits::runHead() {
  entry& e = *queue_.front();
  Status st;
  if (e.step) {
    st = e.step();
    if (st) {
      // Everything before the step ran, so it leads the placing thread's list: the
      // files behind it may go in place now.
      {
        std::lock_guard lock(mu_);
        toPlace_.pop_front();
      }
      ready_.notify_one();
    }
  } else {
    st = e.placing;
    if (st && e.report) e.report();
  }
  if (!st) {
    failed_ = st.error();
    // What waits behind a failure never goes in place: pending flushes are dropped, the
    // placing stops, and a flush under way ends before its file is removed.
    std::unique_lock lock(mu_);
    toFlush_.clear();
    toPlace_.clear();
    halted_ = true;
    ready_.notify_all();
    placed_.wait(lock, [&] {
      return !placing_ &&
             std::all_of(queue_.begin(), queue_.end(), [](const auto& q) { return !q->taken || q->done; });
    });
    lock.unlock();
    queue_.clear();
    return Fail(*failed_);
  }
  queue_.pop_front();
  return {};
}

// Makes the temporary file of an entry handed in as bytes; the bytes are let go.
Status OrderedCommits::write(entry& e) {
  if (e.file) return {};
  auto made = SyncTempFile::CreateAt(e.folder.Get(), e.dir);
  if (!made) return Fail(made.error());
  e.file.emplace(std::move(*made));
  Status st = e.file->Write(e.bytes);
  std::string().swap(e.bytes);
  return st;
}

void OrderedCommits::flusher() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !toFlush_.empty(); });
    if (stop_) return;
    entry* e = toFlush_.front();
    toFlush_.pop_front();
    e->taken = true;
    lock.unlock();
    Status st = write(*e);
    if (st) st = e->file->Sync();
    if (st) st = e->file->Close();
    lock.lock();
    e->flush = std::move(st);
    e->done = true;
    ready_.notify_one();
    placed_.notify_all();
  }
}

// Places the files in order, each once it is flushed and every step before it ran; a
// failure (of its flush or its placing) is the last thing it does.
void OrderedCommits::placer() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] {
      return stop_ || halted_ || (!toPlace_.empty() && !toPlace_.front()->step && toPlace_.front()->done);
    });
    if (stop_ || halted_) return;
    entry* e = toPlace_.front();
    toPlace_.pop_front();
    placing_ = true;
    lock.unlock();
    Status st = e->flush;
    Report report;
    if (st) {
      auto placed = e->place(*e->file);
      if (placed) {
        report = std::move(*placed);
      } else {
        st = Fail(placed.error());
      }
    }
    lock.lock();
    e->placing = std::move(st);
    e->report = std::move(report);
    e->placed = true;
    placing_ = false;
    if (!e->placing) halted_ = true;
    placed_.notify_all();
  }
}

}  // namespace zar::remotes
