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

}  // namespace zar::hub
