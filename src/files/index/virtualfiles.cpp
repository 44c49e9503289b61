// The `virtual_files` side table: children that a virtual volume's provider listed
// under an expanded folder, kept so listings need not ask the provider again.
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr std::string_view kVirtualColumns =
    "volume, parent_zar, path, name, extension, size, modified, kind, mime, first_seen";

Status normalizeVirtualRecord(VirtualRecord& r) {
  if (r.Volume.empty()) r.Volume = "home";
  auto parent = PersistZarPath(r.ParentZar);
  if (!parent) return Fail(Errorf("parent_zar: %w", parent.error()));
  r.ParentZar = std::move(*parent);
  auto path = PersistZarPath(r.Path);
  if (!path) return Fail(Errorf("path: %w", path.error()));
  r.Path = std::move(*path);
  std::string root = "@" + r.Volume;
  if (r.Path != root && r.Path.compare(0, root.size() + 1, root + "/") != 0) {
    return Fail(Errorf("path %q is not under volume %q", r.Path, r.Volume));
  }
  return {};
}

Result<VirtualRecord> scanVirtualRecord(const Stmt& st) {
  VirtualRecord r;
  r.Volume = st.Text(0);
  r.ParentZar = st.Text(1);
  r.Path = st.Text(2);
  r.Name = st.Text(3);
  r.Extension = st.Text(4);
  r.Size = st.Int64(5);
  std::string modified = st.Text(6);
  auto m = base::ParseRfc3339(modified);
  if (!m) return Fail(Errorf("modified %q: %w", modified, m.error()));
  r.Modified = *m;
  r.Kind = st.Text(7);
  r.Mime = st.Text(8);
  std::string first = st.Text(9);
  auto f = base::ParseRfc3339(first);
  if (!f) return Fail(Errorf("first_seen %q: %w", first, f.error()));
  r.FirstSeen = *f;
  return r;
}

Status upsertVirtualTx(Conn& tx, VirtualRecord& r) {
  {
    auto st = ZAR_TRY(tx.Prepare("SELECT first_seen FROM virtual_files WHERE volume = ? AND parent_zar = ? AND path = ?"));
    ZAR_CHECK(st.BindAll(r.Volume, r.ParentZar, r.Path));
    std::optional<base::Time> stored;
    if (ZAR_TRY(st.Step())) {
      if (!st.TextView(0).empty()) {
        if (auto t = st.Time(0)) stored = *t;
      }
    }
    if (stored) {
      r.FirstSeen = *stored;
    } else if (r.FirstSeen.IsZero()) {
      r.FirstSeen = base::Time::Now();
    }
  }
  return tx.Run("INSERT OR REPLACE INTO virtual_files (" + std::string(kVirtualColumns) +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                r.Volume, r.ParentZar, r.Path, r.Name, r.Extension, r.Size, stamp(r.Modified), r.Kind, r.Mime,
                stamp(r.FirstSeen));
}

}  // namespace

Status Store::UpsertVirtualBatch(std::vector<VirtualRecord>& recs) {
  if (recs.empty()) return {};
  for (auto& r : recs) ZAR_CHECK(normalizeVirtualRecord(r));
  return write([&](Conn& tx) -> Status {
    for (auto& r : recs) ZAR_CHECK(upsertVirtualTx(tx, r));
    return {};
  });
}

Result<std::vector<VirtualRecord>> Store::AllVirtualVolume(std::string_view volume) const {
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT " + std::string(kVirtualColumns) +
                               " FROM virtual_files WHERE volume = ? ORDER BY parent_zar, path"));
  ZAR_CHECK(st.Bind(1, volumeOrHome(volume)));
  std::vector<VirtualRecord> out;
  while (ZAR_TRY(st.Step())) out.push_back(ZAR_TRY(scanVirtualRecord(st)));
  return out;
}

Result<std::optional<VirtualRecord>> Store::GetVirtualVolume(std::string_view volume, std::string_view path) const {
  auto stored = ZAR_TRY(PersistZarPath(path));
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT " + std::string(kVirtualColumns) +
                               " FROM virtual_files WHERE volume = ? AND path = ? LIMIT 1"));
  ZAR_CHECK(st.BindAll(volumeOrHome(volume), stored));
  if (!ZAR_TRY(st.Step())) return std::optional<VirtualRecord>{};
  return std::optional<VirtualRecord>(ZAR_TRY(scanVirtualRecord(st)));
}

Result<int64_t> Store::CountVirtualVolume(std::string_view volume) const {
  auto c = ZAR_TRY(readConn());
  return countOf(*c, "SELECT COUNT(*) FROM virtual_files WHERE volume = ?", volumeOrHome(volume));
}

Status Store::PurgeVirtualParent(std::string_view volume, std::string_view parent) {
  auto stored = ZAR_TRY(PersistZarPath(parent));
  return write([&](Conn& tx) {
    return tx.Run("DELETE FROM virtual_files WHERE volume = ? AND parent_zar = ?", volumeOrHome(volume), stored);
  });
}

}  // namespace zar::files
