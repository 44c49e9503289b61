// The event hub: ten in-process topics of bounded subscriber queues. Publishing copies
// a topic's list under subs_mu_ and offers the record to each queue without waiting;
// a full or closed queue simply misses it.
#include <algorithm>
#include <mutex>

#include "app/events/hub.h"
#include "base/strings.h"
#include "files/scan/scanner.h"
#include "site/live.h"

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
Subscription<T> EventHub::subscribeTo(Queues<T> EventHub::*list, size_t capacity) {
  auto q = std::make_shared<base::BoundedQueue<T>>(capacity);
  {
    std::lock_guard lk(subs_mu_);
    (this->*list).push_back(q);
  }
  std::weak_ptr<EventHub> weak = weak_from_this();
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
void EventHub::deliver(Queues<T> EventHub::*list, const T& ev) {
  Queues<T> snapshot;
  {
    std::lock_guard lk(subs_mu_);
    snapshot = this->*list;
  }
  // TrySend refuses a full queue and one closed since the snapshot; neither waits.
  for (auto& q : snapshot) q->TrySend(ev);
}

Subscription<IndexEvent> EventHub::Subscribe() { return subscribeTo(&EventHub::subs_, kSubscriberQueue); }
Subscription<TagEvent> EventHub::SubscribeTags() { return subscribeTo(&EventHub::tag_subs_, kSubscriberQueue); }
Subscription<ScanStatus> EventHub::SubscribeScan() { return subscribeTo(&EventHub::scan_subs_, kSubscriberQueue); }
Subscription<MapStatus> EventHub::SubscribeMaps() { return subscribeTo(&EventHub::map_subs_, kSubscriberQueue); }
Subscription<ModelStatus> EventHub::SubscribeModels() {
  return subscribeTo(&EventHub::model_subs_, kSubscriberQueue);
}
Subscription<SyncProgress> EventHub::SubscribeSync() { return subscribeTo(&EventHub::sync_subs_, kSubscriberQueue); }
Subscription<LiveDocUIEvent> EventHub::SubscribeLiveDoc() {
  return subscribeTo(&EventHub::live_doc_subs_, kLiveDocQueue);
}

void EventHub::setLiveCache(std::shared_ptr<site::Cache> cache) {
  std::lock_guard lk(subs_mu_);
  live_cache_ = std::move(cache);
}

void EventHub::dropLiveCache() {
  std::shared_ptr<site::Cache> cache;
  {
    std::lock_guard lk(subs_mu_);
    cache = live_cache_;
  }
  site::Cache::Drop(cache.get());
}

void EventHub::publish(const IndexEvent& ev) {
  if (ev.Reason.empty()) return;
  // Dropped before any subscriber sees the event, so a reader that re-renders at once
  // never meets the stale page.
  dropLiveCache();
  deliver(&EventHub::subs_, ev);
  emitFileIndexedProjectEvent(base::Context::Background(), ev);
}

void EventHub::publishTags(const TagEvent& ev) { deliver(&EventHub::tag_subs_, ev); }
void EventHub::publishScan(const ScanStatus& ev) { deliver(&EventHub::scan_subs_, ev); }
void EventHub::publishVectors(const VectorStatus& ev) { deliver(&EventHub::vector_subs_, ev); }
void EventHub::publishModels(const ModelStatus& ev) { deliver(&EventHub::model_subs_, ev); }
void EventHub::publishMaps(const MapStatus& ev) { deliver(&EventHub::map_subs_, ev); }
void EventHub::publishLabels(const LabelStatus& ev) { deliver(&EventHub::label_subs_, ev); }
void EventHub::publishGraph(const GraphStatus& ev) { deliver(&EventHub::graph_subs_, ev); }
void EventHub::publishSync(const SyncProgress& ev) { deliver(&EventHub::sync_subs_, ev); }
void EventHub::publishLiveDoc(const LiveDocUIEvent& ev) {
  if (ev.Type.empty()) return;
  deliver(&EventHub::live_doc_subs_, ev);
}

namespace {
template <class T>
void closeAll(std::vector<std::shared_ptr<base::BoundedQueue<T>>>& list) {
  for (auto& q : list) q->Close();
  list.clear();
}
}  // namespace

void EventHub::closeSubs() {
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

void EventHub::DropSubscribers() { closeSubs(); }

Status EventHub::Close(CloseDeadline&, const CloseWait&) {
  closeSubs();
  return {};
}

void EventHub::emitFileIndexedProjectEvent(const base::Context& ctx, const IndexEvent& ev) {
  if (!pluginHostLoaded() || ev.Paths.empty()) return;
  // "file.indexed" batches are coalesced by the host; flushing dispatches this one now.
  project_events_->enqueueProjectEvent(ctx, "file.indexed", fileIndexedPayload(ev), true);
}

void EventHub::emitScanCompleteProjectEvent(const Error* err, const files::ScanTotals& totals) {
  if (!pluginHostLoaded()) return;
  project_events_->enqueueProjectEvent(base::Context::Background(), "scan.complete",
                      scanCompletePayload(err, totals.Files, totals.Directories, totals.ScannedAt), false);
}

}  // namespace zar::app
