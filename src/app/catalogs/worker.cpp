// The catalogue worker's loop, its step over the registry, one catalogue's step with the
// enumeration page and the change replay, and the source task that extracts one queued
// file page by page into the catalogue's staging.
#include "app/catalogs/worker.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "app/core/core.h"
#include "app/reads/project_reads.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/store.h"

namespace zar::app {

namespace {

// Sources one enumeration page asks for, and changes one replay batch reads.
constexpr int kCatalogPage = 128;
// Pages of one extraction attempt run from 0 to this, exclusive.
constexpr int64_t kMaxAttemptPages = 32;

int64_t revisionNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sourceVolume(std::string_view v) { return v.empty() ? "home" : std::string(v); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string withDot(std::string_view ext) {
  return ext.empty() || ext.front() == '.' ? std::string(ext) : "." + std::string(ext);
}

bool extensionMatches(std::string_view ext, const std::vector<std::string>& extensions) {
  const std::string want = lower(withDot(ext));
  if (want.empty()) return false;
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& e) { return lower(withDot(e)) == want; });
}

// The scopes of volume in "@" form; a bare path a registry already holds is read the
// way ConfigureCatalog now stores it.
std::vector<std::string> scopePaths(const CatalogConfig& entry, const std::string& volume) {
  auto it = entry.Scopes.find(volume);
  if (it == entry.Scopes.end()) return {};
  std::vector<std::string> out;
  for (const std::string& p : it->second) out.push_back(CatalogScopeInVolume(volume, p).value_or(p));
  return out;
}

bool inScope(std::string_view path, const std::vector<std::string>& scopes) {
  if (scopes.empty()) return true;
  for (std::string_view scope : scopes) {
    if (path == scope) return true;
    if (scope.ends_with('/')) scope.remove_suffix(1);
    if (path.size() > scope.size() && path.starts_with(scope) && path[scope.size()] == '/') return true;
  }
  return false;
}

catalog::Provider providerOf(const CatalogExtractorContribution& c) {
  catalog::Provider p;
  p.ID = c.ProviderID();
  p.OutputSchema = c.OutputSchema;
  p.SchemaVersion = c.SchemaVersion;
  p.ProcessorVersion = c.ProcessorVersion;
  p.MaxSourceBytes = c.MaxSourceBytes;
  p.EmitsItems = c.EmitsItems;
  p.EmitsPassages = c.EmitsPassages;
  std::vector<catalog::DisplayField> fields;
  for (const auto& f : c.DisplayFields) fields.push_back({f.ID, f.Label, f.Type});
  p.DisplayFields = std::move(fields);
  return p;
}

// The extractor's result document as the worker reads it.
struct ExtractResult {
  std::string AttemptID;
  std::vector<catalog::Item> Items;
  std::vector<catalog::Passage> Passages;
  std::vector<std::string> Warnings;
  std::string Continuation;
  bool Complete = false;
};

bool text(const json::Value& obj, std::string_view key, std::string& out, bool required) {
  const json::Value* v = obj.Get(key);
  if (!v || v->IsNull()) return !required;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

bool freeForm(const json::Value& obj, std::string_view key, json::Value& out) {
  const json::Value* v = obj.Get(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsObject()) return false;
  out = *v;
  return true;
}

std::optional<ExtractResult> decodeExtractResult(std::string_view doc) {
  auto parsed = json::Parse(doc);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  const json::Value& v = *parsed;
  ExtractResult r;
  if (!text(v, "attempt_id", r.AttemptID, true) || !text(v, "continuation", r.Continuation, false)) {
    return std::nullopt;
  }
  const json::Value* complete = v.Get("complete");
  const json::Value* items = v.Get("items");
  const json::Value* passages = v.Get("passages");
  const json::Value* warnings = v.Get("warnings");
  if (!complete || !complete->IsBool() || !items || !items->IsArray() || !passages || !passages->IsArray() ||
      !warnings || !warnings->IsArray()) {
    return std::nullopt;
  }
  r.Complete = complete->AsBool();
  for (const json::Value& e : items->Elements()) {
    if (!e.IsObject()) return std::nullopt;
    catalog::Item it;
    const json::Value* ordinal = e.Get("ordinal");
    if (!ordinal || !ordinal->AsInt64()) return std::nullopt;
    it.Ordinal = *ordinal->AsInt64();
    if (!text(e, "locator", it.Locator, true) || !text(e, "parent_locator", it.ParentLocator, false) ||
        !text(e, "title", it.Title, true) || !text(e, "kind", it.Kind, true) ||
        !text(e, "source_title", it.SourceTitle, false) || !freeForm(e, "metadata", it.Metadata)) {
      return std::nullopt;
    }
    r.Items.push_back(std::move(it));
  }
  for (const json::Value& e : passages->Elements()) {
    if (!e.IsObject()) return std::nullopt;
    catalog::Passage p;
    if (!text(e, "locator", p.Locator, true) || !text(e, "passage_id", p.PassageID, true) ||
        !text(e, "text", p.Text, true) || !text(e, "encoding", p.Encoding, false) ||
        !freeForm(e, "provenance", p.Provenance)) {
      return std::nullopt;
    }
    r.Passages.push_back(std::move(p));
  }
  for (const json::Value& e : warnings->Elements()) {
    if (!e.IsString()) return std::nullopt;
    r.Warnings.push_back(e.AsString());
  }
  return r;
}

bool isCancellation(const Error& err) { return err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded); }

}  // namespace

