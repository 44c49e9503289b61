// The source-change feed: consumer registration and checkpoints, the compaction every
// write transaction runs, feed pages and keyset pages of current catalogue sources.
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

Status compactSourceChanges(Conn& tx) {
  return tx.Exec(
      "DELETE FROM source_index_changes WHERE sequence <= COALESCE((SELECT MIN(checkpoint) FROM "
      "source_index_consumers), (SELECT COALESCE(MAX(sequence),0) FROM source_index_changes))");
}

Status feedNewRows(Conn& tx, const std::string& rowids_json, int64_t count) {
  if (count <= 0) return {};
  if (ZAR_TRY(countOf(tx, "SELECT EXISTS (SELECT 1 FROM source_index_consumers)")) != 0) {
    return tx.Run(
        "INSERT INTO source_index_changes(volume, path, extension, hash, size, modified, present)\n"
        "SELECT f.volume, f.path, f.extension, f.hash, f.size, f.modified, 1\n"
        "FROM json_each(?) j JOIN files f ON f.rowid = j.value ORDER BY j.key",
        rowids_json);
  }
  // AUTOINCREMENT gives a row one above both the kept sequence and the largest row.
  ZAR_CHECK(tx.Run(
      "UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT COALESCE(MAX(sequence), 0) FROM source_index_changes)) + ?\n"
      "WHERE name = 'source_index_changes'",
      count));
  if (tx.Changes() > 0) return {};
  return tx.Run(
      "INSERT INTO sqlite_sequence(name, seq) SELECT 'source_index_changes', COALESCE(MAX(sequence), 0) + ? "
      "FROM source_index_changes",
      count);
}

Result<int64_t> Store::BeginSourceChangeConsumer(std::string_view id) {
  if (base::TrimUnicodeSpace(id).empty()) return Fail("source change consumer ID is required");
  int64_t checkpoint = 0;
  ZAR_CHECK(write([&](Conn& tx) -> Status {
    int64_t max = ZAR_TRY(countOf(tx, "SELECT COALESCE(MAX(sequence),0) FROM source_index_changes"));
    ZAR_CHECK(tx.Run(
        "INSERT INTO source_index_consumers(consumer_id,checkpoint,updated_at) VALUES(?,?,?)\n"
        "ON CONFLICT(consumer_id) DO NOTHING",
        id, max, stamp(base::Time::Now())));
    checkpoint = ZAR_TRY(countOf(tx, "SELECT checkpoint FROM source_index_consumers WHERE consumer_id=?", id));
    return {};
  }));
  return checkpoint;
}

Status Store::AdvanceSourceChangeConsumer(std::string_view id, int64_t checkpoint) {
  if (id.empty() || checkpoint < 0) return Fail("invalid source change checkpoint");
  return write([&](Conn& tx) -> Status {
    ZAR_CHECK(tx.Run("UPDATE source_index_consumers SET checkpoint=MAX(checkpoint,?),updated_at=? WHERE consumer_id=?",
                     checkpoint, stamp(base::Time::Now()), id));
    if (tx.Changes() == 0) return Fail("source change consumer is not registered");
    return {};
  });
}

Status Store::RemoveSourceChangeConsumer(std::string_view id) {
  return write([&](Conn& tx) { return tx.Run("DELETE FROM source_index_consumers WHERE consumer_id=?", id); });
}

Result<std::vector<SourceChange>> Store::SourceChangesAfter(std::string_view volume, int64_t after, int limit) const {
  if (after < 0 || limit < 1 || limit > 256) return Fail("source change page bounds must be 1..256");
  auto c = ZAR_TRY(readConn());
  std::string sql = "SELECT sequence,volume,path,extension,hash,size,modified,present FROM source_index_changes WHERE ";
  if (!volume.empty()) sql += "volume=? AND ";
  sql += "sequence>? ORDER BY sequence LIMIT ?";
  auto st = ZAR_TRY(c->Prepare(sql));
  if (volume.empty()) {
    ZAR_CHECK(st.BindAll(after, limit));
  } else {
    ZAR_CHECK(st.BindAll(volume, after, limit));
  }
  std::vector<SourceChange> out;
  while (ZAR_TRY(st.Step())) {
    SourceChange ch;
    ch.Sequence = st.Int64(0);
    ch.Volume = st.Text(1);
    ch.Path = st.Text(2);
    ch.Extension = st.Text(3);
    ch.Hash = st.Text(4);
    ch.Size = st.Int64(5);
    ch.Modified = ZAR_TRY(st.Time(6));
    ch.Present = st.Int64(7) != 0;
    out.push_back(std::move(ch));
  }
  return out;
}

Result<std::vector<CatalogSource>> Store::CatalogSourcesPageForExtensions(std::string_view volume,
                                                                          const std::vector<std::string>& extensions,
                                                                          const std::vector<std::string>& scopes,
                                                                          std::string_view after, int limit) const {
  if (limit < 1 || limit > 256) return Fail("catalog source page bounds must be 1..256");
  std::string_view v = volumeOrHome(volume);
  if (extensions.empty() || extensions.size() > 64) return Fail("invalid catalog source extensions");
  std::vector<std::string> exts;
  for (const auto& e : extensions) {
    std::string x = base::ToLowerString(base::TrimUnicodeSpace(e));
    if (x.size() < 2 || x[0] != '.' || x.find('/') != std::string::npos || x.find('\\') != std::string::npos) {
      return Fail("invalid catalog source extension");
    }
    exts.push_back(std::move(x));
  }
  std::string sql = "SELECT volume,path,extension,hash,size,modified FROM files WHERE volume=? AND extension IN (";
  for (size_t i = 0; i < exts.size(); ++i) sql += i ? ",?" : "?";
  // A link is held without a content hash and is no eligible source.
  sql += ") AND symlink=0 AND path>?";
  std::vector<std::string> scope_args;
  if (!scopes.empty()) {
    std::string clauses;
    for (const auto& s : scopes) {
      auto p = ParseZarPath(s);
      if (!p || p->Volume != v) return Fail(Errorf("catalog scope %q is not a valid path in volume %q", s, v));
      if (!clauses.empty()) clauses += " OR ";
      clauses += "(path=? OR path LIKE ? ESCAPE '\\')";
      scope_args.push_back(s);
      scope_args.push_back(belowPattern(s));
    }
    sql += " AND (" + clauses + ")";
  }
  sql += " ORDER BY path LIMIT ?";
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare(sql));
  int i = 1;
  ZAR_CHECK(st.Bind(i++, v));
  for (const auto& e : exts) ZAR_CHECK(st.Bind(i++, e));
  ZAR_CHECK(st.Bind(i++, after));
  for (const auto& a : scope_args) ZAR_CHECK(st.Bind(i++, a));
  ZAR_CHECK(st.Bind(i++, limit));
  std::vector<CatalogSource> out;
  while (ZAR_TRY(st.Step())) {
    CatalogSource cs;
    cs.Volume = st.Text(0);
    cs.Path = st.Text(1);
    cs.Extension = st.Text(2);
    cs.Hash = st.Text(3);
    cs.Size = st.Int64(4);
    cs.Modified = ZAR_TRY(st.Time(5));
    out.push_back(std::move(cs));
  }
  return out;
}

}  // namespace zar::files
