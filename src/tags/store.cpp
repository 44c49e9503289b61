// tags.sqlite: the tables tags and memberships, created on every open; no migrations.
#include "tags/store.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::tags {

namespace {

constexpr std::string_view kProjectDir = ".zevarizov";

constexpr std::string_view kSchema =
    "\nCREATE TABLE IF NOT EXISTS tags (\n    id TEXT PRIMARY KEY,\n    name TEXT NOT NULL COLLATE NOCASE UNIQUE,\n"
    "    color TEXT NOT NULL,\n    created_at TEXT NOT NULL\n);\nCREATE TABLE IF NOT EXISTS memberships (\n"
    "    path TEXT NOT NULL,\n    tag_id TEXT NOT NULL,\n    PRIMARY KEY (path, tag_id)\n);\n"
    "CREATE INDEX IF NOT EXISTS memberships_tag ON memberships(tag_id);\n";

constexpr std::string_view kTagColumns = "SELECT id, name, color, created_at FROM tags";

// Every path strictly below path, with backslash as the escape character.
constexpr std::string_view kMembershipColumns[] = {"path", "tag_id"};
constexpr std::string_view kMembershipPaths[] = {"path"};
constexpr base::sqlite::PathTable kMemberships{"memberships", kMembershipColumns, kMembershipPaths};

Result<Tag> scanTag(const base::sqlite::Stmt& st) {
  Tag t;
  t.ID = st.Text(0);
  t.Name = st.Text(1);
  t.Color = st.Text(2);
  const std::string created = st.Text(3);
  auto at = base::ParseRfc3339(created);
  if (!at) return Fail(Errorf("created_at %q: %w", created, at.error()));
  t.CreatedAt = *at;
  return t;
}

// Backslashes as slashes, no leading or trailing slash.
std::string trimSlashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

}  // namespace

bool ValidColor(std::string_view color) {
  return std::find(std::begin(kPalette), std::end(kPalette), color) != std::end(kPalette);
}

std::string NormalizeName(std::string_view name) { return std::string(base::TrimUnicodeSpace(name)); }

std::string StorePath(const std::string& root) { return base::Join(root, kProjectDir, "db", "tags.sqlite"); }

std::vector<std::string> Ancestors(std::string_view path) {
  std::string p = trimSlashes(path);
  if (p.empty() || p == ".") return {""};
  std::vector<std::string> out{p};
  for (std::string cur = files::ParentDir(p); !cur.empty() && cur != "."; cur = files::ParentDir(cur)) {
    out.push_back(cur);
  }
  out.push_back("");
  return out;
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  auto conn = ZAR_TRY(openConn(path, kSchema));
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

Result<std::vector<Tag>> Store::queryTagsLocked(std::string_view sql, std::string_view arg, bool with_arg) {
  auto st = ZAR_TRY(conn_.Prepare(sql));
  if (with_arg) ZAR_CHECK(st.BindAll(arg));
  std::vector<Tag> out;
  for (;;) {
    auto row = ZAR_TRY(st.Step());
    if (!row) break;
    out.push_back(ZAR_TRY(scanTag(st)));
  }
  return out;
}

Result<std::vector<Tag>> Store::All() {
  std::lock_guard lk(mu_);
  return queryTagsLocked(std::string(kTagColumns) + " ORDER BY name COLLATE NOCASE", {}, false);
}

Result<Tag> Store::getLocked(std::string_view id) {
  auto st = ZAR_TRY(conn_.Prepare(std::string(kTagColumns) + " WHERE id = ?"));
  ZAR_CHECK(st.BindAll(id));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNotFound);
  return scanTag(st);
}

Result<Tag> Store::Get(std::string_view id) {
  std::lock_guard lk(mu_);
  return getLocked(id);
}

Result<Tag> Store::getByNameLocked(std::string_view name) {
  auto st = ZAR_TRY(conn_.Prepare(std::string(kTagColumns) + " WHERE name = ? COLLATE NOCASE"));
  ZAR_CHECK(st.BindAll(NormalizeName(name)));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNotFound);
  return scanTag(st);
}

Result<Tag> Store::GetByName(std::string_view name) {
  std::lock_guard lk(mu_);
  return getByNameLocked(name);
}

std::string Store::nextColorLocked() {
  std::array<int, std::size(kPalette)> counts{};
  if (auto all = queryTagsLocked(kTagColumns, {}, false)) {
    for (const auto& t : *all) {
      for (size_t i = 0; i < counts.size(); ++i) {
        if (kPalette[i] == t.Color) ++counts[i];
      }
    }
  }
  size_t best = 0;
  for (size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] < counts[best]) best = i;
  }
  return std::string(kPalette[best]);
}

