// Group commit: writers that arrive while a transaction is being written wait, and the
// next one writes all of them together. Every commit of the hub's database waits for the
// disk, and a changeset commit also rewrites the room's whole manifest; under many
// clients one transaction per burst is what keeps the hub's throughput from falling as
// its rooms and clients grow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace zar::hub {

template <class Item>
class GroupCommit {
 public:
  explicit GroupCommit(size_t max_batch) : max_batch_(max_batch == 0 ? 1 : max_batch) {}

  // Runs item in some batch and returns once that batch has been written. The first
  // caller to find no batch under way writes the batches up to and including its own,
  // in arrival order, with write(std::span<Item*>); write must settle every item it is
  // given (its result is the item's own business) and must not call Submit again.
  template <class Write>
  void Submit(Item& item, Write&& write) {
    Slot slot{&item, false};
    std::unique_lock lock(mu_);
    queue_.push_back(&slot);
    cv_.wait(lock, [&] { return slot.done || !writing_; });
    if (slot.done) return;
    writing_ = true;
    while (!slot.done) {
      std::vector<Slot*> slots;
      std::vector<Item*> batch;
      while (!queue_.empty() && slots.size() < max_batch_) {
        slots.push_back(queue_.front());
        batch.push_back(queue_.front()->item);
        queue_.pop_front();
      }
      lock.unlock();
      write(std::span<Item*>(batch));
      lock.lock();
      for (Slot* s : slots) s->done = true;
      cv_.notify_all();
    }
    // The next waiter, if any, writes the next batch: nobody answers late because it
    // happened to be writing for others.
    writing_ = false;
    cv_.notify_all();
  }

  // How many callers wait for a batch to take them (for tests).
  size_t QueuedForTest() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Slot {
    Item* item;
    bool done;
  };

  const size_t max_batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot*> queue_;
  bool writing_ = false;
};

// Group commit in two stages, for writes whose flush to the disk can be separated from
// their commit: a batch is written, then flushed, and the next batch is written while
// the one before it is being flushed. Only one written batch waits for a flush at a
// time, so callers arriving meanwhile gather into the batch after it, and batches stay
// as large as one flush is long.
template <class Item>
class PipelinedCommit {
 public:
  explicit PipelinedCommit(size_t max_batch) : max_batch_(max_batch == 0 ? 1 : max_batch) {}

  // Runs item through write(std::span<Item*>) and then flush(std::span<Item*>) in some
  // batch, and returns once that batch's flush has returned. Callers take turns: one
  // whose item still waits to be written writes the next batch (items in arrival order)
  // when no batch is being written and none waits for its flush; one whose item is
  // written flushes its batch when no flush is under way. Each must settle every item
  // it is given and must not call Submit again.
  template <class Write, class Flush>
  void Submit(Item& item, Write&& write, Flush&& flush) {
    Slot slot{&item};
    std::unique_lock lock(mu_);
    queue_.push_back(&slot);
    for (;;) {
      if (slot.stage == Stage::kDone) return;
      if (slot.stage == Stage::kQueued && !writing_ && written_.empty()) {
        writing_ = true;
        std::vector<Slot*> slots;
        std::vector<Item*> batch;
        while (!queue_.empty() && slots.size() < max_batch_) {
          slots.push_back(queue_.front());
          batch.push_back(queue_.front()->item);
          queue_.pop_front();
        }
        lock.unlock();
        write(std::span<Item*>(batch));
        lock.lock();
        for (Slot* s : slots) s->stage = Stage::kWritten;
        written_ = std::move(slots);
        writing_ = false;
        cv_.notify_all();
        continue;
      }
      if (slot.stage == Stage::kWritten && !flushing_ && !written_.empty()) {
        flushing_ = true;
        std::vector<Slot*> slots = std::move(written_);
        written_.clear();
        // The next batch may be written now.
        cv_.notify_all();
        std::vector<Item*> batch;
        for (Slot* s : slots) batch.push_back(s->item);
        lock.unlock();
        flush(std::span<Item*>(batch));
        lock.lock();
        for (Slot* s : slots) s->stage = Stage::kDone;
        flushing_ = false;
        cv_.notify_all();
        continue;
      }
      cv_.wait(lock);
    }
  }

  // How many callers wait for a batch to take them (for tests).
  size_t QueuedForTest() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  enum class Stage { kQueued, kWritten, kDone };
  struct Slot {
    Item* item;
    Stage stage = Stage::kQueued;
  };

  const size_t max_batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot*> queue_;
  // The batch written and waiting for its flush; empty when none waits.
  std::vector<Slot*> written_;
  bool writing_ = false;
  bool flushing_ = false;
};

}  // namespace zar::hub
