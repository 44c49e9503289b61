// The plugin records: Load's pruning of entries without releases, installed and
// discovered archives, lookups by id, file name and path, the chosen release, the list
// order, the stored-archive search by bytes (never blocking on what lies in the
// folder) and the manifest read out of a stored archive.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "../support/zipwriter.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "host_fixtures.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"

namespace zar::plugins {
namespace {

using hosttest::Entry;
using hosttest::FakeDigest;
using hosttest::Install;
using hosttest::MakePackage;
using plugincontract::PackageIssue;
using testing::ReadFile;
using testing::TempDir;

std::shared_ptr<Host> loadHost(const TempDir& dir) {
  auto host = Host::Load(dir.Path());
  EXPECT_TRUE(host.has_value()) << host.error().Message();
  return host ? *host : nullptr;
}

void saveEntries(const TempDir& dir, std::vector<RegistryPlugin> entries, std::string etag = "W/\"7\"") {
  RegistryFile reg = EmptyRegistry();
  reg.ETag = std::move(etag);
  reg.Plugins = std::move(entries);
  auto saved = saveRegistry(dir.Path(), reg);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
}

std::string issueText(const Error& err) {
  const PackageIssue* issue = err.As<PackageIssue>();
  return issue ? issue->Code + " " + issue->Detail : "plain " + err.Message();
}

// A command-v0 folder the scan accepts.
void writeCommandV0(const TempDir& dir, const std::string& id, bool fs) {
  const std::string module("\0asm\x01\0\0\0", 8);
  dir.Write("_zar/plugins/" + id + "/" + id + ".wasm", module);
  dir.Write("_zar/plugins/" + id + "/manifest.toml",
            "id = \"" + id + "\"\nsha256 = \"" + base::Sha256Hex(module) + "\"\n" + (fs ? "fs = true\n" : ""));
}

TEST(HostRecords, LoadDropsEntriesWithoutReleasesAndRewritesTheFile) {
  TempDir dir;
  RegistryPlugin ghost = Entry("demo.ghost", FakeDigest('c'), FakeDigest('d'));
  ghost.Releases.clear();
  saveEntries(dir, {Entry("demo.b", FakeDigest('a'), FakeDigest('b')), ghost,
                    Entry("demo.a", FakeDigest('e'), FakeDigest('f'))});
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  auto disk = loadRegistry(dir.Path());
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->ETag, "W/\"8\"");
  EXPECT_FALSE(disk->UpdatedAt.empty());
  ASSERT_EQ(disk->Plugins.size(), 2u);
  EXPECT_EQ(disk->Plugins[0].ID, "demo.b");
  EXPECT_EQ(disk->Plugins[1].ID, "demo.a");
  EXPECT_EQ(json::Encode(host->Registry()).value(), json::Encode(*disk).value());

  // Nothing to drop: the file is not touched.
  const std::string before = ReadFile(RegistryPath(dir.Path()));
  ASSERT_NE(loadHost(dir), nullptr);
  EXPECT_EQ(ReadFile(RegistryPath(dir.Path())), before);
}

TEST(HostRecords, InstalledArchiveIsNotDiscoveredAgainNorIsItsCopy) {
  TempDir dir;
  const auto pkg = MakePackage("demo.one", "Demo One");
  saveEntries(dir, {Install(dir, "demo.one", pkg)});
  dir.Write("_zar/plugins/copy.vizediraz", pkg.Zip);
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  const std::vector<Record> list = host->PluginList();
  ASSERT_EQ(list.size(), 1u);
  const Record& r = list[0];
  EXPECT_EQ(r.ID, "demo.one");
  EXPECT_EQ(r.Kind, "v1");
  EXPECT_EQ(r.DurableState, "installed-disabled");
  EXPECT_EQ(r.ContentDigest, pkg.ContentDigest);
  EXPECT_EQ(r.ArchiveDigest, pkg.ArchiveDigest);
  EXPECT_EQ(r.Name, "Demo One");
  EXPECT_EQ(r.Tagline, "A package");
  EXPECT_EQ(r.PublisherName, "Demo");
  EXPECT_EQ(r.IconPath, "/api/v1/plugins/demo.one/icons/current");
}

TEST(HostRecords, UnreadableStoredArchiveKeepsTheRecordWithoutNames) {
  TempDir dir;
  saveEntries(dir, {Entry("demo.gone", FakeDigest('a'), FakeDigest('b'))});
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  auto rec = host->PluginGet("demo.gone");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Name, "");
  EXPECT_EQ(rec->IconPath, "/api/v1/plugins/demo.gone/icons/current");
}

