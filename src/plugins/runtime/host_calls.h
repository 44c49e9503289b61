// The table of host APIs a guest's host call reaches: capability name -> the route that
// answers it. Each host API registers its capabilities when the host is built, so the
// dispatcher knows only the table and never the rooms behind it. Filled once before the
// host serves any call, then only read: safe to share between threads from then on.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins {

// What a grant lookup found: the capability and its scope (the registry's AnyMap) when found.
struct GrantLookup {
  std::string Capability;
  std::map<std::string, json::Value> Scope;
  bool Found = false;
};

}  // namespace zar::plugins

namespace zar::plugins::runtime {

// One checked host request of the calling release: capability and operation trimmed,
// the request decoded.
struct HostCallRequest {
  const base::Context& ctx;
  std::string_view PluginID;
  std::string_view ContentDigest;
  std::string_view Capability;
  std::string_view Operation;
  const json::Value& Request;
};

using HostCallRoute = std::function<Result<HostCallAnswer>(const HostCallRequest&)>;

class HostCallTable {
 public:
  // Registers route under capability; a capability registered already is refused and
  // keeps its first route.
  Status Register(std::string capability, HostCallRoute route);
  // The route of capability, or null when no host API registered it.
  const HostCallRoute* Find(std::string_view capability) const;

 private:
  std::map<std::string, HostCallRoute, std::less<>> routes_;
};

// The grant of a capability recorded for exactly one release, read from the registry at
// every call; what a room that only checks grants asks of the plugin host.
class GrantReader {
 public:
  virtual ~GrantReader() = default;
  virtual GrantLookup lookupGrant(std::string_view id, std::string_view content_digest,
                                  std::string_view capability) const = 0;
};

// What the dispatcher asks of the plugin host: the grant of a capability recorded for
// exactly the calling release, and the host's table. GrantReader is a virtual base so a
// part of the host that also checks grants shares the one lookup.
class HostCallHost : public virtual GrantReader {
 public:
  virtual const HostCallTable& hostCalls() const = 0;
};

}  // namespace zar::plugins::runtime
