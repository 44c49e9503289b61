#include <algorithm>
#include <set>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "extensions/package.h"
#include "extensions/registry.h"

namespace zar::extensions {

namespace {

const RegistryExtension* decisionFor(const RegistryFile& registry, std::string_view id) {
  for (const RegistryExtension& e : registry.Extensions) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

Record folderRecord(const std::string& dir, const std::string& name, std::string_view source,
                    const RegistryFile& registry) {
  Record rec;
  rec.Root = dir;
  rec.Source = std::string(source);
  const RegistryExtension* entry = decisionFor(registry, name);
  rec.Enabled = entry != nullptr && entry->Enabled;
  if (source == "package" && entry != nullptr) {
    rec.Package = entry->Package;
    rec.ArchiveDigest = entry->ArchiveDigest;
  }
  auto manifest = readManifest(base::Join(dir, "manifest.json"));
  if (!manifest) {
    rec.ID = name;
    rec.Error = manifest.error().Message();
    rec.Enabled = false;
    return rec;
  }
  static_cast<Manifest&>(rec) = std::move(*manifest);
  if (rec.ID != name) {
    rec.Error = Errorf("manifest id %q does not match directory %q", rec.ID, name).Message();
    rec.Enabled = false;
  }
  return rec;
}

}  // namespace

Result<std::vector<Record>> Discover(const std::string& root, const RegistryFile& registry) {
  const std::string top = RootPath(root);
  struct Place {
    std::string dir;
    std::string_view source;
    bool reserved_names;  // the top folder holds the package's own folders beside extensions
  };
  const Place places[] = {{base::Join(top, "installed"), "package", false}, {top, "folder", true}};
  static const std::set<std::string_view> kReserved = {"packages", "installed", "quarantine"};

  std::vector<Record> records;
  std::set<std::string> produced;
  for (const Place& place : places) {
    auto entries = base::ReadDir(place.dir);
    if (!entries) {
      if (entries.error().Is(base::ErrNotExist)) continue;
      return Fail(entries.error());
    }
    for (const base::DirEntry& entry : *entries) {
      // A link is skipped like a file: it could lead the server to serve a folder
      // outside the project.
      if (entry.type != base::FileType::Directory) continue;
      if (place.reserved_names && kReserved.contains(entry.name)) continue;
      // No id begins with a dot: these are the folders installations unpack into.
      if (!place.reserved_names && entry.name.starts_with('.')) continue;
      if (!produced.insert(entry.name).second) continue;
      Record rec = folderRecord(base::Join(place.dir, entry.name), entry.name, place.source, registry);
      const RegistryExtension* decision = decisionFor(registry, entry.name);
      // Reported, never dropped: the folder goes only when someone removes the Extension.
      if (place.source == "package" && decision != nullptr && rec.Error.empty() && ArchiveMissing(root, *decision)) {
        rec.Error = Errorf(kArchiveMissing, decision->Package).Message();
        rec.Enabled = false;
      }
      records.push_back(std::move(rec));
    }
  }
  for (const RegistryExtension& e : registry.Extensions) {
    if (e.Source != "package" || !produced.insert(e.ID).second) continue;
    Record rec;
    rec.ID = e.ID;
    rec.Version = e.Version;
    rec.Package = e.Package;
    rec.ArchiveDigest = e.ArchiveDigest;
    rec.Source = "package";
    rec.Enabled = false;
    rec.Error = "installed Extension runtime is missing";
    records.push_back(std::move(rec));
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.ID < b.ID; });
  return records;
}

}  // namespace zar::extensions