std::string cutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back off continuation bytes so that the cut falls before a sequence's lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

CatalogWorker::CatalogWorker(Core& core, ProjectCatalogs& catalogs, ProjectReads& reads)
    : core_(core), catalogs_(catalogs), reads_(reads) {}

CatalogWorker::~CatalogWorker() {
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_();
  }
  std::map<uint64_t, std::jthread> sources;
  {
    std::lock_guard lk(threads_mu_);
    sources.swap(source_threads_);
  }
  sources.clear();  // joins
  if (loop_thread_.joinable()) loop_thread_.join();
}

base::Context CatalogWorker::workerContext() {
  std::lock_guard lk(mu_);
  return ctx_;
}

void CatalogWorker::StartCatalogWorker() {
  base::Context ctx;
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
    base::CancelableContext made = base::WithCancel(base::Context::Background());
    cancel_ = made.cancel;
    ctx_ = made.ctx;
    ctx = made.ctx;
    wg_.Add(1);
  }
  // A process stopped mid-run left its leases: they go back to the queue before any step.
  if (auto list = catalogs_.readCatalogConfigs()) {
    for (const CatalogConfig& entry : *list) {
      if (entry.ActiveRun.empty()) continue;
      auto store = catalogs_.catalogStore(entry.ID);
      if (store) (void)(*store)->RecoverRunWork(entry.ActiveRun);
    }
  }
  {
    std::lock_guard lk(threads_mu_);
    loop_thread_ = std::jthread([this, ctx] { loop(ctx); });
  }
  catalogs_.wakeCatalogWorker();
}

Status CatalogWorker::stopCatalogWork(const CloseWait& wait) {
  {
    std::lock_guard lk(mu_);
    if (!started_) return {};
    cancel_();
  }
  return wait("catalog work", [this] { wg_.Wait(); });
}

void CatalogWorker::loop(base::Context ctx) {
  base::BoundedQueue<bool>& wake = catalogs_.catalogWake();
  while (!ctx.Done()) {
    {
      base::CancelableContext tick = base::WithTimeout(ctx, std::chrono::seconds(1));
      (void)wake.Receive(tick.ctx);
      tick.cancel();
    }
    // A step starts at most one source per catalogue. While steps keep starting sources
    // and a slot is free the next runs at once, so a slot freed while one ran is filled
    // now rather than at the next tick. With every slot taken a step could start
    // nothing: the round ends, and the next source task's end wakes the loop.
    base::BoundedQueue<bool>& slots = catalogSlotsChannel();
    while (!ctx.Done()) {
      const uint64_t started = startedSources();
      (void)catalogWorkerStep(ctx);
      reapSourceThreads();
      if (startedSources() == started || slots.Size() >= slots.Capacity()) break;
    }
  }
  wg_.Done();
}

uint64_t CatalogWorker::startedSources() {
  std::lock_guard lk(threads_mu_);
  return next_thread_;
}

void CatalogWorker::reapSourceThreads() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(threads_mu_);
    for (uint64_t id : ended_threads_) {
      auto it = source_threads_.find(id);
      if (it == source_threads_.end()) continue;
      done.push_back(std::move(it->second));
      source_threads_.erase(it);
    }
    ended_threads_.clear();
  }
  // Joined outside the lock: each has only its last statements left.
}

void CatalogWorker::logFailure(std::string_view catalog_id, const Error& err) {
  const std::string msg = err.Message();
  core_.logEvent("warn", "catalog", {"id", catalog_id, "err", msg});
}

