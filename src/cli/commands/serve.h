// Package-private `serve` command: its options laid over the project's [server]
// settings, the foreground run through the server's serve run, the detached start and
// `serve stop`. Everything it prints goes to standard error. Runs on the main thread
// (the foreground run takes the process's signals); the detached start adds one waiter.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zar::cli {

struct Invocation;

// The options of `serve`.
struct serveOptions {
  std::string host;                  // empty keeps [server] host
  int64_t port = 0;                  // 0 keeps [server] port
  bool allowRemote = false;
  std::optional<bool> openBrowser;   // only ever set to true
  bool readOnly = false;
  bool detach = false;
  bool stop = false;
  std::string profile;               // profiling listener address; empty for none
};

// Reads the words after `serve`.
Result<serveOptions> parseServe(std::span<const std::string> args);
// The whole command: parse, then stop, detached start or foreground run.
int cmdServe(std::ostream& err, const std::string& root, std::span<const std::string> args);
// The dispatch entry; serve prints everything on standard error, so it is given no
// standard output.
int runServe(const Invocation& inv);
// Starts a copy of this program without -d in the background and waits for its health
// route; a copy that ends first is reported with its exit status and its own last lines.
int detachServe(std::ostream& err, const std::string& root, const std::string& host, int64_t port);
// Ends the server named in the project's pid file.
int cmdServeStop(std::ostream& err, const std::string& root);

// http://HOST:PORT/healthz, the wildcard hosts read as 127.0.0.1, IPv6 in brackets.
std::string healthzURL(const std::string& host, int64_t port);
// The bytes of <zar_dir>/log/zar.log after offset; empty when unreadable or not longer.
std::string readServeLog(const std::string& zar_dir, int64_t offset);
// The arguments of the detached child: ours after the program path without -d, -D, --detach.
std::vector<std::string> detachedArgs(std::span<const std::string> own_args);
// True when the words hold "serve" and not "stop".
bool isServeCommandLine(const std::vector<std::string>& words);
// True when pid runs a command line that serves project root (from any copy of the program).
bool isServeProcess(pid_t pid, const std::string& root);
// The refusal of a second server of project root while pid, named by its pid file, is
// a live serve run of it: the message names that pid and the port it listens on. None
// for a dead pid, this process, or a process that serves nothing of this project.
std::optional<Error> serverRunning(const std::string& root, int64_t pid);
// serverRunning for the pid the project's pid file names; none without a usable file.
std::optional<Error> projectServerRunning(const std::string& root);

}  // namespace zar::cli
