// The commits of a pull's received files: each is flushed to the disk on one of a few
// threads while the caller's thread goes on downloading the next, then put in place and
// recorded on a thread of its own, strictly in the order the files were handed in and
// each only once its own flush succeeded, and last reported on the caller's thread in
// that order. Concurrent flushes of small files cost about one journal commit together
// where one after the other each pays its own, and neither the flushes nor the renames
// and records hold up the downloads. A small file can be handed in as its bytes: a
// flushing thread then also creates and writes its temporary file, so the downloading
// thread never waits for the file system to make one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "remotes/transfer.h"

namespace zar::remotes {

// One caller thread hands in files and steps and calls Drain; the pool only flushes and
// closes, and the placing thread only places. At most kWaiting files wait at a time: a
// kill leaves at most that many received files short of their place (as temporary
// files, which no run takes for content). Once a step fails, the error stays, nothing
// after it runs and every file still waiting is removed.
class OrderedCommits {
 public:
  // Runs on the caller's thread, in order, with no file (a file left as it is).
  using Step = std::function<Status()>;
  // Runs on the caller's thread, in order: what is left to do of a file once it is in
  // place and recorded (reporting it), which cannot fail.
  using Report = std::function<void()>;
  // Runs on the placing thread, in order, once every step before it ran: puts the
  // flushed, closed file in place and records it, answering its report. It may use only
  // what is safe beside the caller's thread.
  using Place = std::function<Result<Report>(SyncTempFile&)>;

  static constexpr size_t kWaiting = 16;
  static constexpr size_t kFlushers = 4;

  OrderedCommits();
  ~OrderedCommits();
  OrderedCommits(const OrderedCommits&) = delete;
  OrderedCommits& operator=(const OrderedCommits&) = delete;

  // Runs what is ready, then queues file for its flush and then place; waits first
  // while kWaiting wait. With ready false only that wait is done: what is ready is left
  // to RunReady, for a caller that calls it while the next download waits.
  Status Add(SyncTempFile file, Place place, bool ready = true);
  // Like the above for a file not yet written: a flushing thread writes bytes into a new
  // temporary file in the open folder (SyncTempFile::CreateAt; dir names it) before it
  // flushes it; a failure to make or write it is the file's flush failure.
  Status Add(base::Fd folder, std::string dir, std::string bytes, Place place, bool ready = true);
  // Queues step behind everything handed in before it, and runs what is ready.
  Status Add(Step step);
  // Waits for everything handed in and runs it: afterwards every file is in place or
  // the first failure is the answer.
  Status Drain();
  // Runs the oldest entry when it is ready (a step, or a file in place), without
  // waiting, and answers whether it ran one. Its failure is the answer of the next Add
  // or Drain. For the time a download waits for its peer.
  bool RunReady();

 private:
  struct entry;
  Status queueFile(std::unique_ptr<entry> e, bool ready);
  // Whether the oldest entry can run without waiting; the queue holds one.
  bool headReady();
  // Runs the oldest entry and drops it; a failure ends the commits.
  Status runHead();
  // Runs, in order, what is ready at the head, waiting for the head only while more
  // than most remain; with ready false, only while more than most remain.
  Status run(size_t most, bool ready = true);
  static Status write(entry& e);
  void flusher();
  void placer();

  std::deque<std::unique_ptr<entry>> queue_;  // in order; only the caller's thread changes it
  std::optional<Error> failed_;
  std::mutex mu_;
  std::condition_variable work_;    // a file to flush, or stop_
  std::condition_variable ready_;   // the front of toPlace_ changed or was flushed, or halted_
  std::condition_variable placed_;  // a file went in place (or failed to), or a flush ended
  std::deque<entry*> toFlush_;      // guarded by mu_
  // Guarded by mu_: every entry not yet taken by the placing thread nor run on the
  // caller's, in order; the placing thread takes files from the front and waits at a
  // step until the caller has run it.
  std::deque<entry*> toPlace_;
  bool placing_ = false;  // guarded by mu_: the placing thread holds a file
  bool halted_ = false;   // guarded by mu_: nothing more goes in place (a failure)
  bool stop_ = false;     // guarded by mu_
  std::vector<std::jthread> pool_;   // started with the first file
  std::jthread placer_;              // started with the first file
};

}  // namespace zar::remotes