Status CatalogWorker::catalogWorkerStep(const base::Context& ctx) {
  auto list = catalogs_.readCatalogConfigs();
  if (!list) return Fail(list.error());
  if (std::none_of(list->begin(), list->end(), [](const CatalogConfig& c) { return !c.ActiveRun.empty(); })) {
    return {};
  }
  auto extractors = catalogs_.CatalogExtractorContributions();
  if (!extractors) return Fail(extractors.error());
  std::map<std::string, CatalogExtractorContribution> byID;
  for (const auto& c : *extractors) byID.emplace(c.ProviderID(), c);

  for (const CatalogConfig& listed : *list) {
    ZAR_CHECK(ctx.Err());
    if (listed.ActiveRun.empty()) continue;
    CatalogConfig entry = listed;
    auto store = catalogs_.catalogStore(entry.ID);
    if (!store) return Fail(store.error());
    auto found = byID.find(entry.ProviderID);
    if (!entry.Enabled || found == byID.end()) {
      auto run = (*store)->ReadRunStatus(entry.ActiveRun);
      if (run && run->State == "running") ZAR_CHECK((*store)->ControlRun(entry.ActiveRun, "pause"));
      ZAR_CHECK(releaseCatalogConsumers(ctx, **store, entry));
      continue;
    }
    const CatalogExtractorContribution& contribution = found->second;

    auto ready = catalogConsumersReady(**store, entry);
    if (!ready) return Fail(ready.error());
    if (!*ready) {
      auto run = (*store)->ReadRunStatus(entry.ActiveRun);
      if (run && (run->State == "running" || run->State == "paused")) {
        ZAR_CHECK((*store)->ControlRun(entry.ActiveRun, "cancel"));
      }
      auto started = catalogs_.StartCatalogRun(entry.ID);
      if (!started) return Fail(started.error());
      // The entry as the start recorded it; looked up by id, since the registry may
      // have been edited meanwhile.
      auto again = catalogs_.readCatalogConfigs();
      if (!again) return Fail(again.error());
      auto it = std::find_if(again->begin(), again->end(), [&](const CatalogConfig& c) { return c.ID == entry.ID; });
      if (it == again->end()) continue;
      entry = *it;
      store = catalogs_.catalogStore(entry.ID);
      if (!store) return Fail(store.error());
    }

    auto run = (*store)->ReadRunStatus(entry.ActiveRun);
    if (!run) {
      if (ctx.Done()) return Fail(run.error());
      logFailure(entry.ID, run.error());
      continue;
    }
    if (run->State == "complete") {
      auto pending = hasPendingCatalogChanges(ctx, **store, entry);
      if (!pending) return Fail(pending.error());
      auto drift =
          (*store)->HasProviderDrift(entry.ProviderID, contribution.ContentDigest, contribution.ProcessorVersion);
      if (!drift) return Fail(drift.error());
      if (*drift || *pending) {
        if (*drift) {
          ZAR_CHECK(
              (*store)->MarkProviderDrift(entry.ProviderID, contribution.ContentDigest, contribution.ProcessorVersion));
        }
        auto run_id = catalogs_.randomCatalogID();
        if (!run_id) return Fail(run_id.error());
        if (*drift) {
          ZAR_CHECK((*store)->CreateRun(*run_id, revisionNow()));
        } else {
          ZAR_CHECK((*store)->CreateChangeRun(*run_id, revisionNow()));
        }
        // Under the registry lock and against the registry read again: a run started
        // meanwhile is kept, and the new one stays unreferenced.
        const std::string previous = entry.ActiveRun;
        bool replaced = false;
        ZAR_CHECK(catalogs_.editCatalogRegistry([&](std::vector<CatalogConfig>& now) -> Result<bool> {
          auto it = std::find_if(now.begin(), now.end(), [&](const CatalogConfig& c) { return c.ID == entry.ID; });
          if (it == now.end() || it->ActiveRun != previous) return false;
          it->ActiveRun = *run_id;
          replaced = true;
          return true;
        }));
        if (!replaced) continue;
        entry.ActiveRun = *run_id;
        run = (*store)->ReadRunStatus(entry.ActiveRun);
        if (!run) return Fail(run.error());
      }
    }

    if (Status st = stepRun(ctx, *store, entry, contribution, *run); !st) {
      if (ctx.Done()) return Fail(st.error());
      logFailure(entry.ID, st.error());
    }
  }
  return {};
}

