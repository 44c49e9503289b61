// The registry of virtual volume providers: maps a provider reference to the
// Provider that serves it, with the "plugin:" key standing in for every plugin
// reference that has no provider of its own. Thread-safe: registration and lookup
// take a reader/writer lock; the chosen provider runs after it is released, so the
// registry never serialises listings or reads.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "virtualvolume/provider.h"

namespace zar::virtualvolume {

class Registry {
 public:
  // Stores provider under the exact reference, replacing an earlier one; a null provider is ignored.
  void Register(std::string_view ref, std::shared_ptr<Provider> provider);
  // The provider for a reference: exact match first, then "plugin:" for any plugin reference.
  Result<std::shared_ptr<Provider>> ProviderFor(std::string_view ref) const;
  // Validates the request and hands it to the provider of its reference, unchanged.
  Result<ListResult> ListChildren(const base::Context& ctx, const ListRequest& req) const;
  // Validates the request and hands it to the provider of its reference, unchanged.
  Result<ReadResult> ReadChild(const base::Context& ctx, const ReadRequest& req) const;

 private:
  mutable std::shared_mutex mu_;
  // Keys are references as registered, compared exactly.
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
};

// The process-wide registry, empty from the start; used by an engine without one of its own.
Registry& DefaultRegistry();

}  // namespace zar::virtualvolume
