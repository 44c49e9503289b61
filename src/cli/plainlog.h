// The process's plain logger: one line on a stream with the local date and time in
// front ("2006/01/02 15:04:05 "), for the few notices a command writes before any
// project log is open. Writes to the stream it is given; safe where that stream is.
#pragma once

#include <ostream>
#include <string_view>

namespace zar::cli {

// Writes the local date and time, a space, text and a line feed to w in one write.
void logLine(std::ostream& w, std::string_view text);

}  // namespace zar::cli