Result<Tag> Store::Create(std::string_view name, std::string_view color) {
  const std::string norm = NormalizeName(name);
  if (norm.empty()) return Fail(ErrInvalidName);
  std::lock_guard lk(mu_);
  auto found = getByNameLocked(norm);
  if (found) return found;
  if (!found.error().Is(ErrNotFound)) return Fail(found.error());
  const std::string c = color.empty() ? nextColorLocked() : std::string(color);
  if (!ValidColor(c)) return Fail(ErrInvalidColor);
  Tag t;
  t.ID = ZAR_TRY(base::RandomHex(16));
  t.Name = norm;
  t.Color = c;
  t.CreatedAt = base::Time::Now();
  ZAR_CHECK(conn_.Run("INSERT INTO tags (id, name, color, created_at) VALUES (?, ?, ?, ?)", t.ID, t.Name, t.Color,
                      base::FormatRfc3339Nano(t.CreatedAt)));
  return t;
}

Result<Tag> Store::SetColor(std::string_view id, std::string_view color) {
  if (!ValidColor(color)) return Fail(ErrInvalidColor);
  std::lock_guard lk(mu_);
  ZAR_CHECK(conn_.Run("UPDATE tags SET color = ? WHERE id = ?", color, id));
  if (conn_.Changes() == 0) return Fail(ErrNotFound);
  return getLocked(id);
}

Status Store::Delete(std::string_view id) {
  std::lock_guard lk(mu_);
  auto tx = ZAR_TRY(base::sqlite::Tx::Begin(conn_));
  ZAR_CHECK(conn_.Run("DELETE FROM memberships WHERE tag_id = ?", id));
  ZAR_CHECK(conn_.Run("DELETE FROM tags WHERE id = ?", id));
  // The transaction rolls back as it goes out of scope uncommitted.
  if (conn_.Changes() == 0) return Fail(ErrNotFound);
  return tx.Commit();
}

Status Store::AddMembership(std::string_view path, std::string_view tag_id) {
  std::lock_guard lk(mu_);
  if (auto t = getLocked(tag_id); !t) return Fail(t.error());
  return conn_.Run("INSERT OR IGNORE INTO memberships (path, tag_id) VALUES (?, ?)", path, tag_id);
}

Status Store::RemoveMembership(std::string_view path, std::string_view tag_id) {
  std::lock_guard lk(mu_);
  return conn_.Run("DELETE FROM memberships WHERE path = ? AND tag_id = ?", path, tag_id);
}

Result<std::vector<std::string>> Store::Memberships(std::string_view tag_id) {
  std::lock_guard lk(mu_);
  auto st = ZAR_TRY(conn_.Prepare("SELECT path FROM memberships WHERE tag_id = ? ORDER BY path"));
  ZAR_CHECK(st.BindAll(tag_id));
  std::vector<std::string> out;
  while (ZAR_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> Store::AllMemberships() {
  std::lock_guard lk(mu_);
  auto st = ZAR_TRY(conn_.Prepare("SELECT path, tag_id FROM memberships ORDER BY path, tag_id"));
  std::map<std::string, std::vector<std::string>> out;
  while (ZAR_TRY(st.Step())) out[st.Text(0)].push_back(st.Text(1));
  return out;
}

Result<std::vector<Tag>> Store::TagsOn(std::string_view path) {
  std::lock_guard lk(mu_);
  return queryTagsLocked(
      "\nSELECT t.id, t.name, t.color, t.created_at\nFROM memberships m JOIN tags t ON t.id = m.tag_id\n"
      "WHERE m.path = ? ORDER BY t.name COLLATE NOCASE",
      path, true);
}

Status Store::DeleteMemberships(std::string_view path) {
  std::lock_guard lk(mu_);
  return conn_.Run("DELETE FROM memberships WHERE path = ?", path);
}

Status Store::DeleteMembershipPrefix(std::string_view prefix) {
  std::lock_guard lk(mu_);
  if (prefix.empty()) return conn_.Run("DELETE FROM memberships WHERE path != ''");
  // LIKE folds ASCII case; the byte test keeps Docs/x when docs goes, as the two are
  // different folders on this file system.
  const std::string below = std::string(prefix) + "/";
  return conn_.Run(
      "DELETE FROM memberships WHERE path = ? OR (path LIKE ? ESCAPE '\\' AND "
      "substr(CAST(path AS BLOB), 1, ?) = CAST(? AS BLOB))",
      prefix, belowPattern(prefix), static_cast<int64_t>(below.size()), below);
}

Result<int64_t> Store::CountZarVolumePaths(std::string_view volume_id) {
  std::lock_guard lk(mu_);
  return countVolumePathsLocked(kMemberships, volume_id);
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
  return shiftPathsLocked(kMemberships, from, prefix, copy,
                          [&](std::string_view path) { return files::RewritePath(path, from, to); });
}

}  // namespace zar::tags
