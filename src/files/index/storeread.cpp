// Plain record reads of the index and the managed-link state every record read attaches.
// Reads take no lock of the store and see the last committed state.
#include <algorithm>
#include <initializer_list>
#include <map>

#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr size_t kChunk = 500;

std::string placeholders(size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.append(sep);
    out.push_back('?');
  }
  return out;
}

Status queryLinkByPaths(Conn& conn, const std::vector<std::string_view>& paths,
                        std::map<std::string, LinkIndex, std::less<>>& out) {
  std::string sql =
      "SELECT f.path, r.target, r.target_kind, r.state, r.resolved\nFROM link_refs r\nJOIN files f ON f.rowid = "
      "r.link_rowid WHERE f.path IN (" +
      placeholders(paths.size(), ",") + ")";
  auto st = ZAR_TRY(conn.Prepare(sql));
  for (size_t i = 0; i < paths.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i + 1), paths[i]));
  while (ZAR_TRY(st.Step())) {
    out[st.Text(0)] = LinkIndex{st.Text(1), st.Text(2), st.Text(4), st.Text(3)};
  }
  return {};
}

// Runs a record query with its arguments bound, scans every row and attaches links;
// ends with ctx's error once ctx (when given) ends.
template <class... A>
Result<std::vector<Record>> queryRecordsUntil(const base::Context* ctx, Conn& conn, const std::string& sql,
                                              const A&... args) {
  std::vector<Record> out;
  {
    auto st = ZAR_TRY(conn.Prepare(sql));
    ZAR_CHECK(st.BindAll(args...));
    while (ZAR_TRY(st.Step())) {
      if (ctx && out.size() % 256 == 0) ZAR_CHECK(ctx->Err());
      out.push_back(ZAR_TRY(scanRecord(st)));
    }
  }
  ZAR_CHECK(enrichLinks(conn, out));
  return out;
}

template <class... A>
Result<std::vector<Record>> queryRecords(Conn& conn, const std::string& sql, const A&... args) {
  return queryRecordsUntil(nullptr, conn, sql, args...);
}

}  // namespace

Status enrichLinks(Conn& conn, std::vector<Record>& recs) {
  if (recs.empty()) return {};
  // Most projects hold no link file: one look at the table spares the page its lookup of
  // every path.
  {
    auto any = ZAR_TRY(conn.Prepare("SELECT 1 FROM link_refs LIMIT 1"));
    const bool some = ZAR_TRY(any.Step());
    any.Reset();
    if (!some) return {};
  }
  std::map<std::string, LinkIndex, std::less<>> links;
  std::vector<std::string_view> chunk;
  for (size_t i = 0; i < recs.size(); i += kChunk) {
    chunk.clear();
    for (size_t j = i; j < std::min(recs.size(), i + kChunk); ++j) chunk.push_back(recs[j].Path);
    ZAR_CHECK(queryLinkByPaths(conn, chunk, links));
  }
  if (links.empty()) return {};
  for (auto& r : recs) {
    auto it = links.find(r.Path);
    if (it == links.end()) continue;
    r.Link = it->second;
    r.LinkOK = true;
  }
  return {};
}

Status enrichLink(Conn& conn, Record& rec) {
  std::vector<Record> one{std::move(rec)};
  auto st = enrichLinks(conn, one);
  rec = std::move(one[0]);
  return st;
}

namespace {

Result<std::optional<Record>> getVolumePath(Conn& conn, std::string_view volume, std::string_view path) {
  std::optional<Record> out;
  {
    auto st = ZAR_TRY(conn.Prepare(recordSelect() + "FROM files WHERE volume = ? AND path = ?"));
    ZAR_CHECK(st.BindAll(volume, path));
    if (!ZAR_TRY(st.Step())) return out;
    out = ZAR_TRY(scanRecord(st));
  }
  ZAR_CHECK(enrichLink(conn, *out));
  return out;
}

}  // namespace

Result<std::vector<Record>> Store::All() const {
  auto c = ZAR_TRY(readConn());
  return queryRecords(*c, recordSelect() + "FROM files ORDER BY volume, path");
}

