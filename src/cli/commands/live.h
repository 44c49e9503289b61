// Package-private `zar live`: one page of a site tree rendered from the authored files,
// the live site served until an interrupt or a terminate request (`--listen`), and the
// tree's dated copies (`snapshot`, `snapshots`). The words are checked before the
// project is looked up; the engine is closed on every way out. Runs on the main thread
// (the live server takes the process's signals).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace zar::cli {

struct Invocation;

struct liveArgs {
  std::string action;  // empty (render one page), "listen", "snapshot" or "snapshots"
  std::string tree;
  std::string path = "/";
  std::string prefix;
  std::string host;  // empty: the server's default
  int64_t port = 0;  // 0: the server's default
  bool allowRemote = false;
  bool json = false;
  base::Time asOf;  // zero: none given
  std::string snapshot;
};

// Reads the words after `live`.
Result<liveArgs> parseLive(std::span<const std::string> args);
int cmdLive(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runLive(const Invocation& inv);

}  // namespace zar::cli
