// What a room that works on the installed plugins under the host lock asks of the plugin
// host, beyond the registry reads: the project it serves, the records rebuilt from the
// registry copy and looked up, a saved registry adopted, the trust store reloaded, and
// the plugins' private-state store, whose commits record their schema in the registry.
// The host implements it; a room that takes this instead of the host reaches none of its
// runtime, jobs or events.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "plugins/host/records.h"
#include "plugins/host/registry_reader.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins::state {
class StateTransactions;  // plugins/state/transactions.h
}  // namespace zar::plugins::state

namespace zar::plugins {

class RegistryTransactions : public virtual RegistryReader {
 public:
  // The project the host serves; fixed when the host is built.
  virtual const std::string& ProjectRoot() const = 0;
  // Rescans the stored archives and rebuilds the records from the registry copy; a
  // failed scan leaves the records as they were. Expects the lock held.
  virtual zar::Status reloadRecords() REQUIRES(Mutex()) = 0;
  // A registry the caller saved becomes the host's copy. Expects the lock held.
  virtual void AdoptRegistryLocked(RegistryFile saved) REQUIRES(Mutex()) = 0;
  // After a save that changed the installed or enabled releases: empties the caches
  // built from the old registry. Expects the lock held.
  virtual void dropRuntimeCachesLocked() REQUIRES(Mutex()) = 0;
  // The record of one plugin: PluginGet takes the lock, PluginGetLocked expects it held.
  virtual Result<Record> PluginGet(std::string_view id) const = 0;
  virtual Result<Record> PluginGetLocked(std::string_view id) const REQUIRES(Mutex()) = 0;
  // Reloads the trust store; on failure the copy stays. Expects the lock held.
  virtual zar::Status reloadTrustStore() REQUIRES(Mutex()) = 0;
  // The host's copy of the trust store, with the lock held.
  virtual const TrustStoreFile& TrustStoreLocked() const REQUIRES(Mutex()) = 0;
  // The plugins' state transactions and migration sessions; their lock is a leaf.
  virtual state::StateTransactions& StateStore() const = 0;
};

}  // namespace zar::plugins