Result<std::vector<Record>> Store::All(const base::Context& ctx) const {
  auto c = ZAR_TRY(readConn());
  return queryRecordsUntil(&ctx, *c, recordSelect() + "FROM files ORDER BY volume, path");
}

Result<std::vector<Record>> Store::AllVolume(std::string_view volume) const {
  auto c = ZAR_TRY(readConn());
  return queryRecords(*c, recordSelect() + "FROM files WHERE volume = ? ORDER BY path", volumeOrHome(volume));
}

Result<std::map<std::string, Record>> Store::AllMapVolume(std::string_view volume) const {
  // Rows go straight into the map: a rescan reads every row of the volume, and a
  // vector in between moved each (large) record twice through freshly faulted pages.
  auto c = ZAR_TRY(readConn());
  std::map<std::string, Record> out;
  {
    auto st = ZAR_TRY(c->Prepare(recordSelect() + "FROM files WHERE volume = ? ORDER BY path"));
    ZAR_CHECK(st.BindAll(volumeOrHome(volume)));
    while (ZAR_TRY(st.Step())) {
      Record r = ZAR_TRY(scanRecord(st));
      std::string key = r.Path;
      out.insert_or_assign(out.end(), std::move(key), std::move(r));
    }
  }
  if (out.empty()) return out;
  std::map<std::string, LinkIndex, std::less<>> links;
  std::vector<std::string_view> chunk;
  chunk.reserve(kChunk);
  for (auto it = out.begin(); it != out.end();) {
    chunk.clear();
    for (; it != out.end() && chunk.size() < kChunk; ++it) chunk.push_back(it->first);
    ZAR_CHECK(queryLinkByPaths(*c, chunk, links));
  }
  for (auto& [path, link] : links) {
    auto it = out.find(path);
    if (it == out.end()) continue;
    it->second.Link = std::move(link);
    it->second.LinkOK = true;
  }
  return out;
}

Result<std::vector<Record>> Store::WithGPS() const {
  auto c = ZAR_TRY(readConn());
  return queryRecords(*c, recordSelect() + "FROM files WHERE gps != '' ORDER BY path");
}

Result<int64_t> Store::Count() const {
  auto c = ZAR_TRY(readConn());
  return countOf(*c, "SELECT COUNT(*) FROM files");
}

Result<int64_t> Store::CountFiles() const {
  if (closed_.load()) return 0;
  return Count();
}

Result<bool> Store::HasExtension(const std::vector<std::string>& extensions) const {
  if (extensions.empty()) return false;
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(
      c->Prepare("SELECT 1 FROM files WHERE extension IN (" + placeholders(extensions.size(), ", ") + ") LIMIT 1"));
  for (size_t i = 0; i < extensions.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i + 1), extensions[i]));
  return st.Step();
}

namespace {

// The stored form a row of path may have besides path itself (bare or canonical); none
// when path names another volume or does not parse.
std::optional<std::string> otherForm(std::string_view v, std::string_view path) {
  if (!path.empty() && path[0] == '@') {
    auto parsed = ParseZarPath(path);
    if (!parsed) return std::nullopt;
    if (v != "home" && parsed->Volume != v) return std::nullopt;
    return std::move(parsed->Rel);
  }
  return FormatZarPath(v, path);
}

Result<std::optional<Record>> getVolumeEitherForm(Conn& conn, std::string_view volume, std::string_view path) {
  std::string_view v = volumeOrHome(volume);
  auto exact = ZAR_TRY(getVolumePath(conn, v, path));
  if (exact) return exact;
  auto other = otherForm(v, path);
  if (!other) return std::optional<Record>{};
  return getVolumePath(conn, v, *other);
}

}  // namespace

Result<std::optional<Record>> Store::GetVolume(std::string_view volume, std::string_view path) const {
  auto c = ZAR_TRY(readConn());
  return getVolumeEitherForm(*c, volume, path);
}

