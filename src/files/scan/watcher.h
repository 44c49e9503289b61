// The file watcher: turns changes under one root folder into debounced batches of
// relative paths, from inotify watches on every kept folder and/or a polling pass that
// compares size and modification time, leaving out what scans leave out. Run owns one
// thread (the caller's); every callback is called on it, one at a time, and blocks the
// watch while it runs. A Watch is not shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace zar::platform {
class Notifier;
}

namespace zar::files {

class Watch {
 public:
  using Duration = std::chrono::nanoseconds;

  std::string Root;    // absolute folder watched
  std::string Volume;  // its volume id (empty is "home"), for the .zevarizov rules
  config::Scan Scan;   // ignore, hidden and followSymlinks as in a scan
  Duration Debounce{0};  // 0 or less: 250 ms (written back by Run)
  Duration MaxWait{0};   // 0 or less: 2 s (written back by Run)
  Duration Poll{0};      // 0 or less: no polling
  bool PollOnly = false;
  std::function<void(const std::vector<std::string>&)> OnChange;
  std::function<void()> OnOverflow;
  std::function<void()> OnReady;
  std::function<bool(const std::string&)> Skip;

  // Watches until ctx ends (returns its error) or the notifier closes (no error);
  // fails at once when the notifier cannot be created.
  Status Run(const base::Context& ctx);

  // Whether rel is left out of every batch.
  bool drop(std::string_view rel) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Fingerprint {
    int64_t mod = 0;
    int64_t size = 0;
    bool operator==(const Fingerprint&) const = default;
  };

  void mark(std::string_view path);
  void deliver();
  Status addTree(const std::string& path);
  void handle(const std::string& path, uint32_t ops);
  void pollDiff();

  platform::Notifier* notifier_ = nullptr;  // owned by Run for its duration
  std::set<std::string> pending_;
  std::optional<Clock::time_point> first_change_;
  std::optional<Clock::time_point> timer_;  // armed when set
  std::map<std::string, Fingerprint> prev_;
  bool polled_ = false;
};

}  // namespace zar::files
