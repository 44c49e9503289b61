// The operator's operations that take a plugin out of service: quarantining its active
// release, removing a release (the whole entry with the last one) and purging its
// private state. Each holds the host lock for its checks, its file deletions and its
// registry write, and releases it only around the calls that take it themselves (the
// runtime, the service scheduler, the job queue, the search-text refresh); a caller
// must not hold it. Refusals are PackageIssues, and a refusal before the save leaves
// the registry on disk as it was. A null host answers "plugins not loaded".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

class LifecycleHost;  // plugins/host/lifecycle_host.h

// The reason of a quarantine names a cause, never free text: 1 to 128 characters, a
// lower-case letter first, then lower-case letters, digits, ".", "_" and "-".
bool validQuarantineReason(std::string_view reason);

// Quarantines the active release (content_digest): "quarantined", its approval
// withdrawn (grants stay), its workers, scheduled services and unfinished jobs stopped
// and its inspector results dropped. Only removing that release lifts it.
Result<Record> PluginQuarantineRelease(LifecycleHost* host, std::string_view id, std::string_view content_digest,
                                       std::string_view reason, std::string_view actor);

// Removes the release of content_digest (the active one when empty) of a plugin that is
// "installed-disabled" or "quarantined": every stored copy of its archive, its record
// and the approval, grants and quarantine that name it. With the last release the
// whole entry goes and the Record holds only the id.
Result<Record> PluginRemove(LifecycleHost* host, std::string_view id, std::string_view content_digest,
                            std::string_view actor);

// Deletes the plugin's private state folder once confirmed; the registry keeps
// everything but its recorded state schema, which no longer describes any state.
Result<Record> PluginPurgeState(LifecycleHost* host, std::string_view id, bool confirm, std::string_view actor);

// Every stored file of `_zar/plugins` under root whose bytes match the archive digest of
// any transport of the release(s) of content_digest, copies under other names
// included, in name order. Unreadable files are skipped; a missing folder gives none.
Result<std::vector<std::string>> archivePathsFor(const std::string& root, std::string_view content_digest,
                                                 const RegistryPlugin& entry);

}  // namespace zar::plugins
