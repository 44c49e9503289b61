// The steps every operator operation on the registry shares: the actor it records, the
// one time stamp of the operation, the next registry drafted from the host's copy and
// the compare-and-swap save that makes the draft the host's registry. The functions
// taking the host's registry transactions expect its lock held.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_transactions.h"

namespace zar::plugins {

class RegistryTransactions;  // plugins/host/registry_transactions.h

// The actor trimmed, "operator" when empty; over 256 bytes gives
// "plugin.precondition_failed" "updated_by is longer than 256 characters".
Result<std::string> operationActor(std::string_view raw);

// Now in UTC, RFC 3339 to the second with "Z": the stamp of one whole operation.
std::string operationStamp();

// A deep copy of reg with the next etag and "updated_at" at.
RegistryFile draftRegistry(const RegistryFile& reg, const std::string& at);

// Saves next when the file on disk still carries expected, then makes it the host's
// registry and rebuilds the records. A refused save leaves the host's copy as it was.
Status commitRegistry(RegistryTransactions& host, std::string_view expected, RegistryFile next) REQUIRES(host.Mutex());

}  // namespace zar::plugins
