// What the plugin host asks of the engine, as the host's interfaces (plugins/host/
// services.h) over the engine's rooms: the ten readers a guest's host calls read through
// (file bytes and records, the word search, duplicate groups, the media library, vector
// indexes and searches, the volumes, thumbnails), the vector operations of the built-in
// vectors plugin, and the backends it writes and looks up
// through (plugin file writes, media pages, search supplements). Each holds only the rooms
// it reads; none keeps state or a lock of its own, so all are safe from the host's
// concurrent invocations. Every error of the file writer reaches the host as a
// PackageIssue with the code of its kind.
#pragma once

#include <string>
#include <string_view>

#include "plugins/host/services.h"

namespace zar::app {

class BinaryTransactions;
class Core;
class FileIndex;
class ProjectReads;
class ProjectSearch;
class ProjectThumbs;
class ProjectVectors;
class ProjectVolumes;
class RelatedFiles;

// The plugin error of an engine error of a binary transaction: its code by the first
// engine sentinel the error is or wraps, the whole engine text as the detail.
Error pluginBinaryIssue(const Error& err);

// The name a plugin create writes: the last element of the path, trailing slashes
// dropped ("." for an empty path, "/" for slashes only).
std::string pluginFileName(std::string_view path);

// ---- Readers ----

class EngineContentReader final : public plugins::ContentReader {
 public:
  explicit EngineContentReader(ProjectReads& reads) : reads_(reads) {}
  Result<files::Content> Content(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override;

 private:
  ProjectReads& reads_;
};

class EngineFileRecordReader final : public plugins::FileRecordReader {
 public:
  explicit EngineFileRecordReader(ProjectReads& reads) : reads_(reads) {}
  Result<files::Record> File(const base::Context& ctx, std::string_view path) override;

 private:
  ProjectReads& reads_;
};

class EngineFileSearchReader final : public plugins::FileSearchReader {
 public:
  explicit EngineFileSearchReader(ProjectSearch& search) : search_(search) {}
  Result<files::Listing> Search(const base::Context& ctx, std::string_view query,
                                const files::BrowseOpts& opts) override;

 private:
  ProjectSearch& search_;
};

class EngineHashGroupsReader final : public plugins::HashGroupsReader {
 public:
  explicit EngineHashGroupsReader(ProjectReads& reads) : reads_(reads) {}
  Result<std::vector<files::DupGroup>> HashGroups(const base::Context& ctx,
                                                  const std::vector<std::string>& excluded) override;

 private:
  ProjectReads& reads_;
};

class EngineMediaIndexReader final : public plugins::MediaIndexReader {
 public:
  explicit EngineMediaIndexReader(ProjectReads& reads) : reads_(reads) {}
  Result<files::MediaListing> MediaIndex(const base::Context& ctx, const files::MediaOpts& opts) override;

 private:
  ProjectReads& reads_;
};

class EngineVectorIndexReader final : public plugins::VectorIndexReader {
 public:
  explicit EngineVectorIndexReader(ProjectVectors& vectors) : vectors_(vectors) {}
  Result<std::vector<vectors::Meta>> VectorIndexes(const base::Context& ctx) override;

 private:
  ProjectVectors& vectors_;
};

class EngineVectorSearchReader final : public plugins::VectorSearchReader {
 public:
  explicit EngineVectorSearchReader(ProjectVectors& vectors) : vectors_(vectors) {}
  Result<std::vector<vectors::Hit>> SearchVectors(const base::Context& ctx, std::string_view id,
                                                  std::string_view query, int64_t count) override;

 private:
  ProjectVectors& vectors_;
};

// Every vector operation of the engine, by its name, for the vector host calls.
class EngineVectorOperation final : public plugins::VectorOperation {
 public:
  EngineVectorOperation(ProjectVectors& vectors, RelatedFiles& related) : vectors_(vectors), related_(related) {}
  Result<json::Value> VectorPluginOperation(const base::Context& ctx, std::string_view operation,
                                            const json::Value& input) override;

 private:
  ProjectVectors& vectors_;
  RelatedFiles& related_;
};

class EngineMediaVolumeReader final : public plugins::MediaVolumeReader {
 public:
  explicit EngineMediaVolumeReader(ProjectVolumes& volumes) : volumes_(volumes) {}
  Result<std::vector<plugins::MediaVolume>> MediaVolumes() override;

 private:
  ProjectVolumes& volumes_;
};

class EngineThumbnailReader final : public plugins::ThumbnailReader {
 public:
  explicit EngineThumbnailReader(ProjectThumbs& thumbs) : thumbs_(thumbs) {}
  Result<std::string> Thumbnail(const base::Context& ctx, std::string_view path) override;

 private:
  ProjectThumbs& thumbs_;
};

// ---- Backends ----

// Plugin file writes through the engine's binary transactions (two slots for the whole
// engine: a third transfer is refused at once, never queued).
class EnginePluginFileWriter final : public plugins::FileWriteBackend {
 public:
  EnginePluginFileWriter(Core& core, BinaryTransactions& binary) : core_(core), binary_(binary) {}
  // [binaryTransactions] maxBytes of the configuration, read without the main lock.
  int64_t PluginFileLimit() override;
  Result<std::string> PluginFileVersion(const base::Context& ctx, std::string_view path) override;
  Result<plugins::FileWriteResult> PluginFileCreate(const base::Context& ctx, std::string_view path,
                                                    plugins::FileWriteSource& source) override;
  Result<plugins::FileWriteResult> PluginFileReplace(const base::Context& ctx, std::string_view path,
                                                     std::string_view expected,
                                                     plugins::FileWriteSource& source) override;

 private:
  Core& core_;
  BinaryTransactions& binary_;
};

// Where the media engines of the project are, and the file of a project path.
class EngineMediaPage final : public plugins::MediaPageBackend {
 public:
  explicit EngineMediaPage(Core& core) : core_(core) {}
  std::string MediaRoot() override;
  // The member file (never a virtual entry or a volume root) and the lower-cased
  // extension of its last segment, with the dot; a dot in a folder name never counts.
  Result<plugins::ResolvedMediaPage> ResolveMediaPage(const base::Context& ctx, std::string_view path) override;

 private:
  Core& core_;
};

// The extension a media page takes from an absolute path.
std::string mediaPageExtension(std::string_view abs);

class EngineSearchIndex final : public plugins::SearchIndexBackend {
 public:
  explicit EngineSearchIndex(FileIndex& index) : index_(index) {}
  Status ApplySearchSupplement(const base::Context& ctx, std::string_view path, std::string_view text) override;

 private:
  FileIndex& index_;
};

// The project's event log as the server opened it (nothing before or without one).
class EngineEventLog final : public plugins::EventLog {
 public:
  explicit EngineEventLog(Core& core) : core_(core) {}
  void Event(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) override;

 private:
  Core& core_;
};

}  // namespace zar::app