Status CatalogWorker::catalogStep(const base::Context& ctx, const CatalogConfig& entry,
                                  const CatalogExtractorContribution& contribution) {
  auto store = catalogs_.catalogStore(entry.ID);
  if (!store) return Fail(store.error());
  auto run = (*store)->ReadRunStatus(entry.ActiveRun);
  if (!run) return Fail(run.error());
  return stepRun(ctx, *store, entry, contribution, *run);
}

Status CatalogWorker::stepRun(const base::Context& ctx, const std::shared_ptr<catalog::Store>& shared,
                              const CatalogConfig& entry, const CatalogExtractorContribution& contribution,
                              const catalog::RunStatus& run) {
  if (run.State != "running") return {};
  catalog::Store& store = *shared;

  if (run.Phase == "processing") {
    auto did = replayCatalogChanges(ctx, store, entry, contribution, run);
    if (!did) return Fail(did.error());
    if (*did) return {};
  }
  bool listed = true;
  if (run.Phase == "enumerating") {
    auto finished = enumerateCatalogPage(ctx, store, entry, contribution, run);
    if (!finished) return Fail(finished.error());
    listed = *finished;
  }

  base::BoundedQueue<bool>& slots = catalogSlotsChannel();
  if (!slots.TrySend(true)) return {};
  std::optional<CatalogTask> task = catalogs_.beginCatalogTask(ctx, entry.ActiveRun);
  if (!task) {
    (void)slots.TryReceive();
    return {};
  }
  auto claimed = store.ClaimNextSource(entry.ActiveRun);
  if (!claimed) {
    task->finish();
    (void)slots.TryReceive();
    return Fail(claimed.error());
  }
  if (*claimed) {
    wg_.Add(1);
    startSourceTask(shared, entry, contribution, std::move(**claimed), std::move(*task));
    return {};
  }
  task->finish();
  (void)slots.TryReceive();
  if (!listed) return {};
  if (slots.Size() > 0) return {};
  Status completed = store.CompleteRun(entry.ActiveRun);
  if (completed) return completed;
  // The claim found nothing because the run was paused, and it may have been resumed
  // before the completion: a run that is no longer running or has rows left is not a
  // failure, the next step takes it up.
  auto now = store.ReadRunStatus(entry.ActiveRun);
  if (now && (now->State != "running" || now->Phase != "processing" || now->Processed < now->Eligible)) return {};
  return completed;
}

Result<bool> CatalogWorker::enumerateCatalogPage(const base::Context& ctx, catalog::Store& store,
                                                 const CatalogConfig& entry,
                                                 const CatalogExtractorContribution& contribution,
                                                 const catalog::RunStatus& run) {
  const std::vector<std::string> volumes = catalogVolumes(entry);
  std::string cursor_volume = run.CursorVolume.empty() ? volumes.front() : run.CursorVolume;
  std::string cursor_path = run.CursorPath;
  auto pos = std::lower_bound(volumes.begin(), volumes.end(), cursor_volume);
  if (pos == volumes.end()) {
    pos = volumes.end() - 1;
    cursor_volume = *pos;
  }
  auto page = catalogs_.CatalogSourcesPageExtensions(ctx, cursor_volume, contribution.Extensions, kCatalogPage,
                                                     scopePaths(entry, cursor_volume), cursor_path);
  if (!page) return Fail(page.error());
  std::vector<catalog::Source> sources;
  sources.reserve(page->size());
  for (const auto& s : *page) {
    sources.push_back({s.Volume, s.Path, s.Hash, s.Size, base::FormatRfc3339Nano(s.Modified)});
  }
  if (!sources.empty()) cursor_path = sources.back().Path;
  bool finished = false;
  if (sources.size() < static_cast<size_t>(kCatalogPage)) {
    if (pos + 1 != volumes.end()) {
      cursor_volume = *(pos + 1);
      cursor_path.clear();
    } else {
      finished = true;
    }
  }
  ZAR_CHECK(store.EnqueueSourcePage(run.ID, sources, cursor_volume, cursor_path, finished));
  return finished;
}

