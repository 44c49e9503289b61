// Tag membership queries: one shared filter on volume and path, the path side escaped
// so that '%', '_' and '\' in folder names match only themselves.
#include "files/query/tagmembers.h"

#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

struct MemberFilter {
  std::string sql;  // appended to "... WHERE volume = ?"
  std::string volume;
  TagMembershipPatterns patterns;
  bool root = false;
};

MemberFilter memberFilter(std::string_view volume, std::string_view folder) {
  MemberFilter f;
  f.volume = std::string(volumeOrHome(volume));
  f.root = MustSlash(folder).empty();
  f.patterns = tagMembershipPathPatterns(volume, folder);
  // The folder's own row (a tagged file, or a folder entry) is never its own member.
  f.sql = f.root ? " AND path LIKE ? ESCAPE '\\'" : " AND path LIKE ? ESCAPE '\\' AND path != ?";
  return f;
}

Result<Stmt> prepareMembers(Conn& conn, std::string_view head, const MemberFilter& f, std::string_view tail = {}) {
  auto st = ZAR_TRY(conn.Prepare(std::string(head) + f.sql + std::string(tail)));
  if (f.root) {
    ZAR_CHECK(st.BindAll(f.volume, f.patterns.Pattern));
  } else {
    ZAR_CHECK(st.BindAll(f.volume, f.patterns.Pattern, f.patterns.FolderPath));
  }
  return st;
}

}  // namespace

TagMembershipPatterns tagMembershipPathPatterns(std::string_view volume, std::string_view folder) {
  TagMembershipPatterns out;
  out.FolderPath = FormatZarPath(volumeOrHome(volume), MustSlash(folder));
  out.Pattern = belowPattern(out.FolderPath);
  return out;
}

Result<std::vector<Record>> TagMembershipFiles(const Store& store, std::string_view volume, std::string_view folder) {
  MemberFilter f = memberFilter(volume, folder);
  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("tag membership files: %w", lease.error()));
  Conn& conn = **lease;
  std::vector<Record> out;
  {
    auto st = prepareMembers(conn, recordSelect() + "FROM files WHERE volume = ?", f);
    if (!st) return Fail(Errorf("tag membership files: %w", st.error()));
    while (ZAR_TRY(st->Step())) out.push_back(ZAR_TRY(scanRecord(*st)));
  }
  // Link state is joined on the stored path, so it is read before paths are rewritten.
  ZAR_CHECK(enrichLinks(conn, out));
  for (auto& r : out) r = HydrateRecordPath(r);
  return out;
}

Result<TagMemberStats> TagMembershipDirStats(const Store& store, std::string_view volume, std::string_view folder) {
  MemberFilter f = memberFilter(volume, folder);
  auto run = [&]() -> Result<TagMemberStats> {
    auto lease = ZAR_TRY(store.readConn());
    auto st = ZAR_TRY(prepareMembers(*lease, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE volume = ?", f));
    TagMemberStats out;
    if (ZAR_TRY(st.Step())) out = TagMemberStats{st.Int64(0), st.Int64(1)};
    return out;
  };
  auto r = run();
  if (!r) return Fail(Errorf("tag membership dir stats: %w", r.error()));
  return r;
}

Result<bool> TagMembershipHasChildren(const Store& store, std::string_view volume, std::string_view folder) {
  MemberFilter f = memberFilter(volume, folder);
  auto lease = ZAR_TRY(store.readConn());
  auto st = ZAR_TRY(prepareMembers(*lease, "SELECT 1 FROM files WHERE volume = ?", f, " LIMIT 1"));
  return st.Step();
}

}  // namespace zar::files
