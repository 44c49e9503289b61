// Activity queries. Stamps are stored and bound as RFC 3339 text in one fixed form, so
// every time comparison here is a text comparison inside SQLite.
#include "files/query/activity.h"

#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

// The cohort walk is bounded: a project whose first stamps never break is not read whole.
constexpr int kCohortStamps = 1000;

// Prepares and binds one query; failures are the caller's to wrap.
template <class... A>
Result<Stmt> prepared(Conn& conn, std::string_view sql, const A&... args) {
  auto st = ZAR_TRY(conn.Prepare(sql));
  ZAR_CHECK(st.BindAll(args...));
  return st;
}

template <class... A>
Status activitySampleKind(Conn& conn, std::string_view sql, std::vector<ActivityEvent>& out, const A&... args) {
  auto st = prepared(conn, sql, args...);
  if (!st) return Fail(Errorf("activity samples: %w", st.error()));
  while (ZAR_TRY(st->Step())) {
    ActivityEvent ev;
    ev.Kind = st->Text(0);
    ev.Volume = st->Text(1);
    ev.Path = st->Text(2);
    ev.Name = st->Text(3);
    ev.Size = st->Int64(4);
    std::string at = st->Text(5);
    auto t = base::ParseRfc3339(at);
    if (!t) return Fail(Errorf("activity at %q: %w", at, t.error()));
    ev.At = *t;
    out.push_back(HydrateRecordPath(ev));
  }
  return {};
}

}  // namespace

std::string stampArg(const base::Time& t) { return stamp(t); }

base::Time ActivityWindowStart(const base::Time& now) {
  return now.Add(-kActivityWindow).Truncate(std::chrono::minutes(1));
}

Result<base::Time> ActivityCohortEnd(const Store& store, base::Duration gap) {
  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("activity cohort: %w", lease.error()));
  auto st = prepared(**lease, "SELECT first_seen FROM files GROUP BY first_seen ORDER BY first_seen ASC LIMIT ?",
                     kCohortStamps);
  if (!st) return Fail(Errorf("activity cohort: %w", st.error()));

  base::Time end;
  bool first = true;
  while (ZAR_TRY(st->Step())) {
    std::string text = st->Text(0);
    auto t = base::ParseRfc3339(text);
    if (!t) return Fail(Errorf("first_seen %q: %w", text, t.error()));
    // A step of exactly gap keeps the run going; only a longer one ends the cohort.
    if (!first && t->Sub(end) > gap) break;
    end = *t;
    first = false;
  }
  return end;
}

Result<ActivityTotals> ActivityCounts(const Store& store, const base::Time& start, const base::Time& cohort_end) {
  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("activity added count: %w", lease.error()));
  ActivityTotals out;
  auto added = countOf(**lease, "SELECT COUNT(*) FROM files WHERE first_seen >= ? AND first_seen > ?", stampArg(start),
                       stampArg(cohort_end));
  if (!added) return Fail(Errorf("activity added count: %w", added.error()));
  auto changed =
      countOf(**lease, "SELECT COUNT(*) FROM files WHERE modified >= ? AND modified > first_seen", stampArg(start));
  if (!changed) return Fail(Errorf("activity changed count: %w", changed.error()));
  out.Added = *added;
  out.Changed = *changed;
  return out;
}

Result<std::vector<ActivityEvent>> ActivitySamples(const Store& store, const base::Time& start,
                                                   const base::Time& cohort_end, int limit) {
  std::vector<ActivityEvent> out;
  if (limit <= 0) return out;
  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("activity samples: %w", lease.error()));
  std::string from = stampArg(start);
  ZAR_CHECK(activitySampleKind(**lease,
                               "SELECT 'added', volume, path, name, size, first_seen FROM files "
                               "WHERE first_seen >= ? AND first_seen > ? ORDER BY first_seen DESC LIMIT ?",
                               out, from, stampArg(cohort_end), limit));
  ZAR_CHECK(activitySampleKind(**lease,
                               "SELECT 'changed', volume, path, name, size, modified FROM files "
                               "WHERE modified >= ? AND modified > first_seen ORDER BY modified DESC LIMIT ?",
                               out, from, limit));
  return out;
}

Result<std::vector<ActivityFolderStat>> ActivityFolderStats(const Store& store, const base::Time& start,
                                                            const base::Time& cohort_end) {
  // The inner query takes the volume-relative part of the stored path (legacy rows hold
  // it bare); the outer one buckets it by top-level folder, keeping volumes apart.
  // Every row the filter keeps is added or changed, so it counts once.
  static constexpr std::string_view kSql =
      "SELECT CASE WHEN rel = '' OR rel = '.' THEN '.'"
      " WHEN instr(rel, '/') > 0 THEN '@' || volume || '/' || substr(rel, 1, instr(rel, '/') - 1)"
      " ELSE '@' || volume || '/' || rel END AS bucket,"
      " COUNT(*), COALESCE(SUM(size), 0)"
      " FROM (SELECT volume, size,"
      " CASE WHEN substr(path, 1, 1) = '@' THEN"
      " CASE WHEN instr(path, '/') > 0 THEN substr(path, instr(path, '/') + 1) ELSE '' END"
      " ELSE path END AS rel"
      " FROM files WHERE (first_seen >= ?1 AND first_seen > ?2) OR (modified >= ?1 AND modified > first_seen))"
      " GROUP BY bucket";
  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("activity folder stats: %w", lease.error()));
  auto st = prepared(**lease, kSql, stampArg(start), stampArg(cohort_end));
  if (!st) return Fail(Errorf("activity folder stats: %w", st.error()));
  std::vector<ActivityFolderStat> out;
  while (ZAR_TRY(st->Step())) out.push_back(ActivityFolderStat{st->Text(0), st->Int64(1), st->Int64(2)});
  return out;
}

}  // namespace zar::files