void CatalogWorker::startSourceTask(std::shared_ptr<catalog::Store> store, CatalogConfig entry,
                                    CatalogExtractorContribution contribution, catalog::Source source,
                                    CatalogTask task) {
  std::lock_guard lk(threads_mu_);
  const uint64_t id = ++next_thread_;
  source_threads_.emplace(id, std::jthread([this, id, store = std::move(store), entry = std::move(entry),
                                            contribution = std::move(contribution), source = std::move(source),
                                            task = std::move(task)]() mutable {
                            Status st = processCatalogSource(task.ctx, *store, entry, contribution, std::move(source));
                            if (!st && !isCancellation(st.error()) && !task.ctx.Done()) logFailure(entry.ID, st.error());
                            (void)catalogSlotsChannel().TryReceive();
                            catalogs_.wakeCatalogWorker();
                            task.finish();
                            {
                              std::lock_guard inner(threads_mu_);
                              ended_threads_.push_back(id);
                            }
                            wg_.Done();
                          }));
}

Status CatalogWorker::processCatalogSource(const base::Context& ctx, catalog::Store& store,
                                           const CatalogConfig& entry,
                                           const CatalogExtractorContribution& contribution, catalog::Source source) {
  const std::string& run_id = entry.ActiveRun;
  // A failure is recorded on the row; whatever the settling answers, the task ends well.
  // The store keeps texts up to its limit, so a longer one is cut rather than refused.
  auto failRow = [&](int64_t items, std::string_view why) -> Status {
    (void)store.FinishQueueSource(run_id, "failed", items, cutUtf8(why, catalog::kMaxQueueError), source);
    return {};
  };

  if (source.Modified.empty()) {
    auto rec = reads_.File(ctx, source.Path);
    if (!rec) return failRow(0, rec.error().Message());
    if (sourceVolume(rec->Volume) != sourceVolume(source.Volume) || rec->Hash != source.Hash) {
      return failRow(0, "catalog source changed after enumeration");
    }
    source.Size = rec->Size;
    source.Modified = base::FormatRfc3339Nano(rec->Modified);
  }

  catalog::Identity identity;
  static_cast<catalog::Source&>(identity) = source;
  identity.ProviderID = entry.ProviderID;
  identity.ProviderDigest = contribution.ContentDigest;
  identity.ProcessorVersion = contribution.ProcessorVersion;
  const catalog::Provider provider = providerOf(contribution);

  auto attempt = store.BeginAttempt(identity, provider);
  if (!attempt) return failRow(0, attempt.error().Message());
  if (attempt->AlreadyActive) {
    // Indexed by this run before the process stopped and before its row was settled: it
    // settles as the uninterrupted run would have settled it.
    auto indexed = store.ItemsIndexedDuringRun(run_id, source.Volume, source.Path);
    if (indexed && *indexed) return store.FinishQueueSource(run_id, "complete", **indexed, "", source);
    return store.FinishQueueSource(run_id, "unchanged", 0, "", source);
  }

  int64_t page_no = attempt->NextPage;
  std::string continuation = attempt->Continuation;
  // A resumed attempt counts the pages it staged before, as an uninterrupted one does.
  int64_t items = attempt->StagedItems;
  for (;;) {
    if (page_no >= kMaxAttemptPages) {
      return store.FinishQueueSource(run_id, "failed", items, "provider exceeded continuation page limit", source);
    }
    ZAR_CHECK(ctx.Err());
    auto called = catalogs_.InvokeCatalogExtractor(ctx, entry.ID, attempt->ID, continuation, contribution, source, 0);
    if (!called) {
      ZAR_CHECK(ctx.Err());
      return failRow(items, called.error().Message());
    }
    ZAR_CHECK(ctx.Err());
    std::optional<ExtractResult> result = decodeExtractResult(called->Result);
    if (!result || result->AttemptID != attempt->ID) return failRow(items, "provider result could not be decoded");

    // The store refuses an unfinished page without a token: said as what it is.
    if (!result->Complete && result->Continuation.empty()) {
      return failRow(items, "provider continuation did not advance");
    }

    catalog::Page page;
    page.PageNo = page_no;
    page.InputToken = continuation;
    page.NextToken = result->Continuation;
    page.Complete = result->Complete;
    page.Items = std::move(result->Items);
    page.Passages = std::move(result->Passages);
    page.Warnings = std::move(result->Warnings);
    const auto page_items = static_cast<int64_t>(page.Items.size());
    auto staged = store.StagePage(attempt->ID, continuation, provider, page);
    if (!staged) return failRow(items, staged.error().Message());
    items += page_items;
    if (result->Complete) return store.FinishQueueSource(run_id, "complete", items, "", source);
    if (result->Continuation.empty() || result->Continuation == continuation) {
      return failRow(items, "provider continuation did not advance");
    }
    continuation = result->Continuation;
    ++page_no;
  }
}

