// Package-private `hub` command: the hub's serve (foreground and detached), status and
// stop over a data directory named by --data, and the dispatch of the maintenance
// words. It opens no project, and everything it prints goes to standard error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "base/error.h"

namespace zar::cli {

struct Invocation;

struct hubServeOptions {
  std::string dataDir;
  std::string listen;  // empty: the hub's default address
  bool detach = false;
};
struct hubDataOptions {
  std::string dataDir;
  bool json = false;
};

int cmdHub(std::ostream& err, std::span<const std::string> args);
Result<hubServeOptions> parseHubServe(std::span<const std::string> args);
// usage is the calling subcommand's usage text, the message of every refused word.
Result<hubDataOptions> parseHubDataFlag(std::span<const std::string> args, const std::string& usage);
int detachHubServe(std::ostream& err, const std::string& data_dir, const std::string& listen);
// hub.log opened for appending (directories made first) and its size before this start.
struct hubLog {
  int fd = -1;
  int64_t offset = 0;
};
Result<hubLog> openHubLog(const std::string& data_dir);
// hub.log after offset; empty when unreadable or not longer.
std::string readHubLog(const std::string& data_dir, int64_t offset);
// The status route of a hub listening on listen, reached through loopback when it
// listens on every interface.
std::string hubStatusURL(const std::string& listen);
// Success once the hub at status_url answers 200 and the data directory's hub.pid
// names the child; the child's end or 30 s are errors (the child is then killed).
Status waitUntilHubListening(pid_t child, const std::string& data_dir, const std::string& status_url);

int runHub(const Invocation& inv);

}  // namespace zar::cli
