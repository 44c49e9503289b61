#include "app/site/staged_pages.h"

#include <chrono>

#include "app/index/file_index.h"
#include "base/context.h"

namespace zar::app {
namespace {

// Pages written together: each batch is a commit, and each commit writes again the
// pages of the full-text index and the tables that it shares with the one before.
constexpr size_t kBatchPages = 256;
// Pages come a few dozen microseconds apart while a tree's pages are written: a queue
// that has not grown for this long holds the tree's last pages, whose rows go in at once
// so that few are left once the tree is published.
constexpr auto kQuiet = std::chrono::milliseconds(2);

}  // namespace

stagedPages::stagedPages(FileIndex& index, std::function<Status()> ready)
    : index_(index),
      ready_(std::move(ready)),
      writers_{std::jthread([this] { run(); }), std::jthread([this] { run(); })},
      copier_([this] { copy(); }) {}

stagedPages::~stagedPages() { (void)finish(); }

void stagedPages::add(const std::string& path, const std::string& staged) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.emplace_back(path, staged);
    if (queue_.size() != 1 && queue_.size() < kBatchPages) return;
  }
  cv_.notify_one();
}

std::set<std::string> stagedPages::finish() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  copy_cv_.notify_all();
  for (std::jthread& w : writers_) {
    if (w.joinable()) w.join();
  }
  std::lock_guard lk(mu_);
  return std::move(done_);
}

void stagedPages::run() {
  for (bool first = true;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      while (!stopping_ && !queue_.empty() && queue_.size() < kBatchPages) {
        const size_t seen = queue_.size();
        cv_.wait_for(lk, kQuiet, [&] { return stopping_ || queue_.size() >= kBatchPages; });
        if (queue_.size() == seen) break;
      }
      // What is left once the compile is over has been published meanwhile, or never
      // will be: either way it is the caller's.
      if (stopping_ || failed_) return;
      if (queue_.empty()) continue;  // the other writer took them
    }
    // Asked once pages are staged: the scan starts with the first list of documents,
    // which comes before the pages made from it.
    if (first && ready_ && !ready_()) return;
    first = false;
    std::vector<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || failed_) return;
      if (queue_.empty()) continue;
      batch = std::move(queue_);
      queue_.clear();
    }
    // A request that went away does not stop the rows of what is being published.
    auto applied = index_.ApplyStaged(base::Context::Background(), batch);
    if (!applied) {
      std::lock_guard lk(mu_);
      failed_ = true;
      return;
    }
    {
      std::lock_guard lk(mu_);
      done_.insert(applied->begin(), applied->end());
      copy_wanted_ = true;
    }
    copy_cv_.notify_one();
  }
}

void stagedPages::copy() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      copy_cv_.wait(lk, [&] { return stopping_ || copy_wanted_; });
      if (stopping_) return;
      copy_wanted_ = false;
    }
    // The index closes sooner when its log holds only the last rows: what a copy misses
    // is copied then.
    (void)index_.checkpointLog();
  }
}

}  // namespace zar::app
