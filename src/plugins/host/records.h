// The plugin records the management API and the command line list: one per installed
// plugin, per package archive no registry entry accounts for ("discovered") and per
// command-v0 folder; how they are built from the registry, the archives and the
// command-v0 list, sorted and looked up. Pure functions over their arguments (building
// reads and hashes the stored archives); safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/legacy/commandv0.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

struct Record {
  std::string ID;  // for a discovered archive, its file name without the extension
  std::string Kind;  // "v1" or "command-v0"
  std::string Version;
  std::string ContentDigest;
  std::string ArchiveDigest;
  std::string DurableState;  // the registry's; "discovered"; empty for command-v0
  bool Enabled = false;
  bool Approved = false;
  std::string Path;      // project-relative: the discovered archive or the command-v0 manifest
  std::string Filename;  // the discovered archive's file name
  std::string ReleaseTrust;
  bool Quarantined = false;
  bool UnsafeFS = false;
  std::string Name;  // the installed manifest's, as are the next two
  std::string Tagline;
  std::string PublisherName;
  std::string IconPath;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Record::ID), json::Field("kind", &Record::Kind),
                        json::Field("version", &Record::Version, json::OmitEmpty),
                        json::Field("content_digest", &Record::ContentDigest, json::OmitEmpty),
                        json::Field("archive_digest", &Record::ArchiveDigest, json::OmitEmpty),
                        json::Field("durable_state", &Record::DurableState),
                        json::Field("enabled", &Record::Enabled),
                        json::Field("approved", &Record::Approved, json::OmitEmpty),
                        json::Field("path", &Record::Path, json::OmitEmpty),
                        json::Field("filename", &Record::Filename, json::OmitEmpty),
                        json::Field("release_trust", &Record::ReleaseTrust, json::OmitEmpty),
                        json::Field("quarantined", &Record::Quarantined, json::OmitEmpty),
                        json::Field("unsafe_fs", &Record::UnsafeFS, json::OmitEmpty),
                        json::Field("name", &Record::Name, json::OmitEmpty),
                        json::Field("tagline", &Record::Tagline, json::OmitEmpty),
                        json::Field("publisher_name", &Record::PublisherName, json::OmitEmpty),
                        json::Field("icon_path", &Record::IconPath, json::OmitEmpty));
  }
};

// A command-v0 plugin the scan accepted: its manifest fields (the bytes of manifest and
// module are not kept there), its folder (`Dir` joined with the id) and the module.
struct Plugin {
  plugincontract::legacy::CommandV0Manifest Manifest;
  std::string Dir;
  std::string Module;
};

namespace host {

// The answer of PluginStatus. Kept in the room's namespace so that the name never hides
// zar::Status, the result type, from the rest of the package.
struct Status {
  std::string ID;
  std::string Kind;
  std::string Version;
  std::string ContentDigest;
  std::string ArchiveDigest;
  std::string DurableState;
  bool Enabled = false;
  std::string RuntimeState;  // the registry entry's
  std::string ReleaseTrust;
  bool Quarantined = false;
  bool UnsafeFS = false;
  std::string Path;
  std::string Filename;
  // Why the plugin's state cannot be used, when it cannot (an unreadable commit journal).
  std::string StateProblem;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Status::ID), json::Field("kind", &Status::Kind),
                        json::Field("version", &Status::Version, json::OmitEmpty),
                        json::Field("content_digest", &Status::ContentDigest, json::OmitEmpty),
                        json::Field("archive_digest", &Status::ArchiveDigest, json::OmitEmpty),
                        json::Field("durable_state", &Status::DurableState),
                        json::Field("enabled", &Status::Enabled),
                        json::Field("runtime_state", &Status::RuntimeState, json::OmitEmpty),
                        json::Field("release_trust", &Status::ReleaseTrust, json::OmitEmpty),
                        json::Field("quarantined", &Status::Quarantined, json::OmitEmpty),
                        json::Field("unsafe_fs", &Status::UnsafeFS, json::OmitEmpty),
                        json::Field("path", &Status::Path, json::OmitEmpty),
                        json::Field("filename", &Status::Filename, json::OmitEmpty),
                        json::Field("state_problem", &Status::StateProblem, json::OmitEmpty));
  }
};

}  // namespace host

// "/api/v1/plugins/" + the trimmed id + "/icons/current"; "" for a blank id.
std::string InstalledIconPath(std::string_view id);
// The project-relative manifest of a command-v0 plugin: "_zar/plugins/<id>/manifest.toml".
std::string CommandV0ManifestPath(std::string_view id);

// The record of a registry entry, before its installed identity is read.
Record recordFromRegistry(const RegistryPlugin& entry);
// Adds the icon path and, when the stored archive and its manifest read, the name,
// tagline and publisher name. root is the project root.
void applyInstalledIdentity(const std::string& root, const RegistryPlugin& entry, Record& rec);

// The sort rank of a record: installed "v1" 0, discovered "v1" 1, any other kind 2.
int kindOrder(const Record& rec);
// The list order: kind rank, then durable state, then id (byte order).
bool recordLess(const Record& a, const Record& b);

// Every record of the project at root, sorted: the registry's entries with releases,
// the archives (sorted by name) whose bytes no installed transport carries, and the
// command-v0 plugins (unsafe_fs: ids whose manifest sets "fs").
std::vector<Record> buildRecords(const std::string& root, const RegistryFile& reg,
                                 const std::vector<plugincontract::PluginArchive>& archives,
                                 const std::vector<Plugin>& plugins, const std::vector<std::string>& unsafe_fs);

// A discovered record answers to its id, file name or path, and its file name also in
// any letter case, with or without ".vizediraz" typed.
bool discoveredMatches(const Record& rec, std::string_view id);

// The record of id in a sorted list: an installed one, else a discovered archive, else a
// command-v0 folder. "plugin.not_found" "empty plugin id" or "unknown plugin %q".
Result<Record> findRecord(const std::vector<Record>& records, std::string_view id);

// The status of a record; runtime_state is that of the first entry of reg with its id
// (installed records only).
host::Status statusFrom(const Record& rec, const RegistryFile& reg);

}  // namespace zar::plugins
