// The engine's readers and backends of the plugin host (host_adapters.h).
#include "app/plugins/host_adapters.h"

#include <array>
#include <cctype>
#include <utility>

#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"
#include "app/related/related_files.h"
#include "app/search/project_search.h"
#include "app/thumbs/project_thumbs.h"
#include "app/vectors/plugin_ops.h"
#include "app/vectors/project_vectors.h"
#include "app/volumes/project_volumes.h"
#include "base/json_record.h"
#include "config/config.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/query/duplicates.h"
#include "files/query/listing.h"
#include "files/query/media_library.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/host.h"
#include "vectors/store.h"

namespace zar::app {

namespace {

// The host's stream of a plugin write as the engine's binary source.
class WriteSource final : public BinarySource {
 public:
  explicit WriteSource(plugins::FileWriteSource& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, n); }

 private:
  plugins::FileWriteSource& in_;
};

// A committed file whose index update failed is written all the same: the guest learns
// its version, and the next scan indexes it.
Result<plugins::FileWriteResult> writeResult(const BinarySaveResult& r, const Status& st) {
  if (!st && (r.Version.empty() || !st.error().Is(ErrBinaryIndexFailed))) return Fail(pluginBinaryIssue(st.error()));
  return plugins::FileWriteResult{.Path = r.Path, .Size = r.Size, .Version = r.Version};
}

}  // namespace

Error pluginBinaryIssue(const Error& err) {
  if (err.As<plugincontract::PackageIssue>()) return err;
  struct Kind {
    const Sentinel* sentinel;
    std::string_view code;
  };
  static const std::array<Kind, 10> kinds{{
      {&ErrDestinationExists, "plugin.conflict"},
      {&ErrFileChanged, "plugin.conflict"},
      {&files::ErrNotFound, "plugin.not_found"},
      {&ErrBinaryTooLarge, "plugin.limit_exceeded"},
      {&ErrBinaryLimitInvalid, "plugin.limit_exceeded"},
      {&ErrBinaryBusy, "plugin.limit_exceeded"},
      {&files::ErrPathEscapes, "plugin.invalid_input"},
      {&files::ErrInvalidZarPath, "plugin.invalid_input"},
      {&files::ErrReservedPath, "plugin.invalid_input"},
      {&ErrBinaryVersionRequired, "plugin.invalid_input"},
  }};
  for (const Kind& k : kinds) {
    if (err.Is(*k.sentinel)) return plugincontract::IssueError(std::string(k.code), err.Message());
  }
  return plugincontract::IssueError("plugin.internal", err.Message());
}

std::string pluginFileName(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  return std::string(p.substr(p.find_last_of('/') + 1));
}

// ---- Readers ----

Result<files::Content> EngineContentReader::Content(const base::Context& ctx, std::string_view path, int64_t offset,
                                                    int64_t length) {
  return reads_.Content(ctx, path, offset, length);
}

Result<files::Record> EngineFileRecordReader::File(const base::Context& ctx, std::string_view path) {
  return reads_.File(ctx, path);
}

Result<files::Listing> EngineFileSearchReader::Search(const base::Context& ctx, std::string_view query,
                                                      const files::BrowseOpts& opts) {
  std::vector<std::string> volumes;
  if (!opts.Volume.empty()) volumes.push_back(opts.Volume);
  return search_.SearchModeOpts(ctx, query, "words", "", volumes, opts);
}

Result<std::vector<files::DupGroup>> EngineHashGroupsReader::HashGroups(const base::Context& ctx,
                                                                        const std::vector<std::string>& excluded) {
  return reads_.Duplicates(ctx, excluded);
}

Result<files::MediaListing> EngineMediaIndexReader::MediaIndex(const base::Context& ctx, const files::MediaOpts& opts) {
  return reads_.Media(ctx, opts);
}

Result<std::vector<vectors::Meta>> EngineVectorIndexReader::VectorIndexes(const base::Context& ctx) {
  return vectors_.VectorIndexes(ctx);
}

Result<std::vector<vectors::Hit>> EngineVectorSearchReader::SearchVectors(const base::Context& ctx,
                                                                          std::string_view id, std::string_view query,
                                                                          int64_t count) {
  return vectors_.SearchVectors(ctx, id, query, static_cast<int>(std::clamp<int64_t>(count, 0, 1 << 20)), {});
}

