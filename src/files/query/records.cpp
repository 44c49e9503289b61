// Recent, canvas and typed-document record reads, and broken references per article.
#include "files/query/records.h"

#include <set>

#include "base/strings.h"
#include "base/unicode.h"
#include "files/query/media_library.h"
#include "files/index/paths.h"
#include "files/index/refcheck.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

// What VolumeRelPath reads of a broken reference's article.
struct ArticlePath {
  std::string Path;
};

Status bindRecordTexts(Stmt& st, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i + 1), args[i]));
  return {};
}

// Runs a bound record query under the description what, then attaches link state and
// gives every path the '@' form. Link state is read first because link_refs is joined
// on the stored path, which an old bare row does not share with its '@' form.
Result<std::vector<Record>> hydratedRecords(const Store& store, std::string_view what, const std::string& sql,
                                            const std::vector<std::string>& args, const int64_t* limit) {
  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("%s: %w", what, lease.error()));
  Conn& conn = **lease;
  std::vector<Record> out;
  {
    auto st = conn.Prepare(sql);
    if (!st) return Fail(Errorf("%s: %w", what, st.error()));
    Status bound = bindRecordTexts(*st, args);
    if (bound && limit) bound = st->Bind(static_cast<int>(args.size() + 1), *limit);
    if (!bound) return Fail(Errorf("%s: %w", what, bound.error()));
    while (ZAR_TRY(st->Step())) out.push_back(ZAR_TRY(scanRecord(*st)));
  }
  ZAR_CHECK(enrichLinks(conn, out));
  for (Record& r : out) {
    if (r.Path.empty() || r.Path[0] != '@') r.Path = FormatZarPath(r.Volume, r.Path);
  }
  return out;
}

}  // namespace

Result<std::vector<Record>> RecentRecords(const Store& store, int limit) {
  if (limit <= 0) return std::vector<Record>{};
  int64_t n = limit;
  return hydratedRecords(store, "recent records", recordSelect() + "FROM files ORDER BY first_seen DESC, path ASC LIMIT ?",
                         {}, &n);
}

Result<std::vector<Record>> CanvasRecords(const Store& store, const std::vector<std::string>& exclude_volumes) {
  std::string where;
  std::vector<std::string> args;
  mediaVolumeWhere(where, args, "", exclude_volumes);
  return hydratedRecords(store, "canvas records",
                         recordSelect() + "FROM files WHERE " + where +
                             " AND lower(extension) = '.canvas' AND symlink = 0 ORDER BY path ASC",
                         args, nullptr);
}

std::string typedWhere(std::string_view ext) {
  std::string e = base::ToLowerString(base::TrimSpace(ext));
  if (e.empty()) e = ".article";
  std::string quoted;
  for (char c : e) {
    if (c == '\'') quoted += '\'';
    // A NUL would end the statement text early; it can never match a stored extension.
    if (c == '\0') continue;
    quoted += c;
  }
  return "LOWER(extension) = '" + quoted + "' AND symlink = 0";
}

std::pair<std::string, std::vector<std::string>> typedListWhere(std::string_view ext, std::string_view query) {
  std::string sql = recordSelect() + "FROM files WHERE " + typedWhere(ext);
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return {std::move(sql), {}};
  std::string pattern = "%" + likeEscape(base::ToLowerString(q)) + "%";
  std::string body = ftsMatchQuery(q);
  if (!body.empty()) {
    sql +=
        "\nAND (LOWER(name) LIKE ? ESCAPE '\\' OR LOWER(path) LIKE ? ESCAPE '\\'"
        "\n     OR rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?))";
    return {std::move(sql), {pattern, pattern, body}};
  }
  sql += "\nAND (LOWER(name) LIKE ? ESCAPE '\\' OR LOWER(path) LIKE ? ESCAPE '\\')";
  return {std::move(sql), {pattern, pattern}};
}

Result<TypedPage> TypedRecords(const Store& store, std::string_view ext, const TypedListOpts& opts) {
  int64_t offset = opts.Offset < 0 ? 0 : opts.Offset;
  auto [inner, args] = typedListWhere(ext, base::TrimSpace(opts.Query));
  auto lease = ZAR_TRY(store.readConn());
  Conn& conn = *lease;
  TypedPage page;
  {
    auto st = ZAR_TRY(conn.Prepare("SELECT COUNT(*) FROM (" + inner + ")"));
    ZAR_CHECK(bindRecordTexts(st, args));
    if (ZAR_TRY(st.Step())) page.Total = st.Int64(0);
  }
  std::string sql = recordSelect() + "FROM (" + inner + ") ORDER BY modified DESC, path";
  std::vector<int64_t> extra;
  if (opts.Limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    extra = {opts.Limit, offset};
  } else if (offset > 0) {
    sql += " LIMIT -1 OFFSET ?";
    extra = {offset};
  }
  auto st = ZAR_TRY(conn.Prepare(sql));
  ZAR_CHECK(bindRecordTexts(st, args));
  for (size_t i = 0; i < extra.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(args.size() + i + 1), extra[i]));
  while (ZAR_TRY(st.Step())) page.Records.push_back(ZAR_TRY(scanRecord(st)));
  return page;
}

Result<std::map<std::string, int>> BrokenArticleCounts(const Store& store, const RefCheckEnv* env,
                                                       const std::vector<std::string>& paths) {
  std::map<std::string, int> out;
  if (paths.empty()) return out;
  auto refs = ZAR_TRY(store.BrokenArticleRefs(env));
  std::set<std::string, std::less<>> wanted;
  for (const std::string& p : paths) {
    wanted.insert(p);
    wanted.insert(FormatZarPath("home", p));
  }
  for (const BrokenArticleRef& ref : refs) {
    // Keyed by the volume-relative path alone, so articles with one relative path in
    // two volumes share one count.
    std::string key = VolumeRelPath(ArticlePath{ref.Article});
    if (wanted.contains(key) || wanted.contains(ref.Article)) out[key] += 1;
  }
  return out;
}

}  // namespace zar::files
