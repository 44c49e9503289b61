#include "base/sqlite_store.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"

namespace zar::base::sqlite {

namespace {

// "a = ? OR b = ?" (or with LIKE) over the path columns.
std::string matchAny(const PathTable& t, std::string_view op) {
  std::string out;
  for (std::string_view c : t.pathColumns) {
    if (!out.empty()) out += " OR ";
    out += std::string(c) + " " + std::string(op) + " ?";
    if (op == "LIKE") out += " ESCAPE '\\'";
  }
  return out;
}

std::string joined(std::span<const std::string_view> cols) {
  std::string out;
  for (std::string_view c : cols) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

bool isPathColumn(const PathTable& t, std::string_view c) {
  return std::find(t.pathColumns.begin(), t.pathColumns.end(), c) != t.pathColumns.end();
}

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

}  // namespace

SingleConnStore::~SingleConnStore() { (void)Close(); }

Status SingleConnStore::Close() {
  std::lock_guard lk(mu_);
  return conn_.Close();
}

Result<Conn> SingleConnStore::openConn(const std::string& path, std::string_view schema) {
  return Conn::OpenWithSchema(path, schema);
}

std::string SingleConnStore::belowPattern(std::string_view path) { return LikeEscape(path) + "/%"; }

Result<int64_t> SingleConnStore::countVolumePathsLocked(const PathTable& t, std::string_view volume_id) {
  const std::string vol = volume_id.empty() ? std::string("@home") : "@" + std::string(volume_id);
  auto st = ZAR_TRY(conn_.Prepare("SELECT COUNT(*) FROM " + std::string(t.name) + " WHERE " + matchAny(t, "=") +
                                  " OR " + matchAny(t, "LIKE")));
  int i = 1;
  for (size_t n = 0; n < t.pathColumns.size(); ++n) ZAR_CHECK(st.Bind(i++, vol));
  const std::string below = belowPattern(vol);
  for (size_t n = 0; n < t.pathColumns.size(); ++n) ZAR_CHECK(st.Bind(i++, below));
  if (!ZAR_TRY(st.Step())) return int64_t{0};
  return st.Int64(0);
}

Status SingleConnStore::shiftPathsLocked(const PathTable& t, std::string_view from, bool prefix, bool copy,
                                         const std::function<std::string(std::string_view path)>& rewrite) {
  std::vector<std::vector<Value>> rows;
  {
    std::string sql = "SELECT " + joined(t.columns) + " FROM " + std::string(t.name) + " WHERE " + matchAny(t, "=");
    if (prefix) sql += " OR " + matchAny(t, "LIKE");
    auto st = ZAR_TRY(conn_.Prepare(sql));
    int i = 1;
    for (size_t n = 0; n < t.pathColumns.size(); ++n) ZAR_CHECK(st.Bind(i++, from));
    if (prefix) {
      const std::string below = belowPattern(from);
      for (size_t n = 0; n < t.pathColumns.size(); ++n) ZAR_CHECK(st.Bind(i++, below));
    }
    while (ZAR_TRY(st.Step())) {
      std::vector<Value> row;
      for (int c = 0; c < static_cast<int>(t.columns.size()); ++c) {
        switch (st.Type(c)) {
          case ColumnType::Integer: row.emplace_back(st.Int64(c)); break;
          case ColumnType::Float: row.emplace_back(st.Double(c)); break;
          case ColumnType::Null: row.emplace_back(nullptr); break;
          default: row.emplace_back(st.Text(c)); break;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return {};

  std::string where;
  for (std::string_view c : t.columns) {
    if (!where.empty()) where += " AND ";
    where += std::string(c) + " = ?";
  }
  std::string marks;
  for (size_t n = 0; n < t.columns.size(); ++n) marks += n ? ", ?" : "?";
  auto del = ZAR_TRY(conn_.Prepare("DELETE FROM " + std::string(t.name) + " WHERE " + where));
  auto ins = ZAR_TRY(conn_.Prepare("INSERT OR IGNORE INTO " + std::string(t.name) + " (" + joined(t.columns) +
                                   ") VALUES (" + marks + ")"));
  auto bind = [](Stmt& st, const std::vector<Value>& row) -> Status {
    st.Reset();
    for (size_t c = 0; c < row.size(); ++c) {
      const int i = static_cast<int>(c) + 1;
      Status b = std::visit([&](const auto& v) { return st.Bind(i, v); }, row[c]);
      ZAR_CHECK(b);
    }
    return {};
  };
  auto tx = ZAR_TRY(Tx::Begin(conn_));
  for (const auto& row : rows) {
    std::vector<Value> moved = row;
    bool changed = false;
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (!isPathColumn(t, t.columns[c]) || !std::holds_alternative<std::string>(row[c])) continue;
      std::string next = rewrite(std::get<std::string>(row[c]));
      if (next != std::get<std::string>(row[c])) {
        moved[c] = std::move(next);
        changed = true;
      }
    }
    if (!changed) continue;
    if (!copy) {
      ZAR_CHECK(bind(del, row));
      ZAR_CHECK(del.Exec());
    }
    ZAR_CHECK(bind(ins, moved));
    ZAR_CHECK(ins.Exec());
  }
  return tx.Commit();
}

}  // namespace zar::base::sqlite
