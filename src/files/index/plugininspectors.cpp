// The `plugin_inspector` side table and the record-field projections plugins own on
// `files` rows. A file's row, its projected columns and the ownership rows change
// together in one write transaction or not at all.
#include "base/json.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr std::string_view kPluginColumns =
    "plugin_id, content_digest, inspector_id, file_path, size, modified, fields, search_text, complete, observed_at";

const std::string& upsertPluginSQL() {
  static const std::string sql = [] {
    std::string s = "INSERT OR REPLACE INTO plugin_inspector (" + std::string(kPluginColumns) + ") VALUES (";
    for (int i = 0; i < 10; ++i) s += i ? ", ?" : "?";
    return s + ")";
  }();
  return sql;
}

// The files column of a projectable record field, or "" for any other field.
std::string_view projectedColumn(std::string_view field) {
  if (field == "fontFamily") return "font_family";
  if (field == "fontStyle") return "font_style";
  return "";
}

Status normalizePluginInspectorRecord(PluginInspectorRecord& r) {
  r.PluginID = std::string(base::TrimUnicodeSpace(r.PluginID));
  r.ContentDigest = std::string(base::TrimUnicodeSpace(r.ContentDigest));
  r.InspectorID = std::string(base::TrimUnicodeSpace(r.InspectorID));
  if (r.PluginID.empty() || r.ContentDigest.empty() || r.InspectorID.empty()) {
    return Fail("plugin_id, content_digest, and inspector_id are required");
  }
  auto p = PersistZarPath(r.FilePath);
  if (!p) return Fail(Errorf("file_path: %w", p.error()));
  r.FilePath = std::move(*p);
  return {};
}

Status writePluginRow(Conn& tx, const PluginInspectorRecord& r, const std::string& fields) {
  base::Time observed = r.ObservedAt.IsZero() ? base::Time::Now() : r.ObservedAt;
  return tx.Run(upsertPluginSQL(), r.PluginID, r.ContentDigest, r.InspectorID, r.FilePath, r.Size, stamp(r.Modified),
                fields, r.SearchText, r.Complete, stamp(observed));
}

Result<PluginInspectorRecord> scanPluginInspectorRecord(const Stmt& st) {
  PluginInspectorRecord r;
  r.PluginID = st.Text(0);
  r.ContentDigest = st.Text(1);
  r.InspectorID = st.Text(2);
  r.FilePath = st.Text(3);
  r.Size = st.Int64(4);
  std::string modified = st.Text(5);
  auto m = base::ParseRfc3339(modified);
  if (!m) return Fail(Errorf("modified %q: %w", modified, m.error()));
  r.Modified = *m;
  std::string fields = st.Text(6);
  if (!fields.empty()) {
    if (auto d = json::Decode(fields, r.Fields); !d) return Fail(Errorf("fields json: %w", d.error()));
  }
  r.SearchText = st.Text(7);
  r.Complete = st.Int64(8) != 0;
  std::string observed = st.Text(9);
  auto o = base::ParseRfc3339(observed);
  if (!o) return Fail(Errorf("observed_at %q: %w", observed, o.error()));
  r.ObservedAt = *o;
  return r;
}

template <class... A>
Result<std::vector<PluginInspectorRecord>> queryPluginRows(Conn& c, const std::string& where, const A&... args) {
  auto st = ZAR_TRY(c.Prepare("SELECT " + std::string(kPluginColumns) + " FROM plugin_inspector " + where));
  ZAR_CHECK(st.BindAll(args...));
  std::vector<PluginInspectorRecord> out;
  while (ZAR_TRY(st.Step())) out.push_back(ZAR_TRY(scanPluginInspectorRecord(st)));
  return out;
}

// Blanks the projected columns matching the condition, then forgets their ownership.
template <class... A>
Status clearPluginRecordProjectionsTx(Conn& tx, const std::string& cond, const A&... args) {
  struct Owned {
    std::string volume, path, field;
  };
  std::vector<Owned> rows;
  {
    auto st = ZAR_TRY(tx.Prepare("SELECT volume, path, field FROM plugin_record_projection WHERE " + cond));
    ZAR_CHECK(st.BindAll(args...));
    while (ZAR_TRY(st.Step())) rows.push_back(Owned{st.Text(0), st.Text(1), st.Text(2)});
  }
  for (const auto& o : rows) {
    std::string_view col = projectedColumn(o.field);
    if (col.empty()) return Fail(Errorf("unsupported projected field %q", o.field));
    ZAR_CHECK(tx.Run("UPDATE files SET " + std::string(col) + " = '' WHERE volume = ? AND path = ?", o.volume, o.path));
  }
  return tx.Run("DELETE FROM plugin_record_projection WHERE " + cond, args...);
}

}  // namespace

