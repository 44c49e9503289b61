#include "app/binary/faults.h"

#include <atomic>
#include <mutex>

namespace zar::app {

namespace {

std::mutex faults_mu;
BinaryFaults faults;  // guarded by faults_mu
// Spares the product the lock on every chunk: set only while a seam is installed.
std::atomic<bool> installed{false};

}  // namespace

void setBinaryFaultsForTest(BinaryFaults f) {
  std::lock_guard lk(faults_mu);
  installed.store(f.at || f.space);
  faults = std::move(f);
}

Status binaryFault(std::string_view step) {
  if (!installed.load(std::memory_order_relaxed)) return {};
  std::function<Status(std::string_view)> at;
  {
    std::lock_guard lk(faults_mu);
    at = faults.at;
  }
  return at ? at(step) : Status{};
}

std::function<Result<binarySpace>(const std::string&)> binarySpaceSeam() {
  if (!installed.load(std::memory_order_relaxed)) return {};
  std::lock_guard lk(faults_mu);
  return faults.space;
}

}  // namespace zar::app