TEST(HostRecords, DiscoveredArchiveAnswersToIdNameAndPathUntilInstalled) {
  TempDir dir;
  dir.Write("_zar/plugins/foo.vizediraz", MakePackage("demo.foo").Zip);
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  for (const char* id : {"foo", "foo.vizediraz", "FOO.VIZEDIRAZ", "_zar/plugins/foo.vizediraz", " foo "}) {
    auto rec = host->PluginGet(id);
    ASSERT_TRUE(rec.has_value()) << id << ": " << rec.error().Message();
    EXPECT_EQ(rec->DurableState, "discovered") << id;
    EXPECT_EQ(rec->Filename, "foo.vizediraz");
    EXPECT_EQ(rec->Path, "_zar/plugins/foo.vizediraz");
    EXPECT_EQ(rec->ArchiveDigest, "sha256:" + base::Sha256Hex(ReadFile(dir / "_zar/plugins/foo.vizediraz")));
  }
  auto status = host->PluginStatus("foo");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(json::Encode(*status).value().find("runtime_state"), std::string::npos);

  // Once a plugin foo is installed, foo is that plugin.
  RegistryPlugin foo = Install(dir, "foo", MakePackage("foo"));
  foo.RuntimeState = "ready";
  saveEntries(dir, {foo});
  host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  auto rec = host->PluginGet("foo");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->DurableState, "installed-disabled");
  EXPECT_EQ(host->PluginGet("FOO.VIZEDIRAZ")->DurableState, "discovered");
  EXPECT_EQ(host->PluginStatus("foo")->RuntimeState, "ready");

  struct Miss {
    std::string id, want;
  } misses[] = {{"", "plugin.not_found empty plugin id"},
                {"  ", "plugin.not_found empty plugin id"},
                {"bar", "plugin.not_found unknown plugin \"bar\""}};
  for (const Miss& m : misses) {
    auto got = host->PluginGet(m.id);
    ASSERT_FALSE(got.has_value()) << m.id;
    EXPECT_EQ(issueText(got.error()), m.want);
    EXPECT_EQ(issueText(host->PluginStatus(m.id).error()), m.want);
  }
}

TEST(HostRecords, ChosenReleaseAndFlagsComeFromTheEntry) {
  RegistryPlugin p = Entry("demo.one", FakeDigest('a'), FakeDigest('b'), "1.0.0");
  RegistryRelease second = p.Releases[0];
  second.ContentDigest = FakeDigest('c');
  second.Version = "2.0.0";
  second.Transports.clear();
  p.Releases.push_back(second);

  Record last = recordFromRegistry(p);  // no active digest: the last release
  EXPECT_EQ(last.Version, "2.0.0");
  EXPECT_EQ(last.ArchiveDigest, "");
  EXPECT_EQ(last.DurableState, "installed-disabled");

  p.ActiveContentDigest = FakeDigest('e');  // names no release: the first
  EXPECT_EQ(recordFromRegistry(p).Version, "1.0.0");

  p.ActiveContentDigest = FakeDigest('c');
  p.DurableState = "enabled";
  p.Enabled = true;
  p.Approval = RegistryApproval{FakeDigest('c'), "2026-12-17T09:00:00Z", "operator", ""};
  p.Quarantine = RegistryQuarantine{FakeDigest('c'), "bad", "2026-12-17T09:00:00Z", "operator"};
  Record r = recordFromRegistry(p);
  EXPECT_EQ(r.Version, "2.0.0");
  EXPECT_TRUE(r.Enabled);
  EXPECT_TRUE(r.Approved);
  EXPECT_TRUE(r.Quarantined);
  p.Approval->ContentDigest = FakeDigest('a');
  EXPECT_FALSE(recordFromRegistry(p).Approved);
}

