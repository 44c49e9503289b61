// The player server's exports kept open between requests, with the pages answered from
// them. A request whose export is as it was gets the answer kept for its path and query
// after one stat of the compile stamp and one look at a watch over the export's folder,
// every folder of its bundle and every file in them (the file itself, so a write through
// another of its names shows too). Any change there, or another stamp, lets go of the
// export and what was kept of it: the next request opens it anew and composes its page
// as a fresh player would, so a recompile or an edit of a layout's chrome, a fragment or
// the catalogue shows at once. A page is kept only when every file it was read from is
// watched (none through a link) and nothing changed while it was composed.
//
// Bounded: at most kMaxPages answers of kMaxBytes bytes together (paths, queries and
// pages) across kMaxExports exports; past a bound every kept answer goes and keeping
// starts over. Thread-safe; the lock guards the maps only, never a read of the disk.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsutil.h"
#include "site/player.h"
#include "site/records.h"

namespace zar::app {

class keptPlays {
 public:
  static constexpr size_t kMaxPages = 4096;
  static constexpr size_t kMaxBytes = size_t{32} << 20;
  static constexpr size_t kMaxExports = 8;

  explicit keptPlays(std::string root);
  ~keptPlays();
  keptPlays(const keptPlays&) = delete;
  keptPlays& operator=(const keptPlays&) = delete;

  // The answer to a URL path and raw query (no leading "?") through the kept export at
  // out, a project-relative folder holding a compile stamp; nothing when it cannot be
  // kept open, and then the caller opens it its own way. params makes the query's
  // parameters, asked for only when no answer is kept.
  std::optional<Result<site::LiveResult>> Play(std::string_view out, std::string_view path,
                                               std::string_view raw_query,
                                               const std::function<site::QueryParams()>& params);

  // Answers kept now, and their bytes.
  size_t pages() const;
  size_t bytes() const;

 private:
  struct opened;
  // The export opened and watched, or null when it cannot be kept; refused is then set
  // to the stamp when that holds for as long as the stamp stays (a bundle too large to
  // watch, a stamp with another name, a catalogue that is a link).
  std::shared_ptr<opened> open(std::string_view out, std::optional<base::FileInfo>* refused);
  // The export at out opened anew in place of the one kept, whose answers go; null when
  // it cannot be kept. Called under open_mu_.
  std::shared_ptr<opened> replace(std::string_view out);
  // Whether o still is the export on disk; the look that vouches for what it keeps.
  static bool current(const opened& o);
  void keep(opened& o, std::string key, site::LiveResult answer);

  const std::string root_;
  mutable std::mutex mu_;  // a leaf lock: exports_, each export's answers, the counts
  std::map<std::string, std::shared_ptr<opened>, std::less<>> exports_;
  // The stamps of exports that cannot be kept, by name, at most kMaxExports.
  std::map<std::string, base::FileInfo, std::less<>> refused_;
  std::mutex open_mu_;  // held by the one request opening an export, never waited for
  size_t pages_ = 0;
  size_t bytes_ = 0;
};

}  // namespace zar::app
