// The records the event hub publishes (index, tag, scan, vector, model, map,
// label, graph, sync and live-note events) with their JSON encodings, the list of index
// event reasons, and the reading end of a subscription. Records are plain values; a
// Subscription's queue is shared between the hub and its reader and is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan_status.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/timefmt.h"

namespace zar::app {

// Capacity of every subscriber queue but the live-note one.
inline constexpr size_t kSubscriberQueue = 8;
// Capacity of a live-note subscriber queue.
inline constexpr size_t kLiveDocQueue = 16;

// Reasons of the index events the engine publishes; the hub itself refuses only "".
inline constexpr std::string_view kIndexEventReasons[] = {
    "scan",   "watch", "save",   "convert", "checkpoint", "extract", "copy",    "move",          "rename",
    "mkdir",  "create", "link",  "retarget", "trash",     "restore", "binary-create", "binary-replace"};

// A change of the file index.
struct IndexEvent {
  std::string Reason;
  base::Time ScannedAt;  // the zero instant when unset
  int64_t Files = 0;
  int64_t Directories = 0;
  std::vector<std::string> Paths;  // volume paths that changed

  bool operator==(const IndexEvent&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("reason", &IndexEvent::Reason), Field("scannedAt", &IndexEvent::ScannedAt),
                        Field("files", &IndexEvent::Files), Field("directories", &IndexEvent::Directories),
                        Field("paths", &IndexEvent::Paths, json::OmitEmpty));
  }
};

// A change of the tag store: "create", "color", "delete", "tag" or "untag".
struct TagEvent {
  std::string Reason;

  bool operator==(const TagEvent&) const = default;
  static constexpr auto JsonFields() { return json::Fields(json::Field("reason", &TagEvent::Reason)); }
};

// Progress of a vector index build.
struct VectorStatus {
  bool Building = false;
  std::string ID;
  std::string Phase;
  int64_t Files = 0;
  int64_t Total = 0;
  int64_t Embedded = 0;
  int64_t Skipped = 0;
  std::string Current;
  int64_t ElapsedMs = 0;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string Error;
  int64_t Pending = 0;

  bool operator==(const VectorStatus&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = VectorStatus;
    return json::Fields(Field("building", &S::Building), Field("id", &S::ID, OmitEmpty),
                        Field("phase", &S::Phase, OmitEmpty), Field("files", &S::Files), Field("total", &S::Total),
                        Field("embedded", &S::Embedded), Field("skipped", &S::Skipped),
                        Field("current", &S::Current), Field("elapsedMs", &S::ElapsedMs),
                        Field("startedAt", &S::StartedAt, OmitEmpty), Field("finishedAt", &S::FinishedAt, OmitEmpty),
                        Field("error", &S::Error, OmitEmpty), Field("pending", &S::Pending, OmitEmpty));
  }
};

// Progress of a model download.
struct ModelStatus {
  bool Downloading = false;
  std::string Name;
  int64_t Bytes = 0;
  int64_t Total = 0;
  std::string Error;

  bool operator==(const ModelStatus&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = ModelStatus;
    return json::Fields(Field("downloading", &S::Downloading), Field("name", &S::Name, json::OmitEmpty),
                        Field("bytes", &S::Bytes), Field("total", &S::Total),
                        Field("error", &S::Error, json::OmitEmpty));
  }
};

// Progress of a map pack download.
struct MapStatus {
  bool Downloading = false;
  std::string Name;
  int64_t Bytes = 0;
  int64_t Total = 0;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string Error;

  bool operator==(const MapStatus&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = MapStatus;
    return json::Fields(Field("downloading", &S::Downloading), Field("name", &S::Name, OmitEmpty),
                        Field("bytes", &S::Bytes), Field("total", &S::Total),
                        Field("startedAt", &S::StartedAt, OmitEmpty), Field("finishedAt", &S::FinishedAt, OmitEmpty),
                        Field("error", &S::Error, OmitEmpty));
  }
};

// Progress of a zero-shot label run.
struct LabelStatus {
  bool Labeling = false;
  std::string ID;
  std::string Phase;
  int64_t Files = 0;
  int64_t Total = 0;
  std::string Current;
  int64_t ElapsedMs = 0;
  int64_t PhaseMs = 0;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string Error;

