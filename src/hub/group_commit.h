// Group commit: writers that arrive while a transaction is being written wait, and the
// next one writes all of them together. Every commit of the hub's database waits for the
// disk, and a changeset commit also rewrites the room's whole manifest; under many
// clients one transaction per burst is what keeps the hub's throughput from falling as
// its rooms and clients grow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

namespace zar::hub {

// Moves up to max of the oldest waiting slots into slots, and their items into items.
template <class Slot, class Item>
void TakeBatch(std::deque<Slot*>& queue, size_t max, std::vector<Slot*>& slots, std::vector<Item*>& items) {
  while (!queue.empty() && slots.size() < max) {
    slots.push_back(queue.front());
    items.push_back(queue.front()->item);
    queue.pop_front();
  }
}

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
      TakeBatch(queue_, max_batch_, slots, batch);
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
// their commit: batches are written one after another, and flushed on the pipeline's
// own thread, one flush at a time covering every batch written since the flush before
// it began. A write never waits for a flush: a caller that had to wait for the flush
// of an earlier batch before its own could even be written waited for two flushes, and
// under load that wait, not the disk, was most of a request's time.
//
// A caller whose item still waits to be written writes the next batch (items in
// arrival order) when no batch is being written. A caller may go on after its write
// and wait for the flush later (Write, then Await): the flush does not wait for it.
// write and flush must settle every item they are given and must not call back in.
template <class Item>
class PipelinedCommit {
  struct Slot;

 public:
  using Stage = std::function<void(std::span<Item*>)>;
  // A caller's place: its item, written or flushed.
  using Ticket = std::shared_ptr<Slot>;

  PipelinedCommit(size_t max_batch, Stage write, Stage flush)
      : max_batch_(max_batch == 0 ? 1 : max_batch),
        write_(std::move(write)),
        flush_(std::move(flush)),
        flusher_([this](std::stop_token stop) { flushLoop(stop); }) {}
  ~PipelinedCommit() {
    flusher_.request_stop();
    {
      std::lock_guard lock(mu_);
      flush_cv_.notify_all();
    }
    flusher_.join();
  }
  PipelinedCommit(const PipelinedCommit&) = delete;
  PipelinedCommit& operator=(const PipelinedCommit&) = delete;

  // Returns once item is written in some batch; item must live until Await returns.
  Ticket Write(Item& item) {
    auto slot = std::make_shared<Slot>(&item);
    std::unique_lock lock(mu_);
    queue_.push_back(slot.get());
    while (slot->stage == Stage_::kQueued) {
      if (!writing_) {
        writeBatch(lock);
      } else {
        slot->cv.wait(lock);
      }
    }
    return slot;
  }

  // Returns once the flush of the ticket's batch has returned.
  void Await(const Ticket& slot) {
    std::unique_lock lock(mu_);
    slot->cv.wait(lock, [&] { return slot->stage == Stage_::kDone; });
  }

  void Submit(Item& item) { Await(Write(item)); }

  // How many callers wait for a batch to take them (for tests).
  size_t QueuedForTest() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  enum class Stage_ { kQueued, kWritten, kDone };
  // Each caller sleeps on a condition of its own, woken only when its own item moves
  // on or its turn to write comes: with dozens of requests waiting at once, waking all
  // of them at every step kept the processors busy with wake-ups.
  struct Slot {
    explicit Slot(Item* i) : item(i) {}
    Item* item;
    Stage_ stage = Stage_::kQueued;
    std::condition_variable cv;
  };

  void writeBatch(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    std::vector<Slot*> slots;
    std::vector<Item*> batch;
    TakeBatch(queue_, max_batch_, slots, batch);
    lock.unlock();
    write_(std::span<Item*>(batch));
    lock.lock();
    for (Slot* s : slots) {
      s->stage = Stage_::kWritten;
      s->cv.notify_one();
    }
    written_.insert(written_.end(), slots.begin(), slots.end());
    writing_ = false;
    if (!queue_.empty()) queue_.front()->cv.notify_one();
    flush_cv_.notify_one();
  }

  // Written batches are flushed as they come, all that were written meanwhile in one
  // flush; a stop waits for none left to flush.
  void flushLoop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      flush_cv_.wait(lock, [&] { return !written_.empty() || (stop.stop_requested() && !writing_ && queue_.empty()); });
      if (written_.empty()) return;
      std::vector<Slot*> slots = std::move(written_);
      written_.clear();
      std::vector<Item*> batch;
      for (Slot* s : slots) batch.push_back(s->item);
      lock.unlock();
      flush_(std::span<Item*>(batch));
      lock.lock();
      for (Slot* s : slots) {
        s->stage = Stage_::kDone;
        s->cv.notify_one();
      }
    }
  }

  const size_t max_batch_;
  const Stage write_, flush_;
  std::mutex mu_;
  std::condition_variable flush_cv_;
  std::deque<Slot*> queue_;
  // The batches written and waiting for a flush; empty when none waits.
  std::vector<Slot*> written_;
  bool writing_ = false;
  // Last, so that it starts once everything it reads is in place.
  std::jthread flusher_;
};

}  // namespace zar::hub
