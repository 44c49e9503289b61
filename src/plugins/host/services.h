// The engine's callbacks and backends a Host answers host calls with: project file
// bytes, index records, searches, duplicate groups, media and vector reads, plugin file
// writes, media pages, job commits, extraction, executable inspection and search
// supplements. The engine's plugin room implements them and sets each on the Host
// right after Load; the interfaces the host API does not call yet are only named, and
// their operations arrive with the host API that calls them. Implementations are
// called from the tasks of concurrent invocations and must be safe to share.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/jobs/job_commit.h"

namespace zar::base {
class Context;
}  // namespace zar::base

namespace zar::files {
struct BrowseOpts;
struct Content;
struct Listing;
struct Record;
}  // namespace zar::files

namespace zar::plugins {

// A byte range of a project file.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // The window of path (a project path) at offset: a length of 0 or less reads the
  // default window, and every window is capped by the file's read limit.
  virtual Result<files::Content> Content(const base::Context& ctx, std::string_view path, int64_t offset,
                                         int64_t length) = 0;
};
// The file-index record of a path.
class FileRecordReader {
 public:
  virtual ~FileRecordReader() = default;
  // The index record of path; "file not found: <path>" when the index holds none.
  virtual Result<files::Record> File(const base::Context& ctx, std::string_view path) = 0;
};
// A search listing.
class FileSearchReader {
 public:
  virtual ~FileSearchReader() = default;
  // One page of the word search for query, restricted to opts.Volume when it is set.
  virtual Result<files::Listing> Search(const base::Context& ctx, std::string_view query,
                                        const files::BrowseOpts& opts) = 0;
};
// The bytes of one plugin file write, read once from start to end.
class FileWriteSource {
 public:
  virtual ~FileWriteSource() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};
// What a plugin file write wrote: the project path as the engine reports it, the bytes
// and the new content version ("sha256:" and 64 lower-case hex digits).
struct FileWriteResult {
  std::string Path;
  int64_t Size = 0;
  std::string Version;
};
// Plugin file writes, through the engine's binary transactions. Every error is a
// PackageIssue (the engine's text as detail, its code by kind: pluginBinaryError).
class FileWriteBackend {
 public:
  virtual ~FileWriteBackend() = default;
  // The largest file in bytes: the configured largest binary transaction.
  virtual int64_t PluginFileLimit() = 0;
  // The current content version of the file at path.
  virtual Result<std::string> PluginFileVersion(const base::Context& ctx, std::string_view path) = 0;
  // A new file at path from source; never overwrites.
  virtual Result<FileWriteResult> PluginFileCreate(const base::Context& ctx, std::string_view path,
                                                   FileWriteSource& source) = 0;
  // The file at path replaced from source while its content still has version expected.
  virtual Result<FileWriteResult> PluginFileReplace(const base::Context& ctx, std::string_view path,
                                                    std::string_view expected, FileWriteSource& source) = 0;
};
// Duplicate groups.
class HashGroupsReader {
 public:
  virtual ~HashGroupsReader() = default;
};
// A media-library page.
class MediaIndexReader {
 public:
  virtual ~MediaIndexReader() = default;
};
// The vector indexes.
class VectorIndexReader {
 public:
  virtual ~VectorIndexReader() = default;
};
// A vector search.
class VectorSearchReader {
 public:
  virtual ~VectorSearchReader() = default;
};
// A named vector operation with a JSON-like argument map.
class VectorOperation {
 public:
  virtual ~VectorOperation() = default;
};
// The media volumes.
class MediaVolumeReader {
 public:
  virtual ~MediaVolumeReader() = default;
};
// The thumbnail bytes of a path.
class ThumbnailReader {
 public:
  virtual ~ThumbnailReader() = default;
  // The JPEG thumbnail of the project file at path (a volume path).
  virtual Result<std::string> Thumbnail(const base::Context& ctx, std::string_view path) = 0;
};
// Media pages (MediaRoot, ResolveMediaPage).
class MediaPageBackend {
 public:
  virtual ~MediaPageBackend() = default;
};
// One artifact a job unit writes: Data to the project path Path, under the policy
// Overwrite (exactly "replace" replaces an existing file; anything else only creates).
struct JobArtifactWrite {
  std::string JobID;
  std::string PluginID;
  std::string Path;
  std::string Data;
  std::string Overwrite;
};
struct JobArtifactWriteResult {
  std::string Path;  // as committed (the canonical volume path); empty: nothing to record
  bool Skipped = false;
};
// Job artifact commits, which the engine carries out.
class JobCommitBackend {
 public:
  virtual ~JobCommitBackend() = default;
  // Whether the artifact's sidecar (its name with the last extension replaced by
  // ".meta.json") holds a fingerprint equal to fingerprint; false when there is none or
  // it is no JSON, an error only for other failures.
  virtual Result<bool> ArtifactFingerprintMatches(const base::Context& ctx, std::string_view path,
                                                  const jobs::JobFingerprint& fingerprint) = 0;
  // Writes the artifact; "destination already exists: <path>" for an existing file
  // under any policy but "replace".
  virtual Result<JobArtifactWriteResult> CommitJobArtifact(const base::Context& ctx, const JobArtifactWrite& write) = 0;
};
// Job extraction units (ExtractJobUnit).
class JobExtractBackend {
 public:
  virtual ~JobExtractBackend() = default;
};
// Executable inspection (InspectExecutable).
class JobInspectBackend {
 public:
  virtual ~JobInspectBackend() = default;
};
// Search supplements: the one plugin text a file's full-text entry carries beside its
// own content.
class SearchIndexBackend {
 public:
  virtual ~SearchIndexBackend() = default;
  // Re-inspects the file at path (a project path) and refreshes its full-text entry
  // with text as its supplement; an empty text removes the supplement.
  virtual Status ApplySearchSupplement(const base::Context& ctx, std::string_view path, std::string_view text) = 0;
};

}  // namespace zar::plugins
