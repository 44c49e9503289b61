#include "plugins/lifecycle/registry_write.h"

#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/lifecycle/install.h"

namespace zar::plugins {

Result<std::string> operationActor(std::string_view raw) {
  std::string actor(base::TrimSpace(raw));
  if (actor.empty()) actor = "operator";
  if (actor.size() > kMaxActorBytes) {
    return plugincontract::FailIssue("plugin.precondition_failed", "updated_by is longer than 256 characters");
  }
  return actor;
}

std::string operationStamp() { return base::FormatRfc3339(base::Time::Now()); }

RegistryFile draftRegistry(const RegistryFile& reg, const std::string& at) {
  RegistryFile next = cloneRegistry(reg);
  next.ETag = nextETag(reg.ETag);
  next.UpdatedAt = at;
  return next;
}

Status commitRegistry(RegistryTransactions& host, std::string_view expected, RegistryFile next) {
  ZAR_CHECK(saveRegistryCAS(host.ProjectRoot(), expected, next));
  capUpdateHistory(next);
  host.AdoptRegistryLocked(std::move(next));
  return host.reloadRecords();
}

}  // namespace zar::plugins
