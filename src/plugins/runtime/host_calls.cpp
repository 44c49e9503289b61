#include "plugins/runtime/host_calls.h"

#include <utility>

namespace zar::plugins::runtime {

Status HostCallTable::Register(std::string capability, HostCallRoute route) {
  if (capability.empty() || !route) return Fail("host call: a route needs a capability and a handler");
  if (routes_.contains(capability)) return Fail(Errorf("host call: %s is registered twice", capability));
  routes_.emplace(std::move(capability), std::move(route));
  return {};
}

const HostCallRoute* HostCallTable::Find(std::string_view capability) const {
  auto it = routes_.find(capability);
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace zar::plugins::runtime