Status Store::UpsertPluginInspector(const PluginInspectorRecord& in) {
  PluginInspectorRecord r = in;
  ZAR_CHECK(normalizePluginInspectorRecord(r));
  std::string fields = ZAR_TRY(json::Encode(r.Fields));
  return write([&](Conn& tx) { return writePluginRow(tx, r, fields); });
}

Status Store::UpsertPluginInspectorProjected(const std::map<std::string, std::string>& projections,
                                             const PluginInspectorRecord& in) {
  PluginInspectorRecord r = in;
  ZAR_CHECK(normalizePluginInspectorRecord(r));
  std::vector<std::pair<std::string, std::string>> values;  // record field, projected text
  for (const auto& [field, source] : projections) {
    if (projectedColumn(field).empty()) return Fail(Errorf("unsupported record field %q", field));
    if (source.compare(0, r.PluginID.size() + 1, r.PluginID + ".") != 0) {
      return Fail(Errorf("record field source %q is not namespaced by %s", source, r.PluginID));
    }
    auto it = r.Fields.find(source);
    bool ok = it != r.Fields.end() && it->second.IsString();
    if (ok) {
      const std::string& s = it->second.AsString();
      ok = s.size() <= 256 && s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
    }
    if (!ok) return Fail(Errorf("record field %q must be a short string", source));
    values.emplace_back(field, it->second.AsString());
  }
  std::string fields = ZAR_TRY(json::Encode(r.Fields));
  auto zp = ZAR_TRY(ParseZarPath(r.FilePath));
  return write([&](Conn& tx) -> Status {
    {
      auto st = ZAR_TRY(tx.Prepare("SELECT size, modified FROM files WHERE volume = ? AND path = ?"));
      ZAR_CHECK(st.BindAll(zp.Volume, r.FilePath));
      if (!ZAR_TRY(st.Step())) return {};
      if (st.Int64(0) != r.Size || st.TextView(1) != stamp(r.Modified)) return {};
    }
    ZAR_CHECK(writePluginRow(tx, r, fields));
    for (const auto& [field, value] : values) {
      {
        auto st = ZAR_TRY(
            tx.Prepare("SELECT plugin_id FROM plugin_record_projection WHERE volume = ? AND path = ? AND field = ?"));
        ZAR_CHECK(st.BindAll(zp.Volume, r.FilePath, field));
        if (ZAR_TRY(st.Step())) {
          std::string owner = st.Text(0);
          if (owner != r.PluginID) return Fail(Errorf("record field %q is already projected by %s", field, owner));
        }
      }
      ZAR_CHECK(tx.Run("UPDATE files SET " + std::string(projectedColumn(field)) + " = ? WHERE volume = ? AND path = ?",
                       value, zp.Volume, r.FilePath));
      ZAR_CHECK(tx.Run(
          "INSERT INTO plugin_record_projection (volume, path, field, plugin_id, content_digest, inspector_id) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(volume, path, field) DO UPDATE SET plugin_id = excluded.plugin_id, "
          "content_digest = excluded.content_digest, inspector_id = excluded.inspector_id",
          zp.Volume, r.FilePath, field, r.PluginID, r.ContentDigest, r.InspectorID));
    }
    return {};
  });
}

Result<std::optional<PluginInspectorRecord>> Store::GetPluginInspector(std::string_view plugin_id,
                                                                       std::string_view content_digest,
                                                                       std::string_view inspector_id,
                                                                       std::string_view file_path) const {
  auto stored = ZAR_TRY(PersistZarPath(file_path));
  auto c = ZAR_TRY(readConn());
  auto rows = ZAR_TRY(queryPluginRows(
      *c, "WHERE plugin_id = ? AND content_digest = ? AND inspector_id = ? AND file_path = ?", base::TrimUnicodeSpace(plugin_id),
      base::TrimUnicodeSpace(content_digest), base::TrimUnicodeSpace(inspector_id), stored));
  if (rows.empty()) return std::optional<PluginInspectorRecord>{};
  return std::optional<PluginInspectorRecord>(std::move(rows.front()));
}

Result<std::vector<PluginInspectorRecord>> Store::AllPluginInspector(std::string_view plugin_id,
                                                                     std::string_view content_digest,
                                                                     std::string_view inspector_id) const {
  auto c = ZAR_TRY(readConn());
  return queryPluginRows(*c, "WHERE plugin_id = ? AND content_digest = ? AND inspector_id = ? ORDER BY file_path",
                         base::TrimUnicodeSpace(plugin_id), base::TrimUnicodeSpace(content_digest), base::TrimUnicodeSpace(inspector_id));
}

Result<std::vector<PluginInspectorRecord>> Store::PluginInspectorRowsForPath(std::string_view file_path) const {
  auto stored = ZAR_TRY(PersistZarPath(file_path));
  auto c = ZAR_TRY(readConn());
  return queryPluginRows(*c, "WHERE file_path = ? ORDER BY plugin_id, inspector_id", stored);
}

