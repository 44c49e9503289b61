// folders.sqlite: one table, covers, created on every open; no migrations.
#include "folders/store.h"

#include <algorithm>
#include <tuple>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/paths.h"

namespace zar::folders {

namespace {

constexpr std::string_view kProjectDir = ".zevarizov";

constexpr std::string_view kSchema =
    "\nCREATE TABLE IF NOT EXISTS covers (\n    dir TEXT NOT NULL,\n    image TEXT NOT NULL,\n"
    "    pos INTEGER NOT NULL,\n    PRIMARY KEY (dir, image)\n);\n"
    "CREATE INDEX IF NOT EXISTS covers_image ON covers(image);\n";

constexpr std::string_view kCoverColumns[] = {"dir", "image", "pos"};
constexpr std::string_view kCoverPaths[] = {"dir", "image"};
constexpr base::sqlite::PathTable kCovers{"covers", kCoverColumns, kCoverPaths};

std::string trimSlashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// A bare value in its stored volume form; "@" values, the empty key and values the
// volume form refuses stay.
std::string migrateStoredRef(const std::string& v) {
  if (v.empty() || v.front() == '@') return v;
  auto p = files::PersistZarPath(v);
  if (!p || *p == v) return v;
  return *p;
}

using Row = std::tuple<std::string, std::string, int64_t>;

}  // namespace

std::string StorePath(const std::string& root) { return base::Join(root, kProjectDir, "db", "folders.sqlite"); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  auto conn = ZAR_TRY(openConn(path, kSchema));
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

Result<std::map<std::string, std::vector<std::string>>> Store::All() {
  std::lock_guard lk(mu_);
  auto st = ZAR_TRY(conn_.Prepare("SELECT dir, image FROM covers ORDER BY dir, pos"));
  std::map<std::string, std::vector<std::string>> out;
  while (ZAR_TRY(st.Step())) out[st.Text(0)].push_back(st.Text(1));
  return out;
}

Result<std::vector<std::string>> Store::listLocked(std::string_view dir) {
  auto st = ZAR_TRY(conn_.Prepare("SELECT image FROM covers WHERE dir = ? ORDER BY pos"));
  ZAR_CHECK(st.BindAll(dir));
  std::vector<std::string> out;
  while (ZAR_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

Result<std::vector<std::string>> Store::List(std::string_view dir) {
  std::lock_guard lk(mu_);
  return listLocked(dir);
}

Status Store::Add(std::string_view dir, std::string_view image) {
  if (image.empty()) return Fail(ErrEmptyImage);
  std::lock_guard lk(mu_);
  auto list = ZAR_TRY(listLocked(dir));
  if (std::find(list.begin(), list.end(), image) != list.end()) return {};
  if (list.size() >= 3) ZAR_CHECK(conn_.Run("DELETE FROM covers WHERE dir = ? AND image = ?", dir, list.front()));
  auto st = ZAR_TRY(conn_.Prepare("SELECT COALESCE(MAX(pos), 0) + 1 FROM covers WHERE dir = ?"));
  ZAR_CHECK(st.BindAll(dir));
  int64_t pos = ZAR_TRY(st.Step()) ? st.Int64(0) : 1;
  return conn_.Run("INSERT INTO covers (dir, image, pos) VALUES (?, ?, ?)", dir, image, pos);
}

Status Store::Remove(std::string_view dir, std::string_view image) {
  std::lock_guard lk(mu_);
  return conn_.Run("DELETE FROM covers WHERE dir = ? AND image = ?", dir, image);
}

Status Store::RemoveImage(std::string_view image) {
  std::lock_guard lk(mu_);
  return conn_.Run("DELETE FROM covers WHERE image = ?", image);
}

Status Store::RemovePrefix(std::string_view prefix) {
  std::lock_guard lk(mu_);
  if (prefix.empty()) return conn_.Run("DELETE FROM covers WHERE dir = '' OR image LIKE ? ESCAPE '\\'", "/%");
  // LIKE folds ASCII case; the byte tests keep Pics/x when pics goes, as the two are
  // different folders on this file system.
  const std::string below = std::string(prefix) + "/";
  const auto n = static_cast<int64_t>(below.size());
  return conn_.Run(
      "DELETE FROM covers WHERE dir = ? OR (dir LIKE ? ESCAPE '\\' AND substr(CAST(dir AS BLOB), 1, ?) = CAST(? AS "
      "BLOB)) OR image = ? OR (image LIKE ? ESCAPE '\\' AND substr(CAST(image AS BLOB), 1, ?) = CAST(? AS BLOB))",
      prefix, belowPattern(prefix), n, below, prefix, belowPattern(prefix), n, below);
}

Result<int64_t> Store::CountZarVolumePaths(std::string_view volume_id) {
  std::lock_guard lk(mu_);
  return countVolumePathsLocked(kCovers, volume_id);
}

Status Store::RewritePaths(std::string_view from, std::string_view to, bool prefix) {
  return shift(from, to, prefix, false);
}

Status Store::DuplicatePaths(std::string_view from, std::string_view to, bool prefix) {
  return shift(from, to, prefix, true);
}

Status Store::shift(std::string_view from_in, std::string_view to_in, bool prefix, bool copy) {
  const std::string from = trimSlashes(from_in);
  const std::string to = trimSlashes(to_in);
  if (from.empty() || from == to) return {};
  std::lock_guard lk(mu_);
  return shiftPathsLocked(kCovers, from, prefix, copy,
                          [&](std::string_view path) { return files::RewritePath(path, from, to); });
}

Result<int64_t> Store::MigrateBarePaths() {
  std::lock_guard lk(mu_);
  std::vector<Row> rows;
  {
    auto st = ZAR_TRY(conn_.Prepare(
        "SELECT dir, image, pos FROM covers WHERE (dir != '' AND dir NOT LIKE '@%') OR (image != '' AND image NOT "
        "LIKE '@%')"));
    while (ZAR_TRY(st.Step())) rows.emplace_back(st.Text(0), st.Text(1), st.Int64(2));
  }
  if (rows.empty()) return int64_t{0};
  int64_t written = 0;
  auto tx = ZAR_TRY(base::sqlite::Tx::Begin(conn_));
  for (const auto& [dir, image, pos] : rows) {
    const std::string new_dir = migrateStoredRef(dir);
    const std::string new_image = migrateStoredRef(image);
    if (new_dir == dir && new_image == image) continue;
    ZAR_CHECK(conn_.Run("DELETE FROM covers WHERE dir = ? AND image = ?", dir, image));
    ZAR_CHECK(conn_.Run("INSERT OR IGNORE INTO covers (dir, image, pos) VALUES (?, ?, ?)", new_dir, new_image, pos));
    written += conn_.Changes();
  }
  ZAR_CHECK(tx.Commit());
  return written;
}

}  // namespace zar::folders
