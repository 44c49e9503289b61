// The engine's callbacks and backends a Host answers host calls with: project file
// bytes, index records, searches, duplicate groups, media and vector reads, plugin file
// writes, media pages, job commits, extraction, executable inspection and search
// supplements. The engine's plugin room implements them and sets each on the Host
// right after Load; nothing in this package calls them yet, so each is only a named
// interface whose operations arrive with the host API that calls them.
#pragma once

#include <memory>

namespace zar::plugins {

// A byte range of a project file.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
};
// The file-index record of a path.
class FileRecordReader {
 public:
  virtual ~FileRecordReader() = default;
};
// A search listing.
class FileSearchReader {
 public:
  virtual ~FileSearchReader() = default;
};
// Plugin file writes (PluginFileCreate, PluginFileLimit, PluginFileReplace, PluginFileVersion).
class FileWriteBackend {
 public:
  virtual ~FileWriteBackend() = default;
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
};
// Media pages (MediaRoot, ResolveMediaPage).
class MediaPageBackend {
 public:
  virtual ~MediaPageBackend() = default;
};
// Job artifact commits (ArtifactFingerprintMatches, CommitJobArtifact).
class JobCommitBackend {
 public:
  virtual ~JobCommitBackend() = default;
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
// Search supplements (ApplySearchSupplement).
class SearchIndexBackend {
 public:
  virtual ~SearchIndexBackend() = default;
};

}  // namespace zar::plugins
