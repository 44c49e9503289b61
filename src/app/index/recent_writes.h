// What this engine itself last wrote to the index for each path, kept for a while. The
// watcher meets the engine's own writes again a moment later, when their rows are
// already current and their change was announced by the writer; a current row that
// this memory does not vouch for was brought up to date by another process (a command
// run beside the server), and the watcher announces it.
//
// Not thread-safe: the engine's main lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zar::app {

class RecentWrites {
 public:
  using Clock = std::chrono::steady_clock;

  // A path's row as written: absent, or a file of this size and modification time.
  struct Stamp {
    bool present = false;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
    static Stamp Absent() { return {}; }
    static Stamp File(int64_t size, int64_t mtime_ns) { return {true, size, mtime_ns}; }
  };

  // Far beyond the watcher's longest batch delay (2 s) plus a rescan that holds it back.
  static constexpr Clock::duration kKeep = std::chrono::seconds(60);
  // A copy of a large tree notes every file; past this the oldest are forgotten, and a
  // forgotten write is at worst announced once more.
  static constexpr size_t kMaxPaths = 200'000;

  // Records that the row of canonical is now stamp.
  void note(const std::string& canonical, Stamp stamp, Clock::time_point now = Clock::now());
  // Whether this engine itself left the row of canonical as stamp lately. An absent row
  // also counts when a folder above it was removed lately.
  bool vouches(std::string_view canonical, const Stamp& stamp, Clock::time_point now = Clock::now());
  // Whether the last note of canonical still kept says the path was a file.
  bool notedPresent(std::string_view canonical) const;
  size_t size() const { return by_path_.size(); }

 private:
  struct Entry {
    Stamp stamp;
    Clock::time_point at;
  };
  // Forgets what is older than kKeep, and the oldest beyond kMaxPaths.
  void expire(Clock::time_point now);

  std::unordered_map<std::string, Entry> by_path_;
  // Every note in time order; a path noted again has an older item here that no longer
  // matches its entry's time and is skipped when it expires.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace zar::app