TEST(HostRecords, ListOrdersV1ByStateThenIdBeforeCommandV0) {
  TempDir dir;
  std::vector<RegistryPlugin> entries;
  for (const char* state : {"quarantined", "enabled", "installed-disabled", "approved"}) {
    RegistryPlugin p = Entry(std::string("demo.") + state, FakeDigest('a'), FakeDigest('b'));
    p.DurableState = state;
    entries.push_back(p);
  }
  entries.push_back(Entry("demo.blank", FakeDigest('a'), FakeDigest('b')));  // empty state: installed-disabled
  saveEntries(dir, entries);
  dir.Write("_zar/plugins/zzz.vizediraz", MakePackage("demo.zzz").Zip);
  dir.Write("_zar/plugins/aaa.VIZEDIRAZ", MakePackage("demo.aaa").Zip);
  writeCommandV0(dir, "calc", true);
  writeCommandV0(dir, "abacus", false);
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  std::vector<std::string> got;
  for (const Record& r : host->PluginList()) got.push_back(r.Kind + ":" + r.DurableState + ":" + r.ID);
  const std::vector<std::string> want = {
      "v1:approved:demo.approved",  "v1:discovered:aaa",          "v1:discovered:zzz",
      "v1:enabled:demo.enabled",    "v1:installed-disabled:demo.blank", "v1:installed-disabled:demo.installed-disabled",
      "v1:quarantined:demo.quarantined", "command-v0::abacus",   "command-v0::calc",
  };
  EXPECT_EQ(got, want);
  auto calc = host->PluginGet("calc");
  ASSERT_TRUE(calc.has_value());
  EXPECT_TRUE(calc->UnsafeFS);
  EXPECT_EQ(calc->Path, "_zar/plugins/calc/manifest.toml");
  EXPECT_FALSE(host->PluginGet("abacus")->UnsafeFS);
  ASSERT_EQ(host->CommandV0PluginsLocked().size(), 2u);
  EXPECT_EQ(host->CommandV0PluginsLocked()[1].Dir, dir / "_zar/plugins/calc");
  EXPECT_EQ(host->UnsafeFSLocked(), std::vector<std::string>{"calc"});
}

TEST(HostArchives, StoredArchiveIsFoundByItsBytesNotItsName) {
  TempDir dir;
  const auto pkg = MakePackage("demo.one");
  RegistryPlugin entry = Install(dir, "demo.one", pkg);
  const std::string stored = dir / ("_zar/plugins/" + storedArchiveName("demo.one", "1.0.0", pkg.ContentDigest,
                                                                          pkg.ArchiveDigest, 16));
  auto found = archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, stored);

  // Rewritten in place to other bytes of the same length, and back: hashed again each time.
  std::string other = pkg.Zip;
  other[other.size() / 2] ^= 0x01;
  dir.Write(stored.substr(dir.Path().size() + 1), other);
  EXPECT_EQ(issueText(archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry).error()),
            "plugin.not_found installed archive missing for grant digest");
  dir.Write(stored.substr(dir.Path().size() + 1), pkg.Zip);
  found = archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, stored);

  // Renamed by hand: found by the listing.
  ASSERT_EQ(::rename(stored.c_str(), (dir / "_zar/plugins/renamed.bin").c_str()), 0);
  found = archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, dir / "_zar/plugins/renamed.bin");

  // Changed bytes under the stored name: not that release's archive.
  dir.Write("_zar/plugins/renamed.bin", pkg.Zip + "x");
  dir.Write(stored.substr(dir.Path().size() + 1), pkg.Zip + "y");
  EXPECT_EQ(issueText(archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry).error()),
            "plugin.not_found installed archive missing for grant digest");
  EXPECT_EQ(issueText(archivePathFor(Dir(dir.Path()), FakeDigest('9'), entry).error()),
            "plugin.release_not_found no archive for grant digest");
  entry.Releases[0].Transports.clear();
  EXPECT_EQ(issueText(archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry).error()),
            "plugin.release_not_found no archive for grant digest");
}

