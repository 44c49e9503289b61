// The `executable_inspect` side table: cached plugin inspections of packaged programs
// and the rule deciding whether a cached row still fits the file.
#include "base/json.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr std::string_view kExeColumns =
    "plugin_id, content_digest, contribution_id, file_path, file_hash, size, modified, manifest, complete, observed_at";

std::string normalizeFileHash(std::string_view h) { return std::string(base::TrimUnicodeSpace(base::ToLowerString(h))); }

Status normalizeExecutableInspectRecord(ExecutableInspectCacheRecord& r) {
  r.PluginID = std::string(base::TrimUnicodeSpace(r.PluginID));
  r.ContentDigest = std::string(base::TrimUnicodeSpace(r.ContentDigest));
  r.ContributionID = std::string(base::TrimUnicodeSpace(r.ContributionID));
  if (r.PluginID.empty() || r.ContentDigest.empty() || r.ContributionID.empty()) {
    return Fail("plugin_id, content_digest, and contribution_id are required");
  }
  auto p = PersistZarPath(r.FilePath);
  if (!p) return Fail(Errorf("file_path: %w", p.error()));
  r.FilePath = std::move(*p);
  if (r.ManifestJSON.empty()) return Fail("manifest is required");
  return {};
}

Result<ExecutableInspectCacheRecord> scanExecutableInspectRecord(const Stmt& st) {
  ExecutableInspectCacheRecord r;
  r.PluginID = st.Text(0);
  r.ContentDigest = st.Text(1);
  r.ContributionID = st.Text(2);
  r.FilePath = st.Text(3);
  r.FileHash = st.Text(4);
  r.Size = st.Int64(5);
  std::string modified = st.Text(6);
  auto m = base::ParseRfc3339(modified);
  if (!m) return Fail(Errorf("modified %q: %w", modified, m.error()));
  r.Modified = *m;
  r.ManifestJSON = st.Text(7);
  r.Complete = st.Int64(8) != 0;
  std::string observed = st.Text(9);
  auto o = base::ParseRfc3339(observed);
  if (!o) return Fail(Errorf("observed_at %q: %w", observed, o.error()));
  r.ObservedAt = *o;
  return r;
}

// The manifest's source.sha256, members matched without regard to letter case (the
// last match wins, as a case-insensitive decode would).
std::optional<std::string> manifestSourceSHA(std::string_view manifest) {
  auto v = json::Parse(manifest);
  if (!v || !v->IsObject()) return std::nullopt;
  const json::Value* source = nullptr;
  for (const auto& [k, val] : v->Members()) {
    if (base::ToLowerString(k) == "source") source = &val;
  }
  if (source == nullptr || source->IsNull()) return std::string();
  if (!source->IsObject()) return std::nullopt;
  const json::Value* sha = nullptr;
  for (const auto& [k, val] : source->Members()) {
    if (base::ToLowerString(k) == "sha256") sha = &val;
  }
  if (sha == nullptr || sha->IsNull()) return std::string();
  if (!sha->IsString()) return std::nullopt;
  return sha->AsString();
}

bool executableInspectCacheRowHit(const ExecutableInspectCacheRecord& row, int64_t size, base::Time modified,
                                  std::string_view content_hash) {
  if (!row.Complete) return false;
  std::string given = normalizeFileHash(content_hash);
  std::string stored = normalizeFileHash(row.FileHash);
  if (!given.empty() && !stored.empty()) return given == stored;
  if (size != row.Size) return false;
  if (modified == row.Modified) return true;
  if (given.empty()) return false;
  auto sha = manifestSourceSHA(row.ManifestJSON);
  if (!sha) return false;
  return normalizeFileHash(*sha) == given;
}

}  // namespace

Status Store::UpsertExecutableInspect(const ExecutableInspectCacheRecord& in) {
  ExecutableInspectCacheRecord r = in;
  ZAR_CHECK(normalizeExecutableInspectRecord(r));
  base::Time observed = r.ObservedAt.IsZero() ? base::Time::Now() : r.ObservedAt;
  return write([&](Conn& tx) {
    return tx.Run("INSERT OR REPLACE INTO executable_inspect (" + std::string(kExeColumns) +
                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  r.PluginID, r.ContentDigest, r.ContributionID, r.FilePath, normalizeFileHash(r.FileHash), r.Size,
                  stamp(r.Modified), r.ManifestJSON, r.Complete, stamp(observed));
  });
}

Result<std::optional<ExecutableInspectCacheRecord>> Store::GetExecutableInspect(std::string_view plugin_id,
                                                                                std::string_view content_digest,
                                                                                std::string_view contribution_id,
                                                                                std::string_view file_path) const {
  auto stored = ZAR_TRY(PersistZarPath(file_path));
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT " + std::string(kExeColumns) +
                               " FROM executable_inspect WHERE plugin_id = ? AND content_digest = ? AND "
                               "contribution_id = ? AND file_path = ?"));
  ZAR_CHECK(st.BindAll(base::TrimUnicodeSpace(plugin_id), base::TrimUnicodeSpace(content_digest), base::TrimUnicodeSpace(contribution_id), stored));
  if (!ZAR_TRY(st.Step())) return std::optional<ExecutableInspectCacheRecord>{};
  return std::optional<ExecutableInspectCacheRecord>(ZAR_TRY(scanExecutableInspectRecord(st)));
}

Result<bool> Store::ExecutableInspectCacheHit(std::string_view plugin_id, std::string_view content_digest,
                                              std::string_view contribution_id, std::string_view file_path,
                                              int64_t size, base::Time modified, std::string_view content_hash) const {
  auto row = ZAR_TRY(GetExecutableInspect(plugin_id, content_digest, contribution_id, file_path));
  if (!row) return false;
  return executableInspectCacheRowHit(*row, size, modified, content_hash);
}

Status Store::PurgeExecutableInspectPlugin(std::string_view plugin_id) {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  return write([&](Conn& tx) { return tx.Run("DELETE FROM executable_inspect WHERE plugin_id = ?", id); });
}

Status Store::PurgeExecutableInspectDigest(std::string_view plugin_id, std::string_view content_digest) {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string digest(base::TrimUnicodeSpace(content_digest));
  return write([&](Conn& tx) {
    return tx.Run("DELETE FROM executable_inspect WHERE plugin_id = ? AND content_digest = ?", id, digest);
  });
}

Status Store::PurgeAllExecutableInspect() {
  return write([&](Conn& tx) { return tx.Exec("DELETE FROM executable_inspect"); });
}

}  // namespace zar::files
