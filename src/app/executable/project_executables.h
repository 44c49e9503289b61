// The executable previews' engine half: the per-process artifacts salt, the memo of
// manifests that plugin providers made (by the file's stored path), the persisted rows
// of those manifests in files.sqlite, and the cache identity both compare against. An
// index listener: a flush of the inspect cache empties the memo (the index then purges
// the rows). Built-in inspections never pass through here. Thread-safe: the memo has its
// own leaf lock, taken after nothing else; the salt is made under the core's main lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/index/listener.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "executable/inspect.h"
#include "executable/manifest.h"
#include "files/index/record.h"

namespace zar::files {
class Store;
}

namespace zar::app {

class Core;

// The plugin executable contribution a cached manifest came from, reduced to the fields
// that name it. The plugin-backed inspection fills it from the plugin host's
// contribution.
struct InspectContribution {
  std::string PluginID;
  std::string ContentDigest;  // of the plugin package
  std::string ContributionID;
  std::string RuntimeProfile;
  std::string RuntimeRoot;
};

// The size and time a cached manifest is compared by.
struct InspectCacheIdentity {
  int64_t Size = 0;
  base::Time Modified;
};

// The record's size (fallback when 0) and time; when the size is not positive or the
// time is zero, the file at root/rel fills a size still 0 and the time.
InspectCacheIdentity executableInspectCacheIdentity(std::string_view root, std::string_view rel,
                                                    const files::Record& rec, int64_t fallback_size);

// A memo hit: the manifest as handed out and the contribution that made it.
struct InspectMemoHit {
  executable::Manifest Manifest;
  InspectContribution Contribution;
};

class ProjectExecutables : public IndexListener {
 public:
  explicit ProjectExecutables(Core& core) : core_(core) {}
  ProjectExecutables(const ProjectExecutables&) = delete;
  ProjectExecutables& operator=(const ProjectExecutables&) = delete;

  // A copy of the artifacts salt: 32 random bytes made on the first call and kept for the
  // engine's life, never written anywhere. A random source that fails fails the call
  // with "executable salt unavailable: <reason>": a predictable salt is never used.
  Result<std::string> ensureExecSalt();

  // The memoised manifest of rec's path when it still fits: a record with a hash needs an
  // equal stored hash, otherwise the cache identity's size and time must be equal.
  std::optional<InspectMemoHit> inspectMemoHit(std::string_view root, std::string_view rel,
                                               const files::Record& rec);
  // Stores or replaces the entry of rec's path.
  void inspectMemoStore(std::string_view root, std::string_view rel, const files::Record& rec,
                        const InspectContribution& c, const executable::Manifest& m);
  // Drops the entry of path; "" does nothing.
  void inspectMemoDrop(std::string_view path);

  // The persisted manifest of (contribution, rec's path) when its row still fits the
  // file; nullopt for a miss (no index, no row, a stale row). A stored manifest that does
  // not decode is an error.
  Result<std::optional<executable::Manifest>> loadCachedPluginExecutableInspect(
      std::string_view root, const executable::PeekedSource& peeked, const files::Record& rec,
      const InspectContribution& c, std::string_view rel);
  // Writes the complete row of (contribution, rec's path), creating the index when absent.
  zar::Status persistCachedPluginExecutableInspect(std::string_view root, std::string_view rel,
                                                   const files::Record& rec, const InspectContribution& c,
                                                   const executable::PeekedSource& peeked,
                                                   const executable::Manifest& m);

  // The project's file index store under the main lock; with create false and no
  // database, no store and no error.
  Result<std::shared_ptr<files::Store>> filesStore(bool create);

  // A flush of the inspect cache empties the memo.
  void cachesFlushed(const CacheFlush& flush) override;

  // Tests only: the random source the salt is drawn from.
  void useRandomSourceForTest(std::function<Result<std::string>(size_t)> source) { random_ = std::move(source); }

 private:
  struct MemoEntry {
    InspectContribution Contribution;
    std::string FileHash;
    int64_t Size = 0;
    base::Time Modified;
    executable::Manifest Manifest;
  };

  Core& core_;
  std::function<Result<std::string>(size_t)> random_;
  std::string exec_salt_;  // under core_'s main lock; empty until the first ensureExecSalt

  std::mutex inspect_memo_mu_;
  // By stored path; none after a flush, made again by the next store.
  std::optional<std::map<std::string, MemoEntry, std::less<>>> inspect_memo_;
};

}  // namespace zar::app
