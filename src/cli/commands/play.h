// Package-private `zar play`: serves a compiled site export through the site player
// server until an interrupt or a terminate request. It writes only to standard error.
// Runs on the main thread (the server takes the process's signals).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::cli {

struct Invocation;
class Flags;

struct playArgs {
  std::string tree;
  std::string host;
  int64_t port = 0;  // 0 when not given
  bool allowRemote = false;
};

// A --port value: a whole decimal number of at least 1, else "invalid --port".
Result<int64_t> portValue(std::string_view text);
// Adds the listening flags of the site servers (--host, --port, --allow-remote) to flags.
Flags& addListenFlags(Flags& flags, std::string& host, int64_t& port, bool& allow_remote);
// Reads the words after `play`.
Result<playArgs> parsePlay(std::span<const std::string> args);
int cmdPlay(std::ostream& err, const std::string& root, std::span<const std::string> args);
int runPlay(const Invocation& inv);

}  // namespace zar::cli
