// Runs, their durable work queue with its leases, run progress, change-feed checkpoints
// and provider drift. A claim is a lease: the row stays processing until it is settled,
// or until resume, cancel, recovery or removal takes the lease back. Every write follows
// the store's write discipline (Store::write); reads go to the pool without wmu.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "catalog/runs.h"
#include "catalog/staging.h"
#include "catalog/store.h"

namespace zar::catalog {
namespace sql = base::sqlite;

namespace {

std::string now() { return base::FormatRfc3339Nano(base::Time::Now()); }

struct RunRow {
  std::string phase;
  std::string state;
};

// The run's phase and state inside the caller's transaction; ErrNoRows without a row.
Result<RunRow> readRun(sql::Conn& c, std::string_view run_id) {
  auto st = ZAR_TRY(c.Prepare("SELECT phase, state FROM run WHERE id = ?"));
  ZAR_CHECK(st.BindAll(run_id));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
  return RunRow{st.Text(0), st.Text(1)};
}

// A queued source meets the identity rules of staging; the fixed provider text leaves
// only the volume, hash, path and size rules able to fail.
Status checkQueued(const Source& s) {
  Identity id;
  static_cast<Source&>(id) = s;
  id.ProviderID = id.ProviderDigest = id.ProcessorVersion = "queue";
  if (auto st = validateIdentity(id); !st) return Fail(Errorf("invalid catalog source: %w", st.error()));
  return {};
}

bool settledState(std::string_view s) {
  return s == "complete" || s == "unchanged" || s == "failed" || s == "removed";
}

Status createRun(sql::Conn& c, std::string_view run_id, int64_t revision, std::string_view phase) {
  const std::string at = now();
  return c.Run("INSERT INTO run(id, selection_revision, phase, state, started_at, updated_at) "
               "VALUES (?, ?, ?, 'running', ?, ?)",
               run_id, revision, phase, at, at);
}

// Leases back to the queue, keeping attempts, item count and error.
Status releaseLeases(sql::Conn& c, std::string_view run_id) {
  return c.Run("UPDATE queue SET state = 'pending' WHERE run_id = ? AND state = 'processing'", run_id);
}

constexpr std::string_view kDrifted = "provider_id = ?1 AND (provider_digest <> ?2 OR processor_version <> ?3)";

}  // namespace

Status Store::CreateRun(std::string_view run_id, int64_t selection_revision) {
  if (run_id.empty() || selection_revision < 0) return Fail("invalid catalog run identity");
  return write([&](sql::Conn& c) { return createRun(c, run_id, selection_revision, "enumerating"); });
}

Status Store::CreateChangeRun(std::string_view run_id, int64_t selection_revision) {
  if (run_id.empty() || selection_revision < 0) return Fail("invalid catalog run identity");
  return write([&](sql::Conn& c) { return createRun(c, run_id, selection_revision, "processing"); });
}

Status Store::EnqueueSourcePage(std::string_view run_id, const std::vector<Source>& sources,
                                std::string_view cursor_volume, std::string_view cursor_path, bool listing_done) {
  if (run_id.empty() || sources.size() > kMaxQueuePage) return Fail("invalid catalog queue page");
  return write([&](sql::Conn& c) -> Status {
    const RunRow run = ZAR_TRY(readRun(c, run_id));
    if (run.state != "running") return Fail(Errorf("cannot enqueue sources for %s run", run.state));
    // A row listed again with the same content keeps its outcome and lease; new content
    // puts it back in line as a fresh row. The upsert keeps the row's rowid, which is
    // the order recent errors are read in.
    auto st = ZAR_TRY(c.Prepare(
        "INSERT INTO queue(run_id, volume, path, source_hash, source_size, source_modified, state, attempts, "
        "item_count, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', 0, 0, '') "
        "ON CONFLICT(run_id, volume, path) DO UPDATE SET "
        "state = CASE WHEN queue.source_hash = excluded.source_hash THEN queue.state ELSE 'pending' END, "
        "attempts = CASE WHEN queue.source_hash = excluded.source_hash THEN queue.attempts ELSE 0 END, "
        "item_count = CASE WHEN queue.source_hash = excluded.source_hash THEN queue.item_count ELSE 0 END, "
        "error = CASE WHEN queue.source_hash = excluded.source_hash THEN queue.error ELSE '' END, "
        "source_hash = excluded.source_hash, source_size = excluded.source_size, "
        "source_modified = excluded.source_modified"));
    // A source that fails the check fails alone, as a settled row that names it: the
    // rest of its page is queued, and the listing moves on past it.
    auto refused = ZAR_TRY(c.Prepare(
        "INSERT INTO queue(run_id, volume, path, source_hash, source_size, source_modified, state, attempts, "
        "item_count, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'failed', 0, 0, ?7) "
        "ON CONFLICT(run_id, volume, path) DO UPDATE SET state = 'failed', error = excluded.error, "
        "source_hash = excluded.source_hash, source_size = excluded.source_size, "
        "source_modified = excluded.source_modified"));
    for (const auto& s : sources) {
      if (auto ok = checkQueued(s); !ok) {
        std::string why = ok.error().Message() + ": " + s.Volume + ":" + s.Path;
        if (why.size() > kMaxQueueError) why.resize(kMaxQueueError);
        ZAR_CHECK(refused.BindAll(run_id, s.Volume, s.Path, s.Hash, s.Size, s.Modified, why));
        ZAR_CHECK(refused.Exec());
        continue;
      }
      ZAR_CHECK(st.BindAll(run_id, s.Volume, s.Path, s.Hash, s.Size, s.Modified));
      ZAR_CHECK(st.Exec());
    }
    return c.Run("UPDATE run SET phase = ?, cursor_volume = ?, cursor_path = ?, updated_at = ? WHERE id = ?",
                 listing_done ? "processing" : "enumerating", cursor_volume, cursor_path, now(), run_id);
  });
}

Result<std::optional<Source>> Store::ClaimNextSource(std::string_view run_id) {
  std::optional<Source> out;
  ZAR_CHECK(write([&](sql::Conn& c) -> Status {
    const RunRow run = ZAR_TRY(readRun(c, run_id));
    if (run.state != "running") return {};
    Source s;
    {
      auto st = ZAR_TRY(c.Prepare(
          "SELECT volume, path, source_hash, source_size, source_modified FROM queue "
          "WHERE run_id = ? AND state = 'pending' ORDER BY volume, path LIMIT 1"));
      ZAR_CHECK(st.BindAll(run_id));
      if (!ZAR_TRY(st.Step())) return {};
      s = Source{st.Text(0), st.Text(1), st.Text(2), st.Int64(3), st.Text(4)};
    }
    ZAR_CHECK(c.Run("UPDATE queue SET state = 'processing', attempts = attempts + 1, error = '' "
                    "WHERE run_id = ? AND volume = ? AND path = ? AND state = 'pending'",
                    run_id, s.Volume, s.Path));
    // An enumerating run stays enumerating while its queue is worked off beside the listing.
    ZAR_CHECK(c.Run("UPDATE run SET phase = CASE WHEN phase = 'enumerating' THEN phase ELSE 'processing' END, "
                    "updated_at = ? WHERE id = ?",
                    now(), run_id));
    out = std::move(s);
    return {};
  }));
  return out;
}

Status Store::FinishQueueSource(std::string_view run_id, std::string_view state, int64_t item_count,
                                std::string_view error_text, const Source& source) {
  if (!settledState(state)) return Fail(Errorf("invalid catalog queue terminal state %q", state));
  if (item_count < 0 || error_text.size() > kMaxQueueError) return Fail("invalid catalog queue result");
  return write([&](sql::Conn& c) -> Status {
    // The hash condition makes a late outcome for content that was listed again since
    // the claim fail instead of being recorded against the new content.
    ZAR_CHECK(c.Run("UPDATE queue SET state = ?, item_count = ?, error = ? WHERE run_id = ? AND volume = ? "
                    "AND path = ? AND source_hash = ? AND state = 'processing'",
                    state, item_count, error_text, run_id, source.Volume, source.Path, source.Hash));
    if (c.Changes() != 1) return Fail("catalog queue source is not leased to this attempt");
    return c.Run("UPDATE run SET updated_at = ? WHERE id = ?", now(), run_id);
  });
}

Status Store::CompleteRun(std::string_view run_id) {
  return write([&](sql::Conn& c) -> Status {
    const RunRow run = ZAR_TRY(readRun(c, run_id));
    if (run.phase != "processing" || run.state != "running") return Fail("catalog run is not ready to complete");
    int64_t queued = 0;
    {
      auto st = ZAR_TRY(
          c.Prepare("SELECT count(*) FROM queue WHERE run_id = ? AND state IN ('pending', 'processing')"));
      ZAR_CHECK(st.BindAll(run_id));
      ZAR_TRY(st.Step());
      queued = st.Int64(0);
    }
    if (queued > 0) return Fail(Errorf("catalog run still has %d queued sources", queued));
    return c.Run("UPDATE run SET phase = 'complete', state = 'complete', updated_at = ? WHERE id = ?", now(),
                 run_id);
  });
}

Status Store::ControlRun(std::string_view run_id, std::string_view action) {
  return write([&](sql::Conn& c) -> Status {
    const RunRow run = ZAR_TRY(readRun(c, run_id));
    std::string next;
    if (action == "pause") {
      if (run.state != "running") return Fail(Errorf("cannot pause %s run", run.state));
      next = "paused";
    } else if (action == "resume") {
      if (run.state != "paused") return Fail(Errorf("cannot resume %s run", run.state));
      ZAR_CHECK(releaseLeases(c, run_id));
      next = "running";
    } else if (action == "cancel") {
      if (run.state != "running" && run.state != "paused") return Fail(Errorf("cannot cancel %s run", run.state));
      ZAR_CHECK(releaseLeases(c, run_id));
      next = "cancelled";
    } else {
      return Fail(Errorf("unknown catalog run action %q", action));
    }
    return c.Run("UPDATE run SET state = ?, updated_at = ? WHERE id = ?", next, now(), run_id);
  });
}

Status Store::RecoverRunWork(std::string_view run_id) {
  return write([&](sql::Conn& c) { return releaseLeases(c, run_id); });
}

Result<RunStatus> Store::ReadRunStatus(std::string_view run_id) {
  auto lease = ZAR_TRY(db_->Read());
  sql::Conn& c = *lease;
  // Both queries read one snapshot, so the recent errors belong to the counted queue.
  auto rtx = ZAR_TRY(sql::ReadTx::Begin(c));
  RunStatus out;
  out.ID = std::string(run_id);
  {
    // One row per queue state of the run, or one row with a NULL state for an empty
    // queue; the grouping reads the (run_id, state, ...) index in order.
    auto st = ZAR_TRY(c.Prepare(
        "SELECT r.phase, r.state, r.cursor_volume, r.cursor_path, r.updated_at, "
        "COALESCE((SELECT volume || ':' || path FROM queue WHERE run_id = ?1 AND state = 'processing' LIMIT 1), ''), "
        "q.state, q.n, q.items FROM run r LEFT JOIN (SELECT state, count(*) AS n, "
        "COALESCE(sum(item_count), 0) AS items FROM queue WHERE run_id = ?1 GROUP BY state) q ON 1 "
        "WHERE r.id = ?1"));
    ZAR_CHECK(st.BindAll(run_id));
    bool first = true;
    while (ZAR_TRY(st.Step())) {
      if (first) {
        out.Phase = st.Text(0);
        out.State = st.Text(1);
        out.CursorVolume = st.Text(2);
        out.CursorPath = st.Text(3);
        out.UpdatedAt = st.Text(4);
        out.CurrentSource = st.Text(5);
        first = false;
      }
      if (st.IsNull(6)) continue;
      const std::string_view state = st.TextView(6);
      const int64_t n = st.Int64(7);
      out.Eligible += n;
      out.IndexedItems += st.Int64(8);
      if (settledState(state)) out.Processed += n;
      if (state == "unchanged") out.Unchanged += n;
      if (state == "failed") out.Failed += n;
    }
    if (first) return Fail(ErrNoRows);
  }
  out.RecentErrors.reserve(kRecentErrors);
  {
    // Newest listed first: a row keeps its rowid when it is listed again.
    auto st = ZAR_TRY(c.Prepare("SELECT error FROM queue WHERE run_id = ? AND state = 'failed' AND error <> '' "
                                "ORDER BY rowid DESC LIMIT ?"));
    ZAR_CHECK(st.BindAll(run_id, kRecentErrors));
    while (ZAR_TRY(st.Step())) out.RecentErrors.push_back(st.Text(0));
  }
  return out;
}

Status Store::RemoveQueuedSource(std::string_view run_id, std::string_view volume, std::string_view path) {
  return write([&](sql::Conn& c) {
    return c.Run("UPDATE queue SET state = 'removed', item_count = 0, error = '' WHERE run_id = ? AND volume = ? "
                 "AND path = ? AND state IN ('pending', 'processing')",
                 run_id, volume, path);
  });
}

Status Store::RemoveQueuedVolume(std::string_view run_id, std::string_view volume) {
  return write([&](sql::Conn& c) {
    return c.Run("UPDATE queue SET state = 'removed', item_count = 0, error = '' WHERE run_id = ? AND volume = ? "
                 "AND state IN ('pending', 'processing')",
                 run_id, volume);
  });
}

Status Store::SaveConsumerCheckpoint(std::string_view consumer_id, std::string_view volume, int64_t watermark) {
  if (consumer_id.empty() || volume.empty() || watermark < 0) return Fail("invalid catalog source checkpoint");
  return write([&](sql::Conn& c) {
    return c.Run("INSERT INTO consumer_checkpoint(consumer_id, volume, watermark, updated_at) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(consumer_id, volume) DO UPDATE SET "
                 "watermark = max(consumer_checkpoint.watermark, excluded.watermark), updated_at = excluded.updated_at",
                 consumer_id, volume, watermark, now());
  });
}

Result<std::vector<ConsumerCheckpoint>> Store::ConsumerCheckpoints(std::string_view consumer_id) {
  auto lease = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(lease->Prepare(
      "SELECT consumer_id, volume, watermark, updated_at FROM consumer_checkpoint WHERE consumer_id = ? "
      "ORDER BY volume"));
  ZAR_CHECK(st.BindAll(consumer_id));
  std::vector<ConsumerCheckpoint> out;
  while (ZAR_TRY(st.Step())) out.push_back({st.Text(0), st.Text(1), st.Int64(2), st.Text(3)});
  return out;
}

Status Store::RemoveConsumerCheckpoint(std::string_view consumer_id) {
  if (consumer_id.empty()) return Fail("catalog consumer ID is required");
  return write([&](sql::Conn& c) { return c.Run("DELETE FROM consumer_checkpoint WHERE consumer_id = ?", consumer_id); });
}

Result<bool> Store::HasProviderDrift(std::string_view provider_id, std::string_view provider_digest,
                                     std::string_view processor_version) {
  auto lease = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(lease->Prepare("SELECT EXISTS (SELECT 1 FROM source WHERE " + std::string(kDrifted) + ")"));
  ZAR_CHECK(st.BindAll(provider_id, provider_digest, processor_version));
  ZAR_TRY(st.Step());
  return st.Int64(0) != 0;
}

Result<bool> Store::SourceProviderDrift(std::string_view volume, std::string_view path, std::string_view provider_id,
                                        std::string_view provider_digest, std::string_view processor_version) {
  auto lease = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(
      lease->Prepare("SELECT 1 FROM source WHERE " + std::string(kDrifted) + " AND volume = ?4 AND path = ?5"));
  ZAR_CHECK(st.BindAll(provider_id, provider_digest, processor_version, volume, path));
  return ZAR_TRY(st.Step());
}

Status Store::MarkProviderDrift(std::string_view provider_id, std::string_view provider_digest,
                                std::string_view processor_version) {
  return write([&](sql::Conn& c) {
    return c.Run("UPDATE source SET status = 'stale' WHERE " + std::string(kDrifted), provider_id, provider_digest,
                 processor_version);
  });
}

}  // namespace zar::catalog