Result<std::optional<Record>> Store::GetVolumeFirst(std::string_view volume,
                                                    std::initializer_list<std::string_view> paths) const {
  auto c = ZAR_TRY(readConn());
  // Each statement on its own would take and drop the file's read locks; a miss in
  // every form is up to four statements.
  auto snapshot = ZAR_TRY(base::sqlite::ReadTx::Begin(*c));
  std::vector<std::string_view> asked;
  for (std::string_view path : paths) {
    if (std::find(asked.begin(), asked.end(), path) != asked.end()) continue;
    asked.push_back(path);
    auto rec = ZAR_TRY(getVolumeEitherForm(*c, volume, path));
    if (rec) return rec;
  }
  return std::optional<Record>{};
}

Result<std::vector<bool>> Store::RowlessVolume(std::string_view volume,
                                               const std::vector<std::string_view>& paths) const {
  std::vector<bool> rowless(paths.size(), true);
  if (paths.empty()) return rowless;
  const std::string_view v = volumeOrHome(volume);
  // Every form asked, each once, with the paths it stands for.
  std::map<std::string, std::vector<size_t>, std::less<>> forms;
  for (size_t i = 0; i < paths.size(); ++i) {
    forms[std::string(paths[i])].push_back(i);
    if (auto other = otherForm(v, paths[i])) forms[std::move(*other)].push_back(i);
  }
  auto c = ZAR_TRY(readConn());
  auto snapshot = ZAR_TRY(base::sqlite::ReadTx::Begin(*c));
  for (auto it = forms.begin(); it != forms.end();) {
    std::vector<std::string_view> chunk;
    for (; it != forms.end() && chunk.size() < kChunk; ++it) chunk.push_back(it->first);
    auto st = ZAR_TRY(
        c->Prepare("SELECT path FROM files WHERE volume = ? AND path IN (" + placeholders(chunk.size(), ",") + ")"));
    ZAR_CHECK(st.Bind(1, v));
    for (size_t j = 0; j < chunk.size(); ++j) ZAR_CHECK(st.Bind(static_cast<int>(j + 2), chunk[j]));
    while (ZAR_TRY(st.Step())) {
      auto found = forms.find(st.TextView(0));
      if (found == forms.end()) continue;
      for (size_t i : found->second) rowless[i] = false;
    }
  }
  return rowless;
}

Result<std::map<std::string, Record>> Store::GetManyVolume(const base::Context& ctx, std::string_view volume,
                                                           const std::vector<std::string>& paths) const {
  std::map<std::string, Record> out;
  if (paths.empty()) return out;
  auto c = ZAR_TRY(readConn());
  for (size_t i = 0; i < paths.size(); i += kChunk) {
    ZAR_CHECK(ctx.Err());
    size_t n = std::min(kChunk, paths.size() - i);
    std::string sql = recordSelect() + "FROM files WHERE volume = ? AND path IN (" + placeholders(n, ",") + ")";
    std::vector<Record> recs;
    {
      auto st = ZAR_TRY(c->Prepare(sql));
      ZAR_CHECK(st.Bind(1, volumeOrHome(volume)));
      for (size_t j = 0; j < n; ++j) ZAR_CHECK(st.Bind(static_cast<int>(j + 2), paths[i + j]));
      while (ZAR_TRY(st.Step())) recs.push_back(ZAR_TRY(scanRecord(st)));
    }
    ZAR_CHECK(enrichLinks(*c, recs));
    for (auto& r : recs) {
      std::string key = r.Path;
      out.insert_or_assign(std::move(key), std::move(r));
    }
  }
  return out;
}

Result<std::vector<ScanMetaRow>> Store::AllScanMeta() const {
  std::vector<ScanMetaRow> out;
  if (closed_.load()) return out;
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT volume, scanned_at, root, files, directories FROM scan_meta ORDER BY volume"));
  while (ZAR_TRY(st.Step())) out.push_back(ScanMetaRow{st.Text(0), st.Text(1), st.Text(2), st.Int64(3), st.Int64(4)});
  return out;
}

}  // namespace zar::files
