// Package-private `zar user`: lists, adds and removes the server accounts of a project
// and sets their passwords, through the account store; never opens the engine. The
// account file is written only as the last step of a command. Stateless.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zar::cli {

struct Invocation;

// The options of one user command line.
struct UserArgs {
  bool password_stdin = false;
  bool admin = false;
  std::string allow;                    // the --allow value; empty: not given
  std::vector<std::string> positional;  // the subcommand word and its arguments
};

// The command: args are the words after "user", root the --root value. Returns the
// exit code (0, 1 for a failed operation, 2 for a usage error).
int cmdUser(std::ostream& out, std::ostream& err, int in_fd, const std::string& root,
            std::span<const std::string> args);
// The dispatch entry.
int runUser(const Invocation& inv);
// The capability names of an --allow value: parts trimmed, empty ones dropped.
std::vector<std::string> splitCaps(std::string_view value);
// The new password: one line of in_fd with --password-stdin, else asked twice at the console.
Result<std::string> readNewPassword(std::ostream& err, int in_fd, bool from_stdin);
// One password typed at the console in_fd without echo; refuses a non-console.
Result<std::string> promptPassword(std::ostream& err, int in_fd, std::string_view prompt);

}  // namespace zar::cli
