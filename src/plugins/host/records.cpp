#include "plugins/host/records.h"

#include <algorithm>
#include <set>

#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/open_memo.h"
#include "plugins/host/paths.h"

namespace zar::plugins {

namespace {

constexpr std::string_view kDiscovered = "discovered";

// The text member key of doc, or "".
std::string manifestTextMember(const plugincontract::schema::Document& doc, std::string_view key) {
  const plugincontract::schema::Document* v = doc.Get(key);
  const std::string* text = v ? v->AsText() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

std::string InstalledIconPath(std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return {};
  return "/api/v1/plugins/" + std::string(trimmed) + "/icons/current";
}

std::string CommandV0ManifestPath(std::string_view id) { return "_zar/plugins/" + std::string(id) + "/manifest.toml"; }

Record recordFromRegistry(const RegistryPlugin& entry) {
  Record rec;
  rec.Kind = "v1";
  rec.ID = entry.ID;
  rec.DurableState = entry.DurableState.empty() ? "installed-disabled" : entry.DurableState;
  rec.Enabled = entry.Enabled;
  rec.Quarantined = rec.DurableState == "quarantined" || entry.Quarantine.has_value();

  const RegistryRelease* chosen = nullptr;
  if (!entry.ActiveContentDigest.empty()) {
    for (const RegistryRelease& r : entry.Releases) {
      if (r.ContentDigest == entry.ActiveContentDigest) {
        chosen = &r;
        break;
      }
    }
    if (chosen == nullptr && !entry.Releases.empty()) chosen = &entry.Releases.front();
  } else if (!entry.Releases.empty()) {
    chosen = &entry.Releases.back();
  }
  if (chosen != nullptr) {
    rec.ContentDigest = chosen->ContentDigest;
    rec.Version = chosen->Version;
    rec.ReleaseTrust = chosen->ReleaseTrust;
    if (!chosen->Transports.empty()) rec.ArchiveDigest = chosen->Transports.front().ArchiveDigest;
  }
  rec.Approved = !rec.ContentDigest.empty() && entry.Approval && entry.Approval->ContentDigest == rec.ContentDigest;
  return rec;
}

void applyInstalledIdentity(const std::string& root, const RegistryPlugin& entry, Record& rec) {
  rec.IconPath = InstalledIconPath(rec.ID);
  if (rec.ContentDigest.empty()) return;
  auto path = archivePathFor(Dir(root), rec.ContentDigest, entry);
  if (!path) return;
  auto identity = StoredArchiveIdentity(root, *path, [&]() -> Result<ArchiveIdentity> {
    auto manifest = ZAR_TRY(readInstalledManifest(*path));
    ArchiveIdentity id{manifestTextMember(manifest, "name"), manifestTextMember(manifest, "tagline"), {}};
    if (const plugincontract::schema::Document* publisher = manifest.Get("publisher")) {
      id.PublisherName = manifestTextMember(*publisher, "name");
    }
    return id;
  });
  if (!identity) return;
  rec.Name = std::move(identity->Name);
  rec.Tagline = std::move(identity->Tagline);
  rec.PublisherName = std::move(identity->PublisherName);
}

int kindOrder(const Record& rec) {
  if (rec.Kind != "v1") return 2;
  return rec.DurableState == kDiscovered ? 1 : 0;
}

bool recordLess(const Record& a, const Record& b) {
  if (a.Kind != b.Kind) return kindOrder(a) < kindOrder(b);
  if (a.DurableState != b.DurableState) return a.DurableState < b.DurableState;
  return a.ID < b.ID;
}

std::vector<Record> buildRecords(const std::string& root, const RegistryFile& reg,
                                 const std::vector<plugincontract::PluginArchive>& archives,
                                 const std::vector<Plugin>& plugins, const std::vector<std::string>& unsafe_fs) {
  std::vector<Record> records;
  std::set<std::string, std::less<>> installed;
  for (const RegistryPlugin& entry : reg.Plugins) {
    if (entry.Releases.empty()) continue;
    Record rec = recordFromRegistry(entry);
    applyInstalledIdentity(root, entry, rec);
    records.push_back(std::move(rec));
    for (const RegistryRelease& r : entry.Releases) {
      for (const RegistryTransport& t : r.Transports) {
        if (!t.ArchiveDigest.empty()) installed.insert(t.ArchiveDigest);
      }
    }
  }
  for (const plugincontract::PluginArchive& a : archives) {
    auto digest = StoredArchiveDigest(root, base::Join(root, a.Path));
    const std::string sum = digest ? *digest : std::string();
    if (!sum.empty() && installed.contains(sum)) continue;
    Record rec;
    rec.ID = archiveStem(a.Name);
    rec.Kind = "v1";
    rec.DurableState = std::string(kDiscovered);
    rec.ArchiveDigest = sum;
    rec.Path = a.Path;
    rec.Filename = a.Name;
    records.push_back(std::move(rec));
  }
  for (const Plugin& p : plugins) {
    Record rec;
    rec.ID = p.Manifest.ID;
    rec.Kind = "command-v0";
    rec.Path = CommandV0ManifestPath(p.Manifest.ID);
    rec.UnsafeFS = std::find(unsafe_fs.begin(), unsafe_fs.end(), p.Manifest.ID) != unsafe_fs.end();
    records.push_back(std::move(rec));
  }
  std::sort(records.begin(), records.end(), recordLess);
  return records;
}

bool discoveredMatches(const Record& rec, std::string_view id) {
  if (rec.ID == id || rec.Filename == id || rec.Path == id) return true;
  // The file name answers in any letter case, with or without the extension typed: an
  // archive stored as foo.vizediraz is found by FOO.VIZEDIRAZ as well as by Foo.
  if (rec.Filename.empty()) return false;
  return base::EqualFoldAscii(rec.Filename, id) || base::EqualFoldAscii(rec.Filename, std::string(id) + ".vizediraz");
}

Result<Record> findRecord(const std::vector<Record>& records, std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return plugincontract::FailIssue("plugin.not_found", "empty plugin id");
  for (const Record& r : records) {
    if (r.Kind == "v1" && r.DurableState != kDiscovered && r.ID == trimmed) return r;
  }
  for (const Record& r : records) {
    if (r.Kind == "v1" && r.DurableState == kDiscovered && discoveredMatches(r, trimmed)) return r;
  }
  for (const Record& r : records) {
    if (r.Kind == "command-v0" && r.ID == trimmed) return r;
  }
  return plugincontract::FailIssue("plugin.not_found", Sprintf("unknown plugin %q", std::string(trimmed)));
}

host::Status statusFrom(const Record& rec, const RegistryFile& reg) {
  host::Status st;
  st.ID = rec.ID;
  st.Kind = rec.Kind;
  st.Version = rec.Version;
  st.ContentDigest = rec.ContentDigest;
  st.ArchiveDigest = rec.ArchiveDigest;
  st.DurableState = rec.DurableState;
  st.Enabled = rec.Enabled;
  st.ReleaseTrust = rec.ReleaseTrust;
  st.Quarantined = rec.Quarantined;
  st.UnsafeFS = rec.UnsafeFS;
  st.Path = rec.Path;
  st.Filename = rec.Filename;
  if (rec.Kind == "v1" && rec.DurableState != kDiscovered) {
    for (const RegistryPlugin& p : reg.Plugins) {
      if (p.ID == rec.ID) {
        st.RuntimeState = p.RuntimeState;
        break;
      }
    }
  }
  return st;
}

}  // namespace zar::plugins
