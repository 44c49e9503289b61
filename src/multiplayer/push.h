// Local edits of a bound folder as changesets for its room: the diff of listed paths
// against the baseline, the submission (each named file uploaded first, the room
// pulled through the accepted revision after), and the outbound queue on disk that
// keeps changesets, with copies of their files, while the binding is paused or the hub
// cannot be reached. The SyncManager methods are declared in pull.h; the functions here
// keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "multiplayer/engine.h"
#include "multiplayer/pull.h"

namespace zar::multiplayer {

// The create, update, rename and delete operations that bring baseline to the listed
// paths on disk: per-path operations in list order, then the deletes.
std::vector<Operation> buildLocalOps(const std::string& host, const PathHashes& baseline,
                                     const std::vector<std::string>& paths);
// Queues ops with copies of their files; a new changeset id unless id is given (an
// entry that already went out once keeps the id the hub may have committed).
Result<std::string> enqueueOutbound(const std::string& root, const Identity& identity, int64_t base_revision,
                                    const std::vector<Operation>& ops, const Binding& binding,
                                    std::string_view id = {});
// True when err says the hub was not reached or did not answer, rather than refused.
bool isHubUnreachable(const Error* err);
bool isHubUnreachable(const Status& st);
// Refuses a binding's hub URL the sync loop could not use safely.
Status RegisterHubOutbound(std::string_view hub_url);

}  // namespace zar::multiplayer
