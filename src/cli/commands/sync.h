// Package-private `zar sync`: remotes, listeners, bindings, push, pull and status, all
// through the engine's sync room. The frame takes out every --json word and checks the
// subcommand word before it opens the project; every other word check runs with the
// engine open, and the engine is closed when the subcommand returns. Secrets never reach
// the output: the records printed carry none. The parsers are pure apart from the
// secret sources they are handed.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync/project_sync.h"
#include "base/error.h"
#include "remotes/records.h"

namespace zar::app {
class Engine;
}

namespace zar::cli {

struct Invocation;

int cmdSync(std::ostream& out, std::ostream& err, int in_fd, const std::string& root,
            std::span<const std::string> args);
int runSync(const Invocation& inv);

// The subcommand `remote` with the words after it.
int cmdSyncRemote(std::ostream& out, std::ostream& err, int in_fd, app::Engine& eng, bool json,
                  std::span<const std::string> words);
// The subcommand `listener` with the words after it.
int cmdSyncListener(std::ostream& out, std::ostream& err, app::Engine& eng, bool json,
                    std::span<const std::string> words);

// Where the secret flags find their values besides the command line: one line of
// standard input (for the --*-stdin flags) and the environment.
struct SyncSecretSources {
  std::function<Result<std::string>()> stdinLine;  // empty: no standard input to read
  std::function<std::optional<std::string>(std::string_view name)> env;  // empty: none
};

// The remote of `remote add`; every refusal but an unknown provider is the usage error.
Result<app::RemoteInput> parseSyncRemoteAdd(std::span<const std::string> words,
                                            const SyncSecretSources& secrets = {});

// The options of `listener add`.
struct SyncListenerAdd {
  std::string Name;
  std::string Path;
  std::string Prefix;
};
Result<SyncListenerAdd> parseSyncListenerAdd(std::span<const std::string> words);
// The one id of `listener rotate` and `listener rm`.
Result<std::string> parseSyncListenerID(std::span<const std::string> words);

// The remote id, project path and prefix of `bind`.
struct SyncBind {
  std::string Remote;
  std::string Path;
  std::string Prefix;
};
Result<SyncBind> parseSyncBind(std::span<const std::string> words);

// The engine's listener operations as the listener words use them.
class SyncListenerOps {
 public:
  virtual ~SyncListenerOps() = default;
  virtual Result<std::vector<remotes::Listener>> ListListeners() = 0;
  virtual Result<remotes::Listener> AddListener(std::string_view name, std::string_view path,
                                                std::string_view prefix) = 0;
  virtual Status RotateListener(std::string_view id) = 0;
  virtual Status DeleteListener(std::string_view id) = 0;
};
// The listener with exactly that id; "sync listener not found" when there is none.
Result<remotes::Listener> findSyncListener(SyncListenerOps& ops, std::string_view id);

}  // namespace zar::cli