  bool operator==(const LabelStatus&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = LabelStatus;
    return json::Fields(Field("labeling", &S::Labeling), Field("id", &S::ID, OmitEmpty),
                        Field("phase", &S::Phase, OmitEmpty), Field("files", &S::Files), Field("total", &S::Total),
                        Field("current", &S::Current), Field("elapsedMs", &S::ElapsedMs),
                        Field("phaseMs", &S::PhaseMs), Field("startedAt", &S::StartedAt, OmitEmpty),
                        Field("finishedAt", &S::FinishedAt, OmitEmpty), Field("error", &S::Error, OmitEmpty));
  }
};

// Progress of a similarity graph build; the members of LabelStatus with `building` first.
struct GraphStatus {
  bool Building = false;
  std::string ID;
  std::string Phase;
  int64_t Files = 0;
  int64_t Total = 0;
  std::string Current;
  int64_t ElapsedMs = 0;
  int64_t PhaseMs = 0;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string Error;

  bool operator==(const GraphStatus&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = GraphStatus;
    return json::Fields(Field("building", &S::Building), Field("id", &S::ID, OmitEmpty),
                        Field("phase", &S::Phase, OmitEmpty), Field("files", &S::Files), Field("total", &S::Total),
                        Field("current", &S::Current), Field("elapsedMs", &S::ElapsedMs),
                        Field("phaseMs", &S::PhaseMs), Field("startedAt", &S::StartedAt, OmitEmpty),
                        Field("finishedAt", &S::FinishedAt, OmitEmpty), Field("error", &S::Error, OmitEmpty));
  }
};

// Progress of a sync run, or a change of the sync bindings.
struct SyncProgress {
  bool Running = false;
  std::string Kind;
  std::string BindingID;
  std::string RemoteName;
  std::string Path;
  std::string Current;
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t Changed = 0;
  int64_t Skipped = 0;
  int64_t Kept = 0;  // local edits a pull kept as saved versions before replacing them
  std::string Error;
  bool Bindings = false;

  bool operator==(const SyncProgress&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = SyncProgress;
    return json::Fields(Field("running", &S::Running), Field("kind", &S::Kind, OmitEmpty),
                        Field("bindingId", &S::BindingID, OmitEmpty), Field("remoteName", &S::RemoteName, OmitEmpty),
                        Field("path", &S::Path, OmitEmpty), Field("current", &S::Current, OmitEmpty),
                        Field("done", &S::Done), Field("total", &S::Total), Field("changed", &S::Changed),
                        Field("skipped", &S::Skipped), Field("kept", &S::Kept, OmitEmpty),
                        Field("error", &S::Error, OmitEmpty),
                        Field("bindings", &S::Bindings, OmitEmpty));
  }
};

// A live-note user-interface event. The hub looks only at Type (an empty one is not
// published); body, anchor and head are carried as the JSON the live-note layer made.
struct LiveDocUIEvent {
  std::string Type;
  std::string VolumeID;
  std::string ProjectPath;
  std::string RoomPath;
  std::string PersonKey;
  std::string DeviceKey;
  json::Raw Body;
  json::Raw Anchor;
  json::Raw Head;

  bool operator==(const LiveDocUIEvent&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = LiveDocUIEvent;
    return json::Fields(Field("type", &S::Type), Field("volumeId", &S::VolumeID, OmitEmpty),
                        Field("projectPath", &S::ProjectPath, OmitEmpty), Field("roomPath", &S::RoomPath, OmitEmpty),
                        Field("personKey", &S::PersonKey, OmitEmpty), Field("deviceKey", &S::DeviceKey, OmitEmpty),
                        Field("body", &S::Body, OmitEmpty), Field("anchor", &S::Anchor, OmitEmpty),
                        Field("head", &S::Head, OmitEmpty));
  }
};

// The reading end of one subscription. Events ends (Receive gives nullopt after the
// queued records are drained) once Cancel ran or the hub closed every subscription.
// Cancel may be called any number of times from any thread; its body runs once.
template <class T>
struct Subscription {
  std::shared_ptr<base::BoundedQueue<T>> Events;
  std::function<void()> Cancel;
};

// The payload of the plugin event "file.indexed" for an index event (compact JSON).
std::string fileIndexedPayload(const IndexEvent& ev);
// The payload of the plugin event "scan.complete": the scan time (now when unset), the
// counts and the trimmed error text when there is one.
std::string scanCompletePayload(const Error* err, int64_t files, int64_t directories, base::Time scanned_at);

}  // namespace zar::app