Result<bool> CatalogWorker::replayCatalogChanges(const base::Context& ctx, catalog::Store& store,
                                                 const CatalogConfig& entry,
                                                 const CatalogExtractorContribution& contribution,
                                                 const catalog::RunStatus& run) {
  for (const std::string& volume : catalogVolumes(entry)) {
    const std::string consumer = catalogConsumerID(entry.ID, volume);
    auto checkpoints = store.ConsumerCheckpoints(consumer);
    if (!checkpoints) return Fail(checkpoints.error());
    int64_t watermark = 0;
    for (const auto& c : *checkpoints) {
      if (c.Volume == volume) watermark = c.Watermark;
    }
    auto changes = catalogs_.CatalogChangesAfterIndex(ctx, volume, watermark, kCatalogPage);
    if (!changes) return Fail(changes.error());
    const std::vector<std::string> scopes = scopePaths(entry, volume);
    for (const files::SourceChange& ch : *changes) {
      if (sourceVolume(ch.Volume) == volume) {
        // A link is held without a content hash: no source, as in the listing.
        if (ch.Present && !ch.Hash.empty() && inScope(ch.Path, scopes) &&
            extensionMatches(ch.Extension, contribution.Extensions)) {
          catalog::Source src{volume, ch.Path, ch.Hash, ch.Size, base::FormatRfc3339Nano(ch.Modified)};
          ZAR_CHECK(store.EnqueueSourcePage(run.ID, {src}, run.CursorVolume, run.CursorPath, true));
        } else {
          ZAR_CHECK(store.RemoveSource(volume, ch.Path));
          ZAR_CHECK(store.RemoveQueuedSource(run.ID, volume, ch.Path));
        }
      }
      ZAR_CHECK(store.SaveConsumerCheckpoint(consumer, volume, ch.Sequence));
      ZAR_CHECK(catalogs_.AdvanceCatalogChangeFeed(ctx, volume, consumer, ch.Sequence));
    }
    if (!changes->empty()) return true;
  }
  return false;
}

Result<bool> CatalogWorker::hasPendingCatalogChanges(const base::Context& ctx, catalog::Store& store,
                                                     const CatalogConfig& entry) {
  for (const std::string& volume : catalogVolumes(entry)) {
    const std::string consumer = catalogConsumerID(entry.ID, volume);
    auto checkpoints = store.ConsumerCheckpoints(consumer);
    if (!checkpoints) return Fail(checkpoints.error());
    int64_t watermark = 0;
    for (const auto& c : *checkpoints) {
      if (c.Volume == volume) watermark = c.Watermark;
    }
    auto changes = catalogs_.CatalogChangesAfterIndex(ctx, volume, watermark, kCatalogPage);
    if (!changes) return Fail(changes.error());
    if (std::any_of(changes->begin(), changes->end(),
                    [&](const files::SourceChange& ch) { return sourceVolume(ch.Volume) == volume; })) {
      return true;
    }
    // Changes of the store's other volumes only: skipped for good.
    if (!changes->empty() && changes->back().Sequence > watermark) {
      ZAR_CHECK(store.SaveConsumerCheckpoint(consumer, volume, changes->back().Sequence));
      ZAR_CHECK(catalogs_.AdvanceCatalogChangeFeed(ctx, volume, consumer, changes->back().Sequence));
    }
  }
  return false;
}

Result<bool> CatalogWorker::catalogConsumersReady(catalog::Store& store, const CatalogConfig& entry) {
  for (const std::string& volume : catalogVolumes(entry)) {
    auto checkpoints = store.ConsumerCheckpoints(catalogConsumerID(entry.ID, volume));
    if (!checkpoints) return Fail(checkpoints.error());
    if (std::none_of(checkpoints->begin(), checkpoints->end(),
                     [&](const catalog::ConsumerCheckpoint& c) { return c.Volume == volume; })) {
      return false;
    }
  }
  return true;
}

Status CatalogWorker::releaseCatalogConsumers(const base::Context& ctx, catalog::Store& store,
                                              const CatalogConfig& entry) {
  Status first;
  for (const std::string& volume : catalogVolumes(entry)) {
    const std::string consumer = catalogConsumerID(entry.ID, volume);
    if (Status st = catalogs_.RemoveCatalogChangeFeed(ctx, volume, consumer); !st && first) first = st;
    if (Status st = store.RemoveConsumerCheckpoint(consumer); !st && first) first = st;
  }
  return first;
}

}  // namespace zar::app
