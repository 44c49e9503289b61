// Package-private console input of the commands that ask questions (init, user): a
// buffered line reader over a file descriptor and the hidden password line. A
// LineReader belongs to one caller; the free functions are stateless.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::cli {

// One line read by LineReader: the bytes up to and including the line feed, or the
// bytes before the end of input when that came first (eof set).
struct Line {
  std::string text;
  bool eof = false;
};

// Reads lines from a file descriptor through a buffer of its own; the descriptor
// stays open and owned by the caller.
class LineReader {
 public:
  static constexpr size_t kDefaultBuffer = 4096;

  explicit LineReader(int fd, size_t buffer = kDefaultBuffer);

  // The next line. A line longer than limit bytes (line feed excluded) fails, as does
  // a read error other than the end of input.
  Result<Line> ReadLine(size_t limit = SIZE_MAX);

 private:
  int fd_;
  std::string buf_;  // bytes read but not yet handed out start at pos_
  size_t pos_ = 0;
  size_t chunk_;
};

// True when fd is an interactive console.
bool isConsole(int fd);
// One line of fd without its line feed and a carriage return before it; a line longer
// than limit bytes fails.
Result<std::string> readPlainLine(int fd, size_t limit);
// Writes prompt to err, reads one line from the console in_fd with echo off and
// writes a line end to err afterwards, also when the read fails.
Result<std::string> readHiddenLine(std::ostream& err, int in_fd, std::string_view prompt);

}  // namespace zar::cli
