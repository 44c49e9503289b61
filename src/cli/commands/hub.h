// Package-private `hub` command: the hub's serve (foreground and detached), status and
// stop over a data directory named by --data, and the dispatch of the maintenance
// words. It opens no project, and everything it prints goes to standard error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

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

// Options of the maintenance words (hub_maintenance.cpp).
struct hubArchiveOptions {
  std::string dataDir;
  std::string archive;
};
struct hubExportOptions {
  std::string dataDir;
  std::string room;
  std::string archive;
};
struct hubGCOptions {
  std::string dataDir;
  bool dryRun = false;
};
struct hubSnapshotOptions {
  std::string dataDir;
  std::string room;
  std::string name;
  std::string id;
  bool json = false;
};
struct hubAuditOpts {
  std::string data;
  int limit = 50;
  bool json = false;
};
struct hubQuotaOpts {
  std::string data;
  int64_t bytes = 0;
  bool set = false;
};

int cmdHub(std::ostream& err, std::span<const std::string> args);
int cmdHubBackup(std::ostream& err, std::span<const std::string> args);
int cmdHubRestore(std::ostream& err, std::span<const std::string> args);
int cmdHubExport(std::ostream& err, std::span<const std::string> args);
int cmdHubGC(std::ostream& err, std::span<const std::string> args);
int cmdHubSnapshot(std::ostream& err, std::span<const std::string> args);
int cmdHubSnapshotCreate(std::ostream& err, std::span<const std::string> args);
int cmdHubSnapshotList(std::ostream& err, std::span<const std::string> args);
int cmdHubSnapshotRm(std::ostream& err, std::span<const std::string> args);
int cmdHubAudit(std::ostream& err, std::span<const std::string> args);
int cmdHubQuota(std::ostream& err, std::span<const std::string> args);
// restore: -i/--input, else -o/--output.
Result<hubArchiveOptions> parseHubBackupRestore(std::span<const std::string> args, bool restore);
Result<hubExportOptions> parseHubExport(std::span<const std::string> args);
Result<hubGCOptions> parseHubGC(std::span<const std::string> args);
Result<hubSnapshotOptions> parseHubSnapshotCreate(std::span<const std::string> args);
Result<hubSnapshotOptions> parseHubSnapshotList(std::span<const std::string> args);
Result<hubSnapshotOptions> parseHubSnapshotRm(std::span<const std::string> args);
Result<hubAuditOpts> parseHubAudit(std::span<const std::string> args);
Result<hubQuotaOpts> parseHubQuota(std::span<const std::string> args);
// One integer as a formatted-input scanner reads it: blanks, a sign, decimal digits or
// a 0b, 0o, 0x or bare 0 (octal) prefix, underscores between digits; the rest of the
// word is ignored ("10GB" is 10). None without a number or beyond 64 bits.
std::optional<int64_t> scanHubInteger(std::string_view word);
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
