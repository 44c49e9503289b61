// The inspector contract of a scan: an Inspector fills the fields it owns of one
// file's Record, sharing one FileContext with the rest of the chain so the file's head
// is read at most once and a managed link is recognised at most once. Inspectors are
// stateless and shared by all scan threads; a FileContext belongs to one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fsutil.h"
#include "files/index/paths.h"

namespace zar::files {

struct Record;

// How many bytes of a file the context's head holds at most.
inline constexpr size_t kHeadBytes = 8192;

// The per-file state of one inspection: created by the scanner, passed by reference
// to every inspector of the chain. Not thread-safe (filled lazily without locks).
class FileContext {
 public:
  std::string Root;     // absolute root folder of the volume being scanned
  std::string AbsPath;  // absolute path of the file
  std::string RelPath;  // path relative to Root with '/' separators
  std::string Volume;   // id of the volume being scanned; empty is "home"
  std::vector<VolumeRoot> Volumes;
  std::optional<base::DirEntry> DirEntry;  // the walk's entry, when there is one
  std::optional<base::FileInfo> Info;      // of the link itself unless the scan follows links
  std::optional<std::string> Head;         // at most kHeadBytes, filled by ReadHead
  std::optional<Error> HeadErr;            // the failure of that read
  std::optional<std::string> Text;         // index text offered by an inspector; empty is a text
  // The file's content hash (Record.Hash form) when the one who asked for the inspection
  // wrote and hashed these very bytes itself; the hash inspector then reads no further
  // than the index text.
  std::optional<std::string> KnownHash;

  // Fills Head or HeadErr once; later calls return at once.
  void ReadHead();
  // Whether the file is a managed link file; probed once, then cached.
  bool ProbeManagedLink();
  // True when Info says the file is a regular file (no type bits at all).
  bool IsRegular() const;
  // The file's own name: the last element of AbsPath.
  std::string FileName() const;

 private:
  bool managed_link_known_ = false;
  bool managed_link_ = false;  // meaningful only once managed_link_known_ is set
};

// One examination of a file during a scan.
class Inspector {
 public:
  virtual ~Inspector() = default;
  // Fills the fields this inspector owns; an error aborts the inspection of this file.
  virtual Status Inspect(FileContext& ctx, Record& rec) const = 0;
  // Short constant name, used in error messages and by the scanner's "lines" switch.
  virtual std::string_view Name() const = 0;
  // Whether Inspect applies to this file.
  virtual bool Supports(FileContext& ctx) const = 0;
};

// The optional second interface: an inspector that answers true for a file runs in the
// scan's second, smaller media pass instead of the first.
class HeavyInspector {
 public:
  virtual ~HeavyInspector() = default;
  // True when this file's inspection is slow enough for the media pass.
  virtual bool Heavy(FileContext& ctx) const = 0;
  // The one-time preparation a heavy inspection of this file waits for (an engine's
  // first load), or an empty function. A scan starts the first one it meets on a
  // thread of its own when it queues the file, and never waits for it.
  virtual std::function<void()> Warmup(FileContext&) const { return {}; }
};

// True when in implements HeavyInspector and answers true for ctx.
bool IsHeavyFor(const Inspector& in, FileContext& ctx);

// True when err is a failure to open or read this one file (permission denied, the
// file vanished or an I/O error): the scanner counts such a file and goes on, where
// other inspection errors stop the scan.
bool IsFileReadError(const Error& err);

}  // namespace zar::files