Result<std::vector<std::string>> Store::PluginInspectorSearchPaths(std::string_view plugin_id,
                                                                   std::string_view content_digest) const {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string digest(base::TrimUnicodeSpace(content_digest));
  std::string sql =
      "SELECT DISTINCT file_path FROM plugin_inspector WHERE plugin_id = ? AND search_text <> '' AND complete = 1";
  if (!digest.empty()) sql += " AND content_digest = ?";
  sql += " ORDER BY file_path";
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare(sql));
  ZAR_CHECK(st.Bind(1, id));
  if (!digest.empty()) ZAR_CHECK(st.Bind(2, digest));
  std::vector<std::string> out;
  while (ZAR_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

Result<bool> Store::PluginInspectorCacheHit(std::string_view plugin_id, std::string_view content_digest,
                                            std::string_view inspector_id, std::string_view file_path, int64_t size,
                                            base::Time modified) const {
  auto row = ZAR_TRY(GetPluginInspector(plugin_id, content_digest, inspector_id, file_path));
  if (!row) return false;
  return row->Complete && row->Size == size && row->Modified == modified;
}

Result<std::vector<PluginInspectorRecord>> Store::QueryPluginInspector(std::string_view plugin_id,
                                                                       std::string_view content_digest,
                                                                       std::string_view inspector_id,
                                                                       std::string_view prefix, int limit) const {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string digest(base::TrimUnicodeSpace(content_digest));
  std::string inspector(base::TrimUnicodeSpace(inspector_id));
  int lim = limit <= 0 ? 500 : limit;
  std::string_view pre = base::TrimUnicodeSpace(prefix);
  auto c = ZAR_TRY(readConn());
  if (pre.empty()) {
    return queryPluginRows(
        *c, "WHERE plugin_id = ? AND content_digest = ? AND inspector_id = ? ORDER BY file_path LIMIT ?", id, digest,
        inspector, lim);
  }
  auto stored = ZAR_TRY(PersistZarPath(pre));
  return queryPluginRows(*c,
                         "WHERE plugin_id = ? AND content_digest = ? AND inspector_id = ? AND (file_path = ? OR "
                         "file_path LIKE ? ESCAPE '\\') ORDER BY file_path LIMIT ?",
                         id, digest, inspector, stored, belowPattern(stored), lim);
}

Status Store::DeletePluginInspectorPaths(std::string_view plugin_id, std::string_view content_digest,
                                         std::string_view inspector_id, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::vector<std::string> stored;
  for (const auto& p : paths) stored.push_back(ZAR_TRY(PersistZarPath(p)));
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string digest(base::TrimUnicodeSpace(content_digest));
  std::string inspector(base::TrimUnicodeSpace(inspector_id));
  return write([&](Conn& tx) -> Status {
    auto del = ZAR_TRY(tx.Prepare(
        "DELETE FROM plugin_inspector WHERE plugin_id = ? AND content_digest = ? AND inspector_id = ? AND file_path = "
        "?"));
    for (const auto& p : stored) {
      auto zp = ZAR_TRY(ParseZarPath(p));
      ZAR_CHECK(clearPluginRecordProjectionsTx(
          tx, "plugin_id = ? AND content_digest = ? AND inspector_id = ? AND volume = ? AND path = ?", id, digest,
          inspector, zp.Volume, p));
      ZAR_CHECK(del.BindAll(id, digest, inspector, p));
      ZAR_CHECK(del.Exec());
    }
    return {};
  });
}

Status Store::PurgePluginInspectorPlugin(std::string_view plugin_id) {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  return write([&](Conn& tx) -> Status {
    ZAR_CHECK(clearPluginRecordProjectionsTx(tx, "plugin_id = ?", id));
    return tx.Run("DELETE FROM plugin_inspector WHERE plugin_id = ?", id);
  });
}

Status Store::PurgePluginInspectorDigest(std::string_view plugin_id, std::string_view content_digest) {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string digest(base::TrimUnicodeSpace(content_digest));
  return write([&](Conn& tx) -> Status {
    ZAR_CHECK(clearPluginRecordProjectionsTx(tx, "plugin_id = ? AND content_digest = ?", id, digest));
    return tx.Run("DELETE FROM plugin_inspector WHERE plugin_id = ? AND content_digest = ?", id, digest);
  });
}

Status Store::PurgePluginInspectorInspector(std::string_view plugin_id, std::string_view content_digest,
                                            std::string_view inspector_id) {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string digest(base::TrimUnicodeSpace(content_digest));
  std::string inspector(base::TrimUnicodeSpace(inspector_id));
  return write([&](Conn& tx) -> Status {
    ZAR_CHECK(clearPluginRecordProjectionsTx(tx, "plugin_id = ? AND content_digest = ? AND inspector_id = ?", id,
                                             digest, inspector));
    return tx.Run("DELETE FROM plugin_inspector WHERE plugin_id = ? AND content_digest = ? AND inspector_id = ?", id,
                  digest, inspector);
  });
}

}  // namespace zar::files
