// The event hub: ten in-process topics of bounded subscriber queues. Publishing copies
// a topic's list under subs_mu_ and offers the record to each queue without waiting;
// a full or closed queue simply misses it.
#include <algorithm>
#include <mutex>

#include "app/engine.h"
#include "base/strings.h"
#include "files/scan/scanner.h"

namespace zar::app {

namespace {

// The "file.indexed" payload: members in ascending name order, scannedAt only when set.
struct fileIndexedBody {
  std::vector<std::string> paths;
  std::string reason;
  std::optional<std::string> scannedAt;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("paths", &fileIndexedBody::paths), Field("reason", &fileIndexedBody::reason),
                        Field("scannedAt", &fileIndexedBody::scannedAt, json::OmitEmpty));
  }
};

// The "scan.complete" payload, in ascending name order.
struct scanCompleteBody {
  int64_t directories = 0;
  std::string error;
  int64_t files = 0;
  std::string scannedAt;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("directories", &scanCompleteBody::directories),
                        Field("error", &scanCompleteBody::error, json::OmitEmpty),
                        Field("files", &scanCompleteBody::files), Field("scannedAt", &scanCompleteBody::scannedAt));
  }
};

}  // namespace

std::string fileIndexedPayload(const IndexEvent& ev) {
  fileIndexedBody body{ev.Paths, ev.Reason, std::nullopt};
  if (!ev.ScannedAt.IsZero()) body.scannedAt = base::FormatRfc3339Nano(ev.ScannedAt);
  // Encoding plain strings and lists cannot fail.
  return json::Encode(body).value_or("{}");
}

std::string scanCompletePayload(const Error* err, int64_t files, int64_t directories, base::Time scanned_at) {
  scanCompleteBody body;
  body.files = files;
  body.directories = directories;
  body.scannedAt = base::FormatRfc3339Nano(scanned_at.IsZero() ? base::Time::Now() : scanned_at);
  if (err) body.error = std::string(base::TrimSpace(err->Message()));
  return json::Encode(body).value_or("{}");
}

template <class T>
Subscription<T> Engine::subscribeTo(Queues<T> Engine::*list, size_t capacity) {
  auto q = std::make_shared<base::BoundedQueue<T>>(capacity);
  {
    std::lock_guard lk(subs_mu_);
    (this->*list).push_back(q);
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  std::weak_ptr<base::BoundedQueue<T>> weak_q = q;
  auto once = std::make_shared<std::once_flag>();
  auto cancel = [weak, weak_q, once, list] {
    std::call_once(*once, [&] {
      auto self = weak.lock();
      auto queue = weak_q.lock();
      if (!self || !queue) return;
      std::lock_guard lk(self->subs_mu_);
      auto& subs = (*self).*list;
      auto it = std::find(subs.begin(), subs.end(), queue);
      // Not found: closeSubs already removed and closed it.
      if (it == subs.end()) return;
      subs.erase(it);
      queue->Close();
    });
  };
  return Subscription<T>{std::move(q), std::move(cancel)};
}

template <class T>
void Engine::deliver(Queues<T> Engine::*list, const T& ev) {
  Queues<T> snapshot;
  {
    std::lock_guard lk(subs_mu_);
    snapshot = this->*list;
  }
  // TrySend refuses a full queue and one closed since the snapshot; neither waits.
  for (auto& q : snapshot) q->TrySend(ev);
}

Subscription<IndexEvent> Engine::Subscribe() { return subscribeTo(&Engine::subs_, kSubscriberQueue); }
Subscription<TagEvent> Engine::SubscribeTags() { return subscribeTo(&Engine::tag_subs_, kSubscriberQueue); }
Subscription<ScanStatus> Engine::SubscribeScan() { return subscribeTo(&Engine::scan_subs_, kSubscriberQueue); }
Subscription<MapStatus> Engine::SubscribeMaps() { return subscribeTo(&Engine::map_subs_, kSubscriberQueue); }
Subscription<SyncProgress> Engine::SubscribeSync() { return subscribeTo(&Engine::sync_subs_, kSubscriberQueue); }
Subscription<LiveDocUIEvent> Engine::SubscribeLiveDoc() {
  return subscribeTo(&Engine::live_doc_subs_, kLiveDocQueue);
}

void Engine::publish(const IndexEvent& ev) {
  if (ev.Reason.empty()) return;
  // Dropped before any subscriber sees the event, so a reader that re-renders at once
  // never meets the stale page.
  dropLiveCache();
  deliver(&Engine::subs_, ev);
  emitFileIndexedProjectEvent(base::Context::Background(), ev);
}

void Engine::publishTags(const TagEvent& ev) { deliver(&Engine::tag_subs_, ev); }
void Engine::publishScan(const ScanStatus& ev) { deliver(&Engine::scan_subs_, ev); }
void Engine::publishVectors(const VectorStatus& ev) { deliver(&Engine::vector_subs_, ev); }
void Engine::publishModels(const ModelStatus& ev) { deliver(&Engine::model_subs_, ev); }
void Engine::publishMaps(const MapStatus& ev) { deliver(&Engine::map_subs_, ev); }
void Engine::publishLabels(const LabelStatus& ev) { deliver(&Engine::label_subs_, ev); }
void Engine::publishGraph(const GraphStatus& ev) { deliver(&Engine::graph_subs_, ev); }
void Engine::publishSync(const SyncProgress& ev) { deliver(&Engine::sync_subs_, ev); }
void Engine::publishLiveDoc(const LiveDocUIEvent& ev) {
  if (ev.Type.empty()) return;
  deliver(&Engine::live_doc_subs_, ev);
}

namespace {
template <class T>
void closeAll(std::vector<std::shared_ptr<base::BoundedQueue<T>>>& list) {
  for (auto& q : list) q->Close();
  list.clear();
}
}  // namespace

void Engine::closeSubs() {
  std::lock_guard lk(subs_mu_);
  closeAll(subs_);
  closeAll(tag_subs_);
  closeAll(scan_subs_);
  closeAll(vector_subs_);
  closeAll(model_subs_);
  closeAll(map_subs_);
  closeAll(label_subs_);
  closeAll(graph_subs_);
  closeAll(sync_subs_);
  closeAll(live_doc_subs_);
}

void Engine::DropSubscribers() { closeSubs(); }

void Engine::emitFileIndexedProjectEvent(const base::Context& ctx, const IndexEvent& ev) {
  if (!pluginHostLoaded() || ev.Paths.empty()) return;
  // "file.indexed" batches are coalesced by the host; flushing dispatches this one now.
  enqueueProjectEvent(ctx, "file.indexed", fileIndexedPayload(ev), true);
}

void Engine::emitScanCompleteProjectEvent(const Error* err, const files::ScanTotals& totals) {
  if (!pluginHostLoaded()) return;
  enqueueProjectEvent(base::Context::Background(), "scan.complete",
                      scanCompletePayload(err, totals.Files, totals.Directories, totals.ScannedAt), false);
}

}  // namespace zar::app
