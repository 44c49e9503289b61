// The index rows of a compile's pages, written while the compile still writes the rest.
//
// Each page file is whole in its tree's stage well before the tree is published, and
// the stage is moved into place as it is: the row of a file in the stage is the row of
// the published file. Writing the rows while later pages are still being written (the
// file system's work) leaves only the last few to the index once the export is
// published, instead of every page.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zar::app {

class FileIndex;

class stagedPages {
 public:
  // ready waits until the index may be written (the compile's own scan knows the rows it
  // removes); its error leaves every page to the compile's indexing.
  stagedPages(FileIndex& index, std::function<Status()> ready);
  ~stagedPages();
  stagedPages(const stagedPages&) = delete;
  stagedPages& operator=(const stagedPages&) = delete;

  // A page file whole in its stage (site::CompileOpts::OnPageStaged); any thread.
  void add(const std::string& path, const std::string& staged);

  // Takes no more pages and waits for the rows being written; the canonical paths whose
  // rows went in, to be told of once the files are in place. Pages told but not written
  // are left to the caller.
  std::set<std::string> finish();

 private:
  void run();
  // Copies the rows written so far back into the index file, beside the next batch.
  void copy();

  FileIndex& index_;
  std::function<Status()> ready_;
  std::mutex mu_;
  std::condition_variable cv_;       // pages came, or the compile is over
  std::condition_variable copy_cv_;  // rows went in, or the compile is over
  std::vector<std::pair<std::string, std::string>> queue_;  // (path, staged), not yet taken
  bool stopping_ = false;
  bool failed_ = false;  // a batch failed: the writers take no more
  bool copy_wanted_ = false;
  std::set<std::string> done_;
  // Last: joined before the state goes. While one writer's rows go into the index, the
  // other reads its batch's files, so the rows keep up with the pages.
  std::jthread writers_[2];
  std::jthread copier_;
};

}  // namespace zar::app
