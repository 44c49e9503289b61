// The records of a catalogue's runs and change-feed checkpoints. The operations on them
// are methods of Store (store.h), written in runs.cpp: a run's durable work queue with
// its leases, its progress, the checkpoints and the provider-drift queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::catalog {

// What an operation that reads a run first answers for a run id without a row.
inline const Sentinel ErrNoRows{"sql: no rows in result set"};

// The progress of one run. The counts are taken from the queue on every read.
struct RunStatus {
  std::string ID;
  std::string Phase;
  std::string State;
  std::string CursorVolume;
  std::string CursorPath;
  int64_t Eligible = 0;
  int64_t Processed = 0;
  int64_t Unchanged = 0;
  int64_t IndexedItems = 0;
  int64_t Failed = 0;
  // "volume:path" of one leased row; empty when none is leased.
  std::string CurrentSource;
  // Never null in JSON: an empty list when no failed row has an error.
  std::vector<std::string> RecentErrors;
  std::string UpdatedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &RunStatus::ID), json::Field("phase", &RunStatus::Phase),
                        json::Field("state", &RunStatus::State),
                        json::Field("cursor_volume", &RunStatus::CursorVolume, json::OmitEmpty),
                        json::Field("cursor_path", &RunStatus::CursorPath, json::OmitEmpty),
                        json::Field("eligible", &RunStatus::Eligible), json::Field("processed", &RunStatus::Processed),
                        json::Field("unchanged", &RunStatus::Unchanged),
                        json::Field("indexed_items", &RunStatus::IndexedItems),
                        json::Field("failed", &RunStatus::Failed),
                        json::Field("current_source", &RunStatus::CurrentSource, json::OmitEmpty),
                        json::Field("recent_errors", &RunStatus::RecentErrors),
                        json::Field("updated_at", &RunStatus::UpdatedAt));
  }
};

// How far one consumer has read the project's change feed of one volume.
struct ConsumerCheckpoint {
  std::string ConsumerID;
  std::string Volume;
  int64_t Watermark = 0;
  std::string UpdatedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("consumer_id", &ConsumerCheckpoint::ConsumerID),
                        json::Field("volume", &ConsumerCheckpoint::Volume),
                        json::Field("watermark", &ConsumerCheckpoint::Watermark),
                        json::Field("updated_at", &ConsumerCheckpoint::UpdatedAt));
  }
};

// The most sources one EnqueueSourcePage takes, and the longest failure text a settled
// queue row keeps.
inline constexpr size_t kMaxQueuePage = 1000;
inline constexpr size_t kMaxQueueError = 2048;
// The most failure texts a RunStatus carries.
inline constexpr size_t kRecentErrors = 20;

}  // namespace zar::catalog
