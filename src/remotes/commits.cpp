// The ordered commits of received files, over a small pool of flushing threads.
#include "remotes/commits.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zar::remotes {

struct OrderedCommits::entry {
  std::optional<SyncTempFile> file;  // absent for a step
  Place place;
  Step step;
  bool taken = false;  // guarded by mu_: a flusher has it
  bool done = false;   // guarded by mu_: flushed and closed, or failed at it
  Status flush;        // written by the flusher before done
};

OrderedCommits::OrderedCommits() = default;

OrderedCommits::~OrderedCommits() {
  {
    std::unique_lock lock(mu_);
    toFlush_.clear();
    stop_ = true;
  }
  work_.notify_all();
  pool_.clear();  // joins: a flush under way ends before its file is removed
}

Status OrderedCommits::Add(SyncTempFile file, Place place) {
  if (failed_) return Fail(*failed_);
  ZAR_CHECK(run(kWaiting - 1));
  if (pool_.empty()) {
    for (size_t i = 0; i < kFlushers; ++i) pool_.emplace_back([this] { flusher(); });
  }
  auto e = std::make_unique<entry>();
  e->file.emplace(std::move(file));
  e->place = std::move(place);
  {
    std::lock_guard lock(mu_);
    toFlush_.push_back(e.get());
  }
  queue_.push_back(std::move(e));
  work_.notify_one();
  return {};
}

Status OrderedCommits::Add(Step step) {
  if (failed_) return Fail(*failed_);
  auto e = std::make_unique<entry>();
  e->step = std::move(step);
  queue_.push_back(std::move(e));
  return run(std::numeric_limits<size_t>::max());
}

Status OrderedCommits::Drain() { return run(0); }

Status OrderedCommits::run(size_t most) {
  while (!queue_.empty()) {
    if (failed_) return Fail(*failed_);
    entry& e = *queue_.front();
    Status st;
    if (e.file) {
      {
        std::unique_lock lock(mu_);
        if (!e.done) {
          if (queue_.size() <= most) return {};
          flushed_.wait(lock, [&] { return e.done; });
        }
      }
      st = e.flush;
      if (st) st = e.place(*e.file);
    } else {
      st = e.step();
    }
    if (!st) {
      failed_ = st.error();
      // What waits behind a failure never goes in place: pending flushes are dropped, and
      // those under way end before their files are removed.
      std::unique_lock lock(mu_);
      toFlush_.clear();
      flushed_.wait(lock, [&] {
        return std::all_of(queue_.begin(), queue_.end(), [](const auto& q) { return !q->taken || q->done; });
      });
      lock.unlock();
      queue_.clear();
      return Fail(*failed_);
    }
    queue_.pop_front();
  }
  return {};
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
    Status st = e->file->Sync();
    if (st) st = e->file->Close();
    lock.lock();
    e->flush = std::move(st);
    e->done = true;
    flushed_.notify_all();
  }
}

}  // namespace zar::remotes
