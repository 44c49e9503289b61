// An index listener: a room that follows the file index without the index knowing it.
// FileIndex calls every registered listener, in the order they were registered, at
// fixed points: while it sets up a scanner, for each path Apply writes, finds current or
// drops, once Apply has committed, when a scan's walk has written its rows and once the
// scan has ended, and when caches are flushed. Every method does nothing by default, so
// a listener overrides only what it follows, and one never registered costs nothing.
//
// The engine registers its listeners while it is built, before it opens; a listener
// outlives the index. Each method says which lock it runs under.
#pragma once

#include <string>
#include <vector>

#include "app/core/main_lock.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace zar::config {
struct Config;
}
namespace zar::files {
class Scanner;
struct ScanTotals;
}  // namespace zar::files

namespace zar::app {

struct resolvedPath;

// How Apply met a path whose row it reports.
enum class IndexedHow {
  Written,   // the file was inspected and its row written
  Current,   // its row was already current: another process wrote it
  Relinked,  // a managed link whose row was written again because its target changed
};

// One path whose row Apply wrote or found current.
struct IndexedPath {
  const resolvedPath& path;
  IndexedHow how = IndexedHow::Written;
  base::Time modified;
  bool link = false;  // the row is a managed link file (files::Record::LinkOK)
};

// The walk of one volume scan, before it starts.
struct ScanWalk {
  const std::string& volume;
  const config::Config& cfg;  // the settings the walk runs with
};

// The end of one scan; err is null for a scan that succeeded.
struct ScanEnd {
  const std::vector<std::string>& volumes;
  const Error* err = nullptr;
  const files::ScanTotals& totals;
};

// The caches one FlushCache purges; at least one is set.
struct CacheFlush {
  bool stats = false;
  bool inspect = false;
  bool types = false;
};

class IndexListener {
 public:
  virtual ~IndexListener() = default;

  // Every scanner the index makes (a walk or one file's inspection), once its root,
  // volume, settings and inspector chain are set; the listener may replace inspectors.
  // The main lock is held for an inspection, not for a walk.
  virtual void configureScanner(files::Scanner& sc) { (void)sc; }
  // The walk of a volume scan: the listener sets the walk hooks it owns. Each hook has
  // one owner (documents: the typed-document index; media: thumbnails; plugin
  // inspectors: the plugin room), so none replaces another's. No lock held.
  virtual void prepareWalk(files::Scanner& sc, const ScanWalk& walk) {
    (void)sc;
    (void)walk;
  }
  // Apply wrote a path's row, found it current, or wrote a link's row again (mu_ held).
  virtual void pathIndexedLocked(const IndexedPath& p) REQUIRES(mainLock) { (void)p; }
  // Apply removed a path's row, or with prefix a folder's and every row below it (mu_
  // held); also a current path another process removed.
  virtual void pathDroppedLocked(const resolvedPath& path, bool prefix) REQUIRES(mainLock) {
    (void)path;
    (void)prefix;
  }
  // Apply committed the rows of changed (canonical paths, in the order handled; mu_
  // held). An error fails Apply as "file index updated, but <error>": the rows stay.
  virtual Status pathsAppliedLocked(const std::vector<std::string>& changed) REQUIRES(mainLock) {
    (void)changed;
    return {};
  }
  // A volume's walk has written its rows. Called before the scan is reported done, so
  // nothing derived from the rows before it is served once it is. No lock held.
  virtual void scanWritten() {}
  // A scan ended and its state says so. No lock held.
  virtual void scanFinished(const ScanEnd& end) { (void)end; }
  // FlushCache was asked to purge these caches. No lock held.
  virtual void cachesFlushed(const CacheFlush& flush) { (void)flush; }
};

}  // namespace zar::app
