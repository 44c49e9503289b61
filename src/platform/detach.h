// Detached processes: programs started to outlive us, in their own session, with
// no controlling terminal and nothing of ours but what is passed. Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace zar::platform {

// Starts argv (argv[0] looked up in env's PATH when it has no slash) with exactly
// env in dir (empty: ours), stdin on /dev/null and stdout+stderr appended to
// log_path (empty: /dev/null), as the grandchild of a setsid'd child, so it is
// neither our child nor in our session. Returns its pid once exec succeeded;
// failures to start it (including exec) are errors.
Result<pid_t> StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& dir, const std::string& log_path);

// Makes the processes detached after this call (and any other orphaned descendant)
// this process's children until it exits, instead of init's, so that a starter that
// waits for one to come up can learn how it ended. Once this process exits they pass
// on to init as usual.
Status AdoptOrphans();
// How an adopted (or own) child ended, reaping it; nullopt while it runs. Fails when
// pid is not a child of this process.
Result<std::optional<ExitStatus>> TryReap(pid_t pid);

}  // namespace zar::platform
