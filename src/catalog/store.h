// One research catalogue's own SQLite database: its sources, their extraction attempts
// with staged pages, items, passages and search documents, and its runs, queue and
// change-feed checkpoints. Every write runs under wmu in one immediate transaction;
// reads use the pool directly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "catalog/runs.h"
#include "catalog/search.h"
#include "catalog/staging.h"

namespace zar::catalog {

inline constexpr const char* kSchemaVersion = "3";

// The database file of a catalogue: <root>/.zevarizov/catalogs/<id>/index.sqlite.
Result<std::string> Path(std::string_view root, std::string_view catalog_id);

class Store {
 public:
  static Result<std::shared_ptr<Store>> Open(std::string_view root, std::string_view catalog_id);
  ~Store();

  Status Close();

  Status RemoveSource(std::string_view volume, std::string_view path);
  Status RemoveVolume(std::string_view volume);
  Status RenameVolume(std::string_view old_id, std::string_view new_id);

  Result<Attempt> BeginAttempt(const Identity& id, const Provider& provider);
  // The items of the source's active extraction when it was indexed after the run
  // started, that is by the run itself; none when it is older than the run.
  Result<std::optional<int64_t>> ItemsIndexedDuringRun(std::string_view run_id, std::string_view volume,
                                                       std::string_view path);
  Result<Attempt> StagePage(std::string_view attempt_id, std::string_view input_token, const Provider& provider,
                            const Page& page);

  // Runs and their work queue (runs.cpp). Reading a missing run gives ErrNoRows.
  Status CreateRun(std::string_view run_id, int64_t selection_revision);
  // A run fed from the change feed: no listing, it starts in the processing phase.
  Status CreateChangeRun(std::string_view run_id, int64_t selection_revision);
  // Stores a page of listed sources whole or not at all, moves the run's cursor, and
  // sets its phase to processing once listing_done, else to enumerating.
  Status EnqueueSourcePage(std::string_view run_id, const std::vector<Source>& sources, std::string_view cursor_volume,
                           std::string_view cursor_path, bool listing_done);
  // Leases the first pending row in byte order of (volume, path); nothing, and no
  // error, when the run is not running or has no pending row.
  Result<std::optional<Source>> ClaimNextSource(std::string_view run_id);
  // Settles a row leased by a claim of exactly this source (same hash).
  Status FinishQueueSource(std::string_view run_id, std::string_view state, int64_t item_count,
                           std::string_view error_text, const Source& source);
  Status CompleteRun(std::string_view run_id);
  // action: pause, resume or cancel.
  Status ControlRun(std::string_view run_id, std::string_view action);
  // Hands every lease of the run back to the queue, for a process that stopped mid-work.
  Status RecoverRunWork(std::string_view run_id);
  Result<RunStatus> ReadRunStatus(std::string_view run_id);
  Status RemoveQueuedSource(std::string_view run_id, std::string_view volume, std::string_view path);
  Status RemoveQueuedVolume(std::string_view run_id, std::string_view volume);

  // Change-feed checkpoints; a watermark never moves back.
  Status SaveConsumerCheckpoint(std::string_view consumer_id, std::string_view volume, int64_t watermark);
  Result<std::vector<ConsumerCheckpoint>> ConsumerCheckpoints(std::string_view consumer_id);
  Status RemoveConsumerCheckpoint(std::string_view consumer_id);

  // Provider drift: a source of this provider extracted with another digest or
  // processor version.
  Result<bool> HasProviderDrift(std::string_view provider_id, std::string_view provider_digest,
                                std::string_view processor_version);
  Result<bool> SourceProviderDrift(std::string_view volume, std::string_view path, std::string_view provider_id,
                                   std::string_view provider_digest, std::string_view processor_version);
  Status MarkProviderDrift(std::string_view provider_id, std::string_view provider_digest,
                           std::string_view processor_version);

  // Browse and search (search.cpp): one page of the visible items, those of the active
  // attempt of their source, after the cursor's position; an empty cursor starts at the
  // first. Searching a text without words gives an empty page.
  Result<SearchPage> Browse(std::string_view cursor, int64_t limit);
  Result<SearchPage> Search(std::string_view query, std::string_view cursor, int64_t limit);

  const std::string& path() const { return path_; }
  const std::string& catalogID() const { return catalog_id_; }
  // The connection pool, for reads.
  base::sqlite::Pool& db() { return *db_; }

 private:
  Store() = default;
  // The write discipline: wmu, an immediate transaction, commit; rolled back on any error.
  Status write(const std::function<Status(base::sqlite::Conn&)>& work);

  std::shared_ptr<base::sqlite::Pool> db_;
  std::string path_;
  std::string catalog_id_;
  std::mutex wmu_;
};

// Inside an open write transaction: withdraws an attempt's search documents from
// search_document and item_fts.
Status deleteAttemptSearchDocs(base::sqlite::Conn& tx, std::string_view attempt_id);
// Inside the staging transaction: makes the attempt the active one of its source.
Status activateAttempt(base::sqlite::Conn& tx, std::string_view attempt_id, std::string_view warning_summary);

}  // namespace zar::catalog
