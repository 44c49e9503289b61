// The catalogues' inputs: the extractors of enabled plugins and the checked call of
// one, eligible sources paged out of the file index, and the index's change feed with
// the catalogues' named consumers. The main lock is held only to find a volume's store.
#include <algorithm>

#include "app/catalogs/project_catalogs.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/reads/project_reads.h"
#include "base/timefmt.h"
#include "files/index/content.h"
#include "files/index/store.h"
#include "files/index/textindex.h"

namespace zar::app {

namespace {

// An extraction never loads more of a source than this at once.
constexpr int64_t kMaxContentWindow = 2097152;

std::string volumeOf(std::string_view v) { return v.empty() ? "home" : std::string(v); }

}  // namespace

Result<std::vector<CatalogExtractorContribution>> ProjectCatalogs::CatalogExtractorContributions() {
  return core_.plugins().catalogExtractors();
}

Result<CatalogExtraction> ProjectCatalogs::InvokeCatalogExtractor(const base::Context& ctx,
                                                                  std::string_view catalog_id,
                                                                  std::string_view attempt_id,
                                                                  std::string_view continuation,
                                                                  const CatalogExtractorContribution& contribution,
                                                                  const catalog::Source& source, int64_t offset) {
  // Named, as the run's recent errors show it beside others.
  if (offset < 0 || contribution.MaxSourceBytes < source.Size) {
    return Fail(Errorf("catalog source exceeds provider limits: %s", source.Path));
  }
  auto rec = reads_.File(ctx, source.Path);
  if (!rec) return Fail(rec.error());
  if (volumeOf(rec->Volume) != volumeOf(source.Volume) || rec->Hash != source.Hash || rec->Size != source.Size) {
    return Fail(Errorf("%w: indexed volume, hash, or size differs", ErrCatalogSourceChanged));
  }
  if (offset >= rec->Size) return Fail("catalog content window is past end of source");
  const int64_t window = std::min(kMaxContentWindow, contribution.MaxSourceBytes - offset);
  auto content = reads_.Content(ctx, source.Path, offset, window);
  if (!content) return Fail(content.error());
  if (content->Size != source.Size ||
      base::FormatRfc3339Nano(content->Modified) != base::FormatRfc3339Nano(rec->Modified)) {
    return Fail(Errorf("%w: content size or modification time differs", ErrCatalogSourceChanged));
  }
  if (static_cast<int64_t>(content->Data.size()) == rec->Size && files::HashBytes(content->Data) != rec->Hash) {
    return Fail(Errorf("%w: content hash differs", ErrCatalogSourceChanged));
  }
  CatalogExtractRequest req;
  req.Provider = contribution;
  req.CatalogID = std::string(catalog_id);
  req.ProviderID = contribution.ProviderID();
  req.AttemptID = std::string(attempt_id);
  req.Continuation = std::string(continuation);
  req.ContentOffset = content->Offset;
  req.Source = std::move(*rec);
  return core_.plugins().invokeCatalogExtractor(ctx, content->Data, req);
}

Result<std::shared_ptr<files::Store>> ProjectCatalogs::catalogVolumeIndex(std::string_view volume) {
  auto lk = core_.lock();
  // A project whose index was never made has no store: nothing to page or follow.
  return core_.ensureVolumeIndexLocked(volumeOf(volume), false);
}

Result<std::vector<files::CatalogSource>> ProjectCatalogs::CatalogSourcesPageExtensions(
    const base::Context& ctx, std::string_view volume, std::vector<std::string> extensions, int limit,
    const std::vector<std::string>& scopes, std::string_view after) {
  ZAR_CHECK(ctx.Err());
  auto store = catalogVolumeIndex(volume);
  if (!store) return Fail(store.error());
  if (!*store) return std::vector<files::CatalogSource>{};
  ZAR_CHECK(ctx.Err());
  return (*store)->CatalogSourcesPageForExtensions(volumeOf(volume), extensions, scopes, after, limit);
}

Result<int64_t> ProjectCatalogs::BeginCatalogChangeFeed(const base::Context& ctx, std::string_view volume,
                                                        std::string_view consumer_id) {
  ZAR_CHECK(ctx.Err());
  auto store = catalogVolumeIndex(volume);
  if (!store) return Fail(store.error());
  if (!*store) return int64_t{0};
  return (*store)->BeginSourceChangeConsumer(consumer_id);
}

Result<std::vector<files::SourceChange>> ProjectCatalogs::CatalogChangesAfterIndex(const base::Context& ctx,
                                                                                   std::string_view volume,
                                                                                   int64_t position, int limit) {
  ZAR_CHECK(ctx.Err());
  auto store = catalogVolumeIndex(volume);
  if (!store) return Fail(store.error());
  if (!*store) return std::vector<files::SourceChange>{};
  // Every volume of a shared store: the callers compare each row's volume.
  return (*store)->SourceChangesAfter("", position, limit);
}

Status ProjectCatalogs::AdvanceCatalogChangeFeed(const base::Context& ctx, std::string_view volume,
                                                 std::string_view consumer_id, int64_t position) {
  ZAR_CHECK(ctx.Err());
  auto store = catalogVolumeIndex(volume);
  if (!store) return Fail(store.error());
  if (!*store) return {};
  return (*store)->AdvanceSourceChangeConsumer(consumer_id, position);
}

Status ProjectCatalogs::RemoveCatalogChangeFeed(const base::Context& ctx, std::string_view volume,
                                                std::string_view consumer_id) {
  ZAR_CHECK(ctx.Err());
  auto store = catalogVolumeIndex(volume);
  if (!store) return Fail(store.error());
  if (!*store) return {};
  return (*store)->RemoveSourceChangeConsumer(consumer_id);
}

}  // namespace zar::app
