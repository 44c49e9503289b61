#include "config/volumewriter.h"

#include <algorithm>

#include "base/fsutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/lines.h"
#include "config/writer.h"

namespace zar::config {
namespace {

using base::TrimSpace;

// Runs under the configuration lock its caller holds.
Status saveVolumesLocked(const std::string& root, const std::vector<Volume>& rows) {
  std::vector<Volume> normalized = ZAR_TRY(internal::normalizeVolumes(rows));
  ZAR_CHECK(base::MkdirAll(root + "/.zevarizov", 0755));
  std::string text = ZAR_TRY(ReadConfigText(root));
  return ReplaceConfigFile(root, internal::replaceVolumes(text, normalized));
}

std::vector<Volume>::iterator findVolume(std::vector<Volume>& rows, std::string_view id) {
  return std::find_if(rows.begin(), rows.end(), [&](const Volume& v) { return v.ID == id; });
}

Error notFound(std::string_view id) { return Errorf("config: volume %q not found", id); }

}  // namespace

namespace internal {

std::string formatVolumeAdded(const base::Time& t) { return QuoteTOML(base::FormatRfc3339(t)); }

void writeVolume(std::string& out, const Volume& v) {
  out += "[[volumes]]\n";
  out += "id = " + QuoteTOML(v.ID) + "\n";
  if (!v.Name.empty()) out += "name = " + QuoteTOML(v.Name) + "\n";
  if (v.Kind == "virtual") {
    out += "kind = " + QuoteTOML("virtual") + "\n";
    out += "provider = " + QuoteTOML(v.Provider) + "\n";
    out += "source = " + QuoteTOML(v.Source) + "\n";
  } else {
    out += "path = " + QuoteTOML(v.Path) + "\n";
  }
  if (!v.Added.IsZero()) out += "added = " + formatVolumeAdded(v.Added) + "\n";
  if (v.PollSeconds > 0) out += "poll_seconds = " + std::to_string(v.PollSeconds) + "\n";
  if (!v.IndexMode.empty() && v.IndexMode != "shared") out += "index_mode = " + QuoteTOML(v.IndexMode) + "\n";
  if (!v.IndexKey.empty()) out += "index_key = " + QuoteTOML(v.IndexKey) + "\n";
  if (v.ReadOnly) out += "read_only = true\n";
}

std::string replaceVolumes(std::string_view text, const std::vector<Volume>& rows) {
  std::vector<std::string> lines = splitLines(text);
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size();) {
    if (volumesTableName(lines[i]) != "volumes") {
      kept.push_back(std::move(lines[i++]));
      continue;
    }
    // The whole block goes, comments and blank lines inside it included: the rows
    // are rewritten together at the end.
    ++i;
    while (i < lines.size() && tableName(lines[i]).empty() && !isArrayTableHeader(lines[i])) ++i;
  }
  while (!kept.empty() && TrimSpace(kept.back()).empty()) kept.pop_back();

  std::string out;
  for (const auto& l : kept) out += l + "\n";
  if (!kept.empty() && !rows.empty()) out += '\n';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    writeVolume(out, rows[i]);
  }
  return out;
}

}  // namespace internal

Status SaveVolumes(const std::string& root, const std::vector<Volume>& rows) {
  // Checked before the lock so a bad row costs no waiting; checked again inside.
  ZAR_CHECK(internal::normalizeVolumes(rows));
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, true));
  return saveVolumesLocked(root, rows);
}

Status AppendVolume(const std::string& root, const Volume& row) {
  Volume v = ZAR_TRY(internal::normalizeVolume(row));
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  Config cfg = ZAR_TRY(Load(root));
  if (findVolume(cfg.Volumes, v.ID) != cfg.Volumes.end())
    return Fail(Errorf("config: volume id %q already exists", v.ID));
  if (v.Added.IsZero()) v.Added = base::Time::Now().Truncate(std::chrono::seconds(1));
  cfg.Volumes.push_back(std::move(v));
  return saveVolumesLocked(root, cfg.Volumes);
}

