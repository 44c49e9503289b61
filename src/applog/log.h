// The project's event log: log/zar.log under the configuration folder, one line
// per event, rotated by size into gzip files of which the newest few are kept.
// One Logger is shared by every thread that logs; all methods are thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::applog {

inline constexpr int64_t kDefaultMaxBytes = 5242880;
inline constexpr int kDefaultKeep = 8;

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one event line: time, level (or "info"), event (or "note"), then key=value
  // pairs read from kv in twos; a blank key skips its pair, an odd last item is dropped.
  // Failures are not reported: logging never fails the caller.
  void Event(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv = {});
  // The logger as a text sink: each line of text becomes an "info note" event line.
  // Returns text.size() on success.
  Result<size_t> Write(std::string_view text);
  // Closes the live file; later events are dropped without error.
  Status Close();

 private:
  friend Result<std::shared_ptr<Logger>> openAt(const std::string& config_dir, int64_t max_bytes, int keep);
  Logger(std::string dir, int64_t max_bytes, int keep);

  Status write(std::string_view text);
  Status reopenLocked();
  Status rotateLocked();
  Status closeLocked();

  const std::string dir_;
  const int64_t max_bytes_;
  const int keep_;
  std::mutex mu_;  // guards f_, size_ and every write, rotation and close
  // The live file, or null after Close or a failed reopen; size_ counts its bytes.
  FILE* f_ = nullptr;
  int64_t size_ = 0;
};

// Opens <config_dir>/log/zar.log with the default size limit and keep count.
Result<std::shared_ptr<Logger>> Open(const std::string& config_dir);
// Opens with an explicit limit and keep count (values of 0 or less take the defaults).
Result<std::shared_ptr<Logger>> openAt(const std::string& config_dir, int64_t max_bytes, int keep);
// <config_dir>/log/zar.log.
std::string LivePath(const std::string& config_dir);

// The same operations on a logger that may be absent: nothing happens on null.
void Event(Logger* log, std::string_view level, std::string_view event,
           std::initializer_list<std::string_view> kv = {});
Result<size_t> Write(Logger* log, std::string_view text);
Status Close(Logger* log);

// How a value appears in a line: unchanged, or quoted when it holds a space,
// control character, '=', '"', '\' or Unicode white space.
std::string quote(std::string_view value);

}  // namespace zar::applog
