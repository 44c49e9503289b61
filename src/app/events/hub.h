// The event hub: ten in-process topics of bounded subscriber queues (index, tag, scan,
// vector, model, map, label, graph, sync and live-note events), and the plugin project
// events that an index change or a finished scan queues.
//
// Thread-safe: the topics are guarded by one leaf lock held only to copy or change a
// topic's list; delivery offers each record without waiting, so a full or closed queue
// misses it (a full one counts the miss, which its reader may learn by TakeMissed). Publish with the engine's main lock released.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/engine_part.h"
#include "app/events/events.h"
#include "app/events/project_events.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::files {
struct ScanTotals;
}
namespace zar::site {
class Cache;
}

namespace zar::app {

class EventHub : public EnginePart, public std::enable_shared_from_this<EventHub> {
 public:
  // Ends every subscription (closeSubs); the last step of the engine's Close.
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;

  // A new queue of index events (8 slots) and its cancel operation.
  Subscription<IndexEvent> Subscribe();
  // A new queue of tag events (8 slots).
  Subscription<TagEvent> SubscribeTags();
  // A new queue of scan status records (8 slots).
  Subscription<ScanStatus> SubscribeScan();
  // A new queue of map download status records (8 slots).
  Subscription<MapStatus> SubscribeMaps();
  // A new queue of model download status records (8 slots).
  Subscription<ModelStatus> SubscribeModels();
  // A new queue of sync progress records (8 slots).
  Subscription<SyncProgress> SubscribeSync();
  // A new queue of live-note events (16 slots).
  Subscription<LiveDocUIEvent> SubscribeLiveDoc();
  // Closes and forgets every subscription of every topic; the hub keeps working.
  void DropSubscribers();

  // Drops the live-site cache, delivers the event and queues "file.indexed"; an
  // event with an empty reason publishes nothing.
  void publish(const IndexEvent& ev);
  void publishTags(const TagEvent& ev);
  void publishScan(const ScanStatus& ev);
  void publishVectors(const VectorStatus& ev);
  void publishModels(const ModelStatus& ev);
  void publishMaps(const MapStatus& ev);
  void publishLabels(const LabelStatus& ev);
  void publishGraph(const GraphStatus& ev);
  void publishSync(const SyncProgress& ev);
  // Delivers unless the event's Type is empty.
  void publishLiveDoc(const LiveDocUIEvent& ev);
  // Closes and forgets every queue of all ten topics.
  void closeSubs();
  // Queues and flushes the plugin event "file.indexed" for an event listing paths.
  void emitFileIndexedProjectEvent(const base::Context& ctx, const IndexEvent& ev);
  // Queues the plugin event "scan.complete" at the end of a scan (err may be null).
  void emitScanCompleteProjectEvent(const Error* err, const files::ScanTotals& totals);
  // The live-site cache every index event empties; null detaches it.
  void setLiveCache(std::shared_ptr<site::Cache> cache);
  // Where the project events go; set while the engine is built, before the hub is
  // shared. Null queues them nowhere.
  void setProjectEventSink(std::shared_ptr<ProjectEventSink> sink) { project_events_ = std::move(sink); }

 private:
  template <class T>
  using Queues = std::vector<std::shared_ptr<base::BoundedQueue<T>>>;
  template <class T>
  Subscription<T> subscribeTo(Queues<T> EventHub::*list, size_t capacity);
  template <class T>
  void deliver(Queues<T> EventHub::*list, const T& ev);

  bool pluginHostLoaded() const { return project_events_ && project_events_->hostLoaded(); }
  void dropLiveCache();

  // The ten topics, guarded by subs_mu_ alone; each keeps subscription order.
  std::mutex subs_mu_;
  Queues<IndexEvent> subs_;
  Queues<TagEvent> tag_subs_;
  Queues<ScanStatus> scan_subs_;
  Queues<VectorStatus> vector_subs_;
  Queues<ModelStatus> model_subs_;
  Queues<MapStatus> map_subs_;
  Queues<LabelStatus> label_subs_;
  Queues<GraphStatus> graph_subs_;
  Queues<SyncProgress> sync_subs_;
  Queues<LiveDocUIEvent> live_doc_subs_;
  // The site room's live cache; guarded by subs_mu_, dropped with it released.
  std::shared_ptr<site::Cache> live_cache_;
  // The plugin host's side of the project events; read without a lock, never replaced
  // once the hub is shared.
  std::shared_ptr<ProjectEventSink> project_events_;
};

}  // namespace zar::app