Result<json::Value> EngineVectorOperation::VectorPluginOperation(const base::Context& ctx, std::string_view operation,
                                                                  const json::Value& input) {
  VectorPluginRooms rooms{
      .vectors = vectors_,
      .related = [this](const base::Context& c, std::string_view path) -> Result<json::Value> {
        std::vector<RelatedHit> hits = ZAR_TRY(related_.Related(c, path));
        if (hits.empty()) return json::Value::MakeArray();
        return json::ToValue(hits);
      }};
  return vectorPluginOperation(rooms, ctx, operation, input);
}

Result<std::vector<plugins::MediaVolume>> EngineMediaVolumeReader::MediaVolumes() {
  auto list = volumes_.ListVolumes();
  if (!list) return Fail(list.error());
  std::vector<plugins::MediaVolume> out;
  out.reserve(list->size());
  for (VolumeInfo& v : *list) out.push_back(plugins::MediaVolume{.ID = std::move(v.ID), .Name = std::move(v.Name)});
  return out;
}

Result<std::string> EngineThumbnailReader::Thumbnail(const base::Context& ctx, std::string_view path) {
  return thumbs_.Thumb(ctx, path);
}

// ---- The file writer ----

int64_t EnginePluginFileWriter::PluginFileLimit() { return core_.configView()->BinaryTransactions.MaxBytes; }

Result<std::string> EnginePluginFileWriter::PluginFileVersion(const base::Context& ctx, std::string_view path) {
  auto snap = binary_.OpenBinary(ctx, path, 0);
  if (!snap) return Fail(pluginBinaryIssue(snap.error()));
  // Closing releases the slot and drops the snapshot; only its version was wanted.
  (void)snap->Reader->Close();
  return std::move(snap->Version);
}

Result<plugins::FileWriteResult> EnginePluginFileWriter::PluginFileCreate(const base::Context& ctx,
                                                                          std::string_view path,
                                                                          plugins::FileWriteSource& source) {
  if (auto parsed = files::ParseZarPath(path); !parsed) return Fail(pluginBinaryIssue(parsed.error()));
  WriteSource in(source);
  auto [result, st] = binary_.CreateBinary(ctx, files::ParentDir(path), pluginFileName(path), &in, 0);
  return writeResult(result, st);
}

Result<plugins::FileWriteResult> EnginePluginFileWriter::PluginFileReplace(const base::Context& ctx,
                                                                           std::string_view path,
                                                                           std::string_view expected,
                                                                           plugins::FileWriteSource& source) {
  WriteSource in(source);
  auto [result, st] = binary_.replaceBinary(ctx, path, expected, &in, 0, {}, std::nullopt);
  return writeResult(result, st);
}

// ---- Media pages ----

std::string EngineMediaPage::MediaRoot() { return core_.Root; }

std::string mediaPageExtension(std::string_view abs) {
  for (size_t i = abs.size(); i-- > 0;) {
    char c = abs[i];
    if (c == '/' || c == '\\') return "";
    if (c == '.') {
      std::string ext(abs.substr(i));
      for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return ext;
    }
  }
  return "";
}

Result<plugins::ResolvedMediaPage> EngineMediaPage::ResolveMediaPage(const base::Context& ctx,
                                                                     std::string_view path) {
  ZAR_CHECK(ctx.Err());
  auto rp = core_.resolvedMemberFile(path);
  if (!rp) return Fail(rp.error());
  std::string ext = mediaPageExtension(rp->abs);
  return plugins::ResolvedMediaPage{.Path = std::move(rp->abs), .Extension = std::move(ext)};
}

// ---- Search supplements ----

Status EngineSearchIndex::ApplySearchSupplement(const base::Context& ctx, std::string_view path,
                                                std::string_view text) {
  return index_.ApplySearchSupplement(ctx, path, text);
}

void EngineEventLog::Event(std::string_view level, std::string_view event,
                           std::initializer_list<std::string_view> kv) {
  core_.logEvent(level, event, kv);
}

}  // namespace zar::app
