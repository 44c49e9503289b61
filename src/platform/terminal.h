// The controlling terminal: whether a stream is one, its width, and reading a
// password without echo. Thread-safe, though two threads prompting at once on
// one terminal interleave.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::platform {

// End of input before any password byte arrived.
inline const Sentinel ErrNoPassword{"no password: end of input"};

// True when fd is a terminal.
bool IsTerminal(int fd);
// The terminal's width in columns, 0 when fd is not a terminal or does not say.
int TerminalWidth(int fd);
// Writes prompt to prompt_fd and reads one line from in_fd without the line end.
// On a terminal echo is off while typing (restored on every path) and a newline
// follows; otherwise the line is read as is, so scripts can pipe a password in.
Result<std::string> ReadPassword(std::string_view prompt, int in_fd = 0, int prompt_fd = 2);

}  // namespace zar::platform
