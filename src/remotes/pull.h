// Pull: downloads the remote objects of one binding into the project, leaves out those
// whose local copy is current, never overwrites a local file the sync store does not
// know, and records every downloaded or confirmed object. Like push it has a listing
// road and, for adapters with a manifest, a manifest road. Objects are streamed into a
// temporary file beside their target (a small one is held in memory until a flushing
// thread writes it there) and renamed into place, so a failure or a kill leaves the
// target as it was. Pull never deletes. One object at a time on the caller's thread,
// while the small files received before it are flushed beside it; files go in place and
// are recorded in plan order, on the caller's thread, some while a later download waits
// for its remote. The engine allows one run at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "remotes/blob.h"
#include "remotes/records.h"
#include "remotes/transfer.h"

namespace zar::remotes {

class Store;
class OrderedCommits;

// A locally edited tracked file that a pull replaced, kept first as a saved version.
struct KeptVersion {
  std::string Path;     // as Object keeps it
  std::string TrashID;  // the "superseded" trash item holding the local bytes

  bool operator==(const KeptVersion&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &KeptVersion::Path), json::Field("trashId", &KeptVersion::TrashID));
  }
};

struct PullResult {
  int64_t Downloaded = 0;
  int64_t Skipped = 0;
  std::vector<Object> Objects;  // the record of each handled object, in order
  std::vector<KeptVersion> Kept;  // local edits kept before they were replaced, in order
  // The paths (as Object keeps them) whose files this run wrote, in order; not part of
  // the answer's JSON, it is what the caller brings into the index.
  std::vector<std::string> Written;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("downloaded", &PullResult::Downloaded), Field("skipped", &PullResult::Skipped),
                        Field("objects", &PullResult::Objects), Field("kept", &PullResult::Kept, json::OmitEmpty));
  }
};

// Keeps the local file at abs (rel as Object keeps it) as a saved version before a pull
// puts other bytes over it; answers the id of what it kept.
using KeepLocalFunc = std::function<Result<std::string>(const std::string& rel, const std::string& abs)>;

// What a pull gives: the result of the objects handled so far and the error that
// stopped the run, if any. Files written and their records stay either way.
struct PullOutcome {
  PullResult result;
  Status status;
};

// Pulls binding from remote through blob into root (the project folder). progress may
// be empty.
// A tracked file edited here (its content differs from the record and from what
// comes) is handed to keep, when given, before it is replaced.
PullOutcome PullReport(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                       const ProgressFunc& progress, const Binding& binding, const Remote& remote,
                       const KeepLocalFunc& keep = {});

// One planned object.
struct pullItem {
  std::string key;   // as the remote gives it
  std::string rel;   // the local path, as Object keeps it
  int64_t size = 0;  // as the remote announces it
  std::string etag;  // listing: the listed ETag in normal form; manifest: the entry's hash
  int64_t modified = 0;  // listing: the listed modification time, 0 when none
  Object prev;       // the stored record, empty when none
  bool tracked = false;
  bool replace = false;  // the local file may be overwritten (tracked)
};

// The manifest road's plan.
struct manifestPullPlan {
  std::vector<pullItem> skips;
  std::vector<pullItem> downloads;
};

// What the manifest road downloaded, for the check afterwards.
struct pulledFile {
  std::string rel;
  std::string key;
  int64_t size = 0;  // bytes received
  std::string sha;   // SHA-256 digits of them
};

// What a download received.
struct pulledBytes {
  int64_t size = 0;
  std::string digits;  // of the algorithm asked for
  std::string kept;    // the saved version of the local edit it replaced, if any
};

// Whether a regular file stands at rel: false for nothing there; files::ErrIsDirectory,
// files::ErrNotRegular for anything else there, files::ErrPathEscapes outside root.
Result<bool> localOccupant(const std::string& root, std::string_view rel);
// A download short of its place: received whole and hashed, not yet flushed. Its bytes
// are in a temporary file in dir, or, when there is none, held.
struct receivedFile {
  std::optional<SyncTempFile> tmp;
  std::string held;
  base::Fd folder;     // the target's folder, open
  std::string dir;     // its path, for messages
  std::string target;  // where it goes, absolute
  pulledBytes bytes;
  bool idled = false;  // the transport ran ready commits while the download waited
};
// Streams key into a temporary file beside rel under root (making rel's folders), hashed
// with algorithm on the way; a download of at most hold bytes is held instead, with no
// file made. While the download waits for the remote, idle (may be null) runs its ready
// commits. On failure nothing of it is left.
Result<receivedFile> receivePulled(const base::Context& ctx, Blob& blob, std::string_view bucket,
                                   std::string_view key, const std::string& root, std::string_view rel,
                                   std::string_view algorithm, size_t hold, OrderedCommits* idle);
// Moves the flushed, closed tmp onto target, which is in tmp's folder. With replace it takes the target's place
// whatever is there; without, an existing target is ErrDestinationExists wrapped with rel.
Status placePulled(SyncTempFile& tmp, const std::string& target, std::string_view rel, bool replace);
// True when the tracked local file (info of it at abs) is current for the listed ETag.
bool pullUnchanged(const pullItem& item, const std::string& abs, int64_t local_size);
// Splits the manifest's entries of the binding into files that already match and
// downloads, refusing untracked local files in the way.
Result<manifestPullPlan> planManifestPull(const std::string& root, const Binding& binding, const Manifest& manifest,
                                          const std::map<std::string, Object>& records);
// True when the remote after the run holds every download and every skip as planned.
bool manifestPullOK(const std::vector<pulledFile>& downloaded, const std::vector<pullItem>& skipped,
                    const std::map<std::string, ManifestFile>& before,
                    const std::map<std::string, ManifestFile>& after);

PullOutcome pullWithManifest(const base::Context& ctx, Store& store, const std::string& root, Blob& blob,
                             ManifestBlob& manifest, const ProgressFunc& progress, const Binding& binding,
                             const Remote& remote, const KeepLocalFunc& keep = {});

}  // namespace zar::remotes
