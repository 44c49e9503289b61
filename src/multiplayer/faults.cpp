#include "multiplayer/faults.h"

#include <atomic>
#include <mutex>

namespace zar::multiplayer {

namespace {

std::mutex faults_mu;
SyncFaults faults;  // guarded by faults_mu
// Spares the product the lock on every step: set only while a seam is installed.
std::atomic<bool> installed{false};

}  // namespace

void setSyncFaultsForTest(SyncFaults f) {
  std::lock_guard lk(faults_mu);
  installed.store(static_cast<bool>(f.at));
  faults = std::move(f);
}

Status syncFault(std::string_view step) {
  if (!installed.load(std::memory_order_relaxed)) return {};
  std::function<Status(std::string_view)> at;
  {
    std::lock_guard lk(faults_mu);
    at = faults.at;
  }
  return at ? at(step) : Status{};
}

}  // namespace zar::multiplayer