// A pipe or a link under the stored name is passed over without blocking, and the real
// archive is still found by the listing; a link alone is never followed.
TEST(HostArchives, PipesAndLinksInTheFolderAreNeverOpenedForHashing) {
  TempDir dir;
  const auto pkg = MakePackage("demo.one");
  RegistryPlugin entry = Install(dir, "demo.one", pkg);
  const std::string name = storedArchiveName("demo.one", "1.0.0", pkg.ContentDigest, pkg.ArchiveDigest, 16);
  const std::string stored = dir / ("_zar/plugins/" + name);
  ASSERT_EQ(::rename(stored.c_str(), (dir / "outside.vizediraz").c_str()), 0);
  ASSERT_EQ(::mkfifo(stored.c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "outside.vizediraz").c_str(), (dir / "_zar/plugins/link.vizediraz").c_str()), 0);
  EXPECT_EQ(issueText(archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry).error()),
            "plugin.not_found installed archive missing for grant digest");
  for (const std::string& path : {stored, dir / "_zar/plugins/link.vizediraz", dir / "_zar/plugins"}) {
    EXPECT_FALSE(archiveSHA256(path).has_value()) << path;
  }

  dir.Write("_zar/plugins/real.vizediraz", pkg.Zip);
  auto found = archivePathFor(Dir(dir.Path()), pkg.ContentDigest, entry);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, dir / "_zar/plugins/real.vizediraz");

  // Record building hashes the scan's archives the same way: the link is listed as
  // discovered with no digest rather than read through.
  saveEntries(dir, {entry});
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  for (const Record& r : host->PluginList()) {
    if (r.Filename == "link.vizediraz") {
      EXPECT_EQ(r.ArchiveDigest, "");
    }
  }
}

TEST(HostArchives, DigestAndNames) {
  TempDir dir;
  std::string big(300000, 'z');
  dir.Write("a.bin", big);
  EXPECT_EQ(archiveSHA256(dir / "a.bin").value(), "sha256:" + base::Sha256Hex(big));
  EXPECT_TRUE(archiveSHA256(dir / "missing").error().Is(base::ErrNotExist));

  EXPECT_EQ(archiveStem("foo.vizediraz"), "foo");
  EXPECT_EQ(archiveStem("Foo.VizeDiraz"), "Foo");
  EXPECT_EQ(archiveStem("foo.zip"), "foo.zip");
  EXPECT_EQ(archiveStem(".vizediraz"), "");
  const std::string c = FakeDigest('a'), a = FakeDigest('b');
  EXPECT_EQ(storedArchiveName("demo", "1.0.0", c, a, 16), "demo-1.0.0-aaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbb.vizediraz");
  EXPECT_EQ(storedArchiveName("demo", "1.0.0", c, a, 99), "demo-1.0.0-" + std::string(64, 'a') + "-" +
                                                              std::string(64, 'b') + ".vizediraz");
}

TEST(HostArchives, InstalledManifestReadFailures) {
  TempDir dir;
  auto zipOf = [](std::vector<testing::ZipFixtureMember> members) {
    testing::ZipWriter w;
    for (const auto& m : members) w.Add(m);
    return w.Finish();
  };
  const std::string good = "schema = \"zar.plugin/v1\"\nname = \"x\"\n";
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"not zip", "hello", "plugin.bad_archive zip: not a valid zip file"},
      {"nested only", zipOf({{.name = "sub/zar-plugin.toml", .data = good}}),
       "plugin.manifest_invalid missing zar-plugin.toml"},
      {"declared too big", zipOf({{.name = "zar-plugin.toml", .data = good, .declared_size = 1048577}}),
       "plugin.manifest_invalid zar-plugin.toml exceeds size limit"},
      {"too big", zipOf({{.name = "zar-plugin.toml", .data = std::string(1048577, '#'), .method = 8}}),
       "plugin.manifest_invalid zar-plugin.toml exceeds size limit"},
      {"checksum", zipOf({{.name = "zar-plugin.toml", .data = good, .declared_crc = 1}}),
       "plugin.manifest_invalid zip: checksum error"},
      {"not toml", zipOf({{.name = "zar-plugin.toml", .data = "= ="}}), "plugin.manifest_invalid decode manifest TOML"},
  };
  for (const Case& c : cases) {
    dir.Write("p.vizediraz", c.bytes);
    auto doc = readInstalledManifest(dir / "p.vizediraz");
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_TRUE(issueText(doc.error()).starts_with(c.want)) << c.name << ": " << issueText(doc.error());
  }
  dir.Write("p.vizediraz", zipOf({{.name = "zar-plugin.toml", .data = good},
                                  {.name = "zar-plugin.toml", .data = "name = \"second\""}}));
  auto doc = readInstalledManifest(dir / "p.vizediraz");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(*doc->Get("name")->AsText(), "x");
}

}  // namespace
}  // namespace zar::plugins