Status RenameVolume(const std::string& root, std::string_view old_id, std::string_view new_id) {
  std::string_view from = TrimSpace(old_id);
  std::string_view to = TrimSpace(new_id);
  ZAR_CHECK(ValidateVolumeID(from));
  ZAR_CHECK(ValidateVolumeID(to));
  if (from == to) return Fail("config: volume id unchanged");
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  Config cfg = ZAR_TRY(Load(root));
  auto it = findVolume(cfg.Volumes, from);
  if (it == cfg.Volumes.end()) return Fail(notFound(from));
  if (findVolume(cfg.Volumes, to) != cfg.Volumes.end())
    return Fail(Errorf("config: volume id %q already exists", to));
  it->ID = std::string(to);
  return saveVolumesLocked(root, cfg.Volumes);
}

Status RemoveVolume(const std::string& root, std::string_view id) {
  std::string_view vid = TrimSpace(id);
  ZAR_CHECK(ValidateVolumeID(vid));
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  Config cfg = ZAR_TRY(Load(root));
  auto it = findVolume(cfg.Volumes, vid);
  if (it == cfg.Volumes.end()) return Fail(notFound(vid));
  cfg.Volumes.erase(it);
  return saveVolumesLocked(root, cfg.Volumes);
}

Status SetVolume(const std::string& root, std::string_view id, std::string_view path, std::string_view name) {
  std::string_view vid = TrimSpace(id);
  ZAR_CHECK(ValidateVolumeID(vid));
  std::string folder = ZAR_TRY(NormalizeVolumePath(path));
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  Config cfg = ZAR_TRY(Load(root));
  auto it = findVolume(cfg.Volumes, vid);
  if (it == cfg.Volumes.end()) return Fail(notFound(vid));
  it->Path = folder;
  it->Name = std::string(TrimSpace(name));
  return saveVolumesLocked(root, cfg.Volumes);
}

Status SetVirtualVolume(const std::string& root, std::string_view id, std::string_view provider,
                        std::string_view source, std::string_view name) {
  std::string_view vid = TrimSpace(id);
  ZAR_CHECK(ValidateVolumeID(vid));
  std::string prov = ZAR_TRY(NormalizeVolumeProvider(provider));
  std::string src = ZAR_TRY(NormalizeVolumeSource(source));
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  Config cfg = ZAR_TRY(Load(root));
  auto it = findVolume(cfg.Volumes, vid);
  if (it == cfg.Volumes.end()) return Fail(notFound(vid));
  if (it->Kind != "virtual") return Fail(Errorf("config: volume %q is not virtual", vid));
  it->Provider = prov;
  it->Source = src;
  it->Name = std::string(TrimSpace(name));
  it->Path.clear();
  return saveVolumesLocked(root, cfg.Volumes);
}

Status SetVolumePolicy(const std::string& root, std::string_view id, std::string_view index_mode, bool read_only) {
  std::string_view vid = TrimSpace(id);
  ZAR_CHECK(ValidateVolumeID(vid));
  std::string mode(TrimSpace(index_mode));
  if (mode.empty()) mode = "shared";
  if (mode != "shared" && mode != "sharded")
    return Fail(Errorf("config: volume index_mode %q must be %q or %q", mode, "shared", "sharded"));
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  Config cfg = ZAR_TRY(Load(root));
  auto it = findVolume(cfg.Volumes, vid);
  if (it == cfg.Volumes.end()) return Fail(notFound(vid));
  it->IndexMode = mode;
  it->ReadOnly = read_only;
  // The shard is named once; later renames keep it so the volume keeps its index.
  if (mode == "sharded" && it->IndexKey.empty()) it->IndexKey = it->ID;
  return saveVolumesLocked(root, cfg.Volumes);
}

}  // namespace zar::config
