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
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::base {
class Context;
class ContextKey;
}  // namespace zar::base

namespace zar::files {
struct BrowseOpts;
struct Content;
struct DupGroup;
struct Listing;
struct MediaListing;
struct MediaOpts;
struct Record;
}  // namespace zar::files

namespace zar::executable {
struct Manifest;
}  // namespace zar::executable

namespace zar::json {
class Value;
}  // namespace zar::json

namespace zar::vectors {
struct Hit;
struct Meta;
}  // namespace zar::vectors

namespace zar::plugins::jobs {
struct JobFingerprint;  // plugins/jobs/job_commit.h
}  // namespace zar::plugins::jobs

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
  // Every group of two or more indexed files sharing a content hash, outside the
  // excluded volumes (a record without a volume is in "home"): members by path, groups
  // by size, largest first, then by hash.
  virtual Result<std::vector<files::DupGroup>> HashGroups(const base::Context& ctx,
                                                          const std::vector<std::string>& excluded) = 0;
};
// A media-library page.
class MediaIndexReader {
 public:
  virtual ~MediaIndexReader() = default;
  // The media library view of opts: statistics, formats, folders and one page of files.
  virtual Result<files::MediaListing> MediaIndex(const base::Context& ctx, const files::MediaOpts& opts) = 0;
};
// The description of every vector index.
class VectorIndexReader {
 public:
  virtual ~VectorIndexReader() = default;
  // Every vector index of the project, marked stale when its sources changed.
  virtual Result<std::vector<vectors::Meta>> VectorIndexes(const base::Context& ctx) = 0;
};
// A meaning search in one vector index.
class VectorSearchReader {
 public:
  virtual ~VectorSearchReader() = default;
  // At most count nearest chunks of index id for query.
  virtual Result<std::vector<vectors::Hit>> SearchVectors(const base::Context& ctx, std::string_view id,
                                                          std::string_view query, int64_t count) = 0;
};
// A named vector operation of the engine, with the guest's input object.
class VectorOperation {
 public:
  virtual ~VectorOperation() = default;
  // The JSON-encodable answer of operation; its own refusals are PackageIssue values.
  virtual Result<json::Value> VectorPluginOperation(const base::Context& ctx, std::string_view operation,
                                                    const json::Value& input) = 0;
};
// One configured volume as the media listing names it.
struct MediaVolume {
  std::string ID;
  std::string Name;
};
// The media volumes.
class MediaVolumeReader {
 public:
  virtual ~MediaVolumeReader() = default;
  // The configured volumes.
  virtual Result<std::vector<MediaVolume>> MediaVolumes() = 0;
};
// The thumbnail bytes of a path.
class ThumbnailReader {
 public:
  virtual ~ThumbnailReader() = default;
  // The JPEG thumbnail of the project file at path (a volume path).
  virtual Result<std::string> Thumbnail(const base::Context& ctx, std::string_view path) = 0;
};
// A project file located for the media engines.
struct ResolvedMediaPage {
  std::string Path;       // absolute
  std::string Extension;  // of the last segment, lower case with its full stop; "" when none
};
// Media pages and frames: where the project's media engines are and where its files lie.
class MediaPageBackend {
 public:
  virtual ~MediaPageBackend() = default;
  // The project root, by which the media engines of the project are found.
  virtual std::string MediaRoot() = 0;
  // The file of a project path; the engine's resolution refusals otherwise.
  virtual Result<ResolvedMediaPage> ResolveMediaPage(const base::Context& ctx, std::string_view path) = 0;
};
// "plugin.read_only_mode" "server is read-only": the refusal of every backend that would
// change the project of a read-only server.
Error PluginReadOnlyMode();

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
// Writes of several job units that share what makes them durable and indexed. A
// backend's CommitJobArtifact that finds its own batch in the context under
// kJobArtifactBatchKey may leave the artifact whole on disk but its folder unflushed
// and unindexed until Commit; whoever records the units done does so only after
// Commit succeeded. An artifact a batch never committed is settled by the next open.
class JobArtifactBatch {
 public:
  virtual ~JobArtifactBatch() = default;
  // Makes every artifact written in the batch since the last Commit durable by name
  // and indexed, and tells of them; the batch is then empty and may be used again.
  virtual Status Commit(const base::Context& ctx) = 0;
};
// The context key of a std::shared_ptr<JobArtifactBatch>.
extern const base::ContextKey kJobArtifactBatchKey;
// Job artifact commits, which the engine carries out.
class JobCommitBackend {
 public:
  virtual ~JobCommitBackend() = default;
  // A batch for the create-only writes of several units; none (the default) when every
  // write is to be settled on its own.
  virtual std::shared_ptr<JobArtifactBatch> OpenArtifactBatch() { return nullptr; }
  // Whether the artifact's sidecar (its name with the last extension replaced by
  // ".meta.json") holds a fingerprint equal to fingerprint; false when there is none or
  // it is no JSON, an error only for other failures.
  virtual Result<bool> ArtifactFingerprintMatches(const base::Context& ctx, std::string_view path,
                                                  const jobs::JobFingerprint& fingerprint) = 0;
  // Whether a file (or anything else) is at the project path; false when the path
  // resolves to nothing.
  virtual Result<bool> ArtifactExists(const base::Context& ctx, std::string_view path) = 0;
  // Whether the file at the project path holds exactly bytes; false when there is none.
  virtual Result<bool> ArtifactHolds(const base::Context& ctx, std::string_view path, std::string_view bytes) = 0;
  // Writes the artifact; "destination already exists: <path>" for an existing file
  // under any policy but "replace".
  virtual Result<JobArtifactWriteResult> CommitJobArtifact(const base::Context& ctx, const JobArtifactWrite& write) = 0;
};
// One entry of a packaged program to extract into the project: the source file, the
// digest the job was submitted for (the expected source revision), the manifest entry,
// the representation to extract and the project path to write.
struct ExtractJobUnitRequest {
  std::string SourcePath;
  std::string SourceSHA256;
  std::string EntryID;
  std::string Representation;
  std::string Dest;
};
// What one extraction did: Path written; Skipped when the destination already existed
// (nothing written, Path the requested destination); Failed with ErrDetail when the
// extraction of this entry failed.
struct ExtractJobUnitResult {
  std::string Path;
  bool Skipped = false;
  bool Failed = false;
  std::string ErrDetail;
};
// The extraction of the units of "containers.extract-all" jobs, which the engine's
// executable previews carry out; never overwrites, never picks another name. The engine
// fills this slot and the inspection's once its previews can extract and inspect; until
// then both stay empty and extract-all submissions are refused.
class JobExtractBackend {
 public:
  virtual ~JobExtractBackend() = default;
  // An error only when the extraction could not be attempted at all; a failure of the
  // entry itself is a result with Failed set.
  virtual Result<ExtractJobUnitResult> ExtractJobUnit(const base::Context& ctx, const ExtractJobUnitRequest& req) = 0;
};
// The inspection of a packaged program, by which an extract-all submission chooses its
// entries.
class JobInspectBackend {
 public:
  virtual ~JobInspectBackend() = default;
  // The inspection manifest of the file at path (a project path), or its error.
  virtual Result<executable::Manifest> InspectExecutable(const base::Context& ctx, std::string_view path) = 0;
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

// The server's log, for what only the operator will ever see: a refusal made where no
// caller is waiting for the answer. Lines are an event name and key/value pairs read
// in twos. Logging never fails the caller.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Event(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) = 0;
};

// The engine's callbacks and backends of one host, each absent until the engine's
// plugin room sets it right after Load; only read after that.
struct EngineServices {
  std::shared_ptr<ContentReader> content;
  std::shared_ptr<FileRecordReader> fileRecord;
  std::shared_ptr<FileSearchReader> fileSearch;
  std::shared_ptr<FileWriteBackend> fileWrite;
  std::shared_ptr<HashGroupsReader> hashGroups;
  std::shared_ptr<MediaIndexReader> mediaIndex;
  std::shared_ptr<VectorIndexReader> vectorIndexes;
  std::shared_ptr<VectorSearchReader> vectorSearch;
  std::shared_ptr<VectorOperation> vectorOperation;
  std::shared_ptr<MediaVolumeReader> mediaVolumes;
  std::shared_ptr<ThumbnailReader> thumbnail;
  std::shared_ptr<MediaPageBackend> mediaPage;
  std::shared_ptr<JobCommitBackend> jobCommit;
  std::shared_ptr<JobExtractBackend> jobExtract;
  std::shared_ptr<JobInspectBackend> jobInspect;
  std::shared_ptr<SearchIndexBackend> searchIndex;
  std::shared_ptr<EventLog> eventLog;
};

}  // namespace zar::plugins
