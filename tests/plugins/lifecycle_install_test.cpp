// Install and approve over a real host: the stored archive and the registry entry an
// install makes, its refusals (each leaving the registry and the archive folder as they
// were), the name that steps aside for a leftover, the stage folder that cannot be
// removed after the save, and approvals with their bounds and states.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "../support/plugin_package.h"
#include "../support/plugin_signer.h"
#include "../support/tempdir.h"
#include "../support/tree_digest.h"
#include "../support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "lifecycle_fixture.h"
#include "plugincontract/archive/archive.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/archive_commit.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/lifecycle/staging.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins::lifecycle_install_test {
namespace {

using lifecycle_fixture::BytesReader;
using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_fixture::GuestModule;
using zar::testing::MinimalPluginPackage;
using zar::testing::PluginPackage;
using zar::testing::ReadFile;
using zar::testing::TempDir;

PluginPackage packageOf(std::string_view version = "1.0.0", std::string_view extra = "") {
  PluginPackage p = MinimalPluginPackage(GuestModule("package.wasm"));
  const std::string from = "version = \"1.0.0\"";
  p.Manifest.replace(p.Manifest.find(from), from.size(), "version = \"" + std::string(version) + "\"");
  p.Manifest += extra;
  return p;
}

// The same members, and so the same content digest, in other archive bytes.
std::string repacked(const PluginPackage& p) {
  zar::testing::ZipWriter zip;
  for (const auto& [path, bytes] : p.Files()) zip.Add({.name = path, .data = bytes, .method = 8});
  return zip.Finish();
}

struct Project {
  TempDir dir;
  std::shared_ptr<Host> host;

  Project() { reload(); }
  void reload() {
    auto loaded = Host::Load(dir.Path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    host = *loaded;
  }
  Stage stage(const std::string& zip) {
    auto s = PluginStage(host.get(), BytesReader(zip));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : Stage{};
  }
  Result<Record> install(const Stage& s) {
    return PluginInstall(host.get(), s.Token, s.ArchiveDigest, s.ContentDigest);
  }
  std::string registryText() const { return ReadFile(RegistryPath(dir.Path())); }
  std::vector<std::string> stored() const {
    auto names = base::ReadDirNames(Dir(dir.Path()));
    return names ? *names : std::vector<std::string>{};
  }
  RegistryFile registry() const {
    auto reg = loadRegistry(dir.Path());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return reg ? *reg : RegistryFile{};
  }
};

std::string name16(const Stage& s) {
  return storedArchiveName(s.Report.ID, s.Report.Version, s.ContentDigest, s.ArchiveDigest, 16);
}

TEST(Install, StoresTheArchiveAndAppendsTheEntry) {
  Project p;
  const std::string zip = packageOf().Zip();
  Stage s = p.stage(zip);
  auto rec = p.install(s);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ID, "demo.package");
  EXPECT_EQ(rec->Kind, "v1");
  EXPECT_EQ(rec->DurableState, "installed-disabled");
  EXPECT_EQ(rec->ContentDigest, s.ContentDigest);
  EXPECT_EQ(rec->Name, "Package");

  EXPECT_EQ(name16(s).size(), std::string("demo.package-1.0.0--.vizediraz").size() + 32);
  EXPECT_EQ(p.stored(), std::vector<std::string>{name16(s)});
  EXPECT_EQ(ReadFile(Dir(p.dir.Path()) + "/" + name16(s)), zip);
  EXPECT_FALSE(base::Exists(stageFolder(p.dir.Path(), s.Token)));

  const RegistryFile reg = p.registry();
  EXPECT_EQ(reg.ETag, "W/\"1\"");
  ASSERT_EQ(reg.Plugins.size(), 1u);
  const RegistryPlugin& e = reg.Plugins[0];
  EXPECT_EQ(e.ActiveContentDigest, s.ContentDigest);
  EXPECT_EQ(e.DurableState, "installed-disabled");
  EXPECT_FALSE(e.Enabled);
  EXPECT_FALSE(e.Approval.has_value());
  EXPECT_FALSE(e.StateSchema.has_value());
  ASSERT_EQ(e.Releases.size(), 1u);
  EXPECT_EQ(e.Releases[0].Version, "1.0.0");
  EXPECT_EQ(e.Releases[0].ReleaseTrust, "unsigned");
  ASSERT_EQ(e.Releases[0].Transports.size(), 1u);
  EXPECT_EQ(e.Releases[0].Transports[0].ArchiveDigest, s.ArchiveDigest);
  EXPECT_EQ(e.Releases[0].Transports[0].InstalledAt, reg.UpdatedAt);
  ASSERT_EQ(e.UpdateHistory.size(), 1u);
  EXPECT_EQ(e.UpdateHistory[0].Event, "installed");
  EXPECT_EQ(e.UpdateHistory[0].At, reg.UpdatedAt);
  EXPECT_EQ(e.UpdateHistory[0].ToContentDigest, s.ContentDigest);
  EXPECT_EQ(reg.UpdatedAt.size(), std::string("2026-12-17T09:00:00Z").size());
  EXPECT_EQ(json::Encode(p.host->Registry()).value(), json::Encode(reg).value());
}

TEST(Install, KeepsTheSignatureOutcomesOfTheStage) {
  Project p;
  zar::testing::PluginSigner signer("demo-pub");
  PluginPackage pkg = packageOf();
  pkg.Unlisted.emplace_back(signer.FilePath(),
                            signer.Document(plugincontract::InventoryContentDigest(pkg.Inventory())));
  // Written after Load: staging reloads the store into the host.
  TrustStoreFile store;
  TrustKey key;
  key.KeyID = "demo-pub";
  key.Algorithm = "Ed25519";
  key.PublicKey = signer.PublicKeyBase64();
  key.DisplayName = "Demo";
  key.AllowedPluginIDs = {"demo.*"};
  key.CreatedAt = "2026-12-17T09:00:00Z";
  key.CreatedBy = "operator";
  store.Keys.push_back(key);
  ASSERT_TRUE(saveTrustStore(p.dir.Path(), store).has_value());

  Stage s = p.stage(pkg.Zip());
  EXPECT_EQ(s.Report.ReleaseTrust, "signed-trusted");
  EXPECT_EQ(p.host->TrustStore().Keys.size(), 1u);
  auto rec = p.install(s);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ReleaseTrust, "signed-trusted");
  const RegistryFile reg = p.registry();
  const RegistryRelease& release = reg.Plugins.at(0).Releases.at(0);
  EXPECT_EQ(release.ReleaseTrust, "signed-trusted");
  ASSERT_EQ(release.Transports.at(0).Signatures.size(), 1u);
  EXPECT_EQ(release.Transports[0].Signatures[0].KeyID, "demo-pub");
  EXPECT_EQ(release.Transports[0].Signatures[0].Outcome, "signed-trusted");
  EXPECT_FALSE(release.Transports[0].VersionRepacked);
}

TEST(Install, RefusalsLeaveRegistryAndArchivesAlone) {
  struct Case {
    const char* name;
    std::function<Result<Record>(Project&, const Stage&)> run;
    const char* code;
    const char* detail;
    bool stage_kept;
  };
  const std::vector<Case> cases = {
      {"digests swapped",
       [](Project& p, const Stage& s) {
         return PluginInstall(p.host.get(), s.Token, s.ContentDigest, s.ArchiveDigest);
       },
       "plugin.digest_stale", "stage digest does not match install request", true},
      {"one archive byte changed",
       [](Project& p, const Stage& s) {
         const std::string path = stageFolder(p.dir.Path(), s.Token) + "/archive.vizediraz";
         std::string bytes = ReadFile(path);
         bytes[bytes.size() - 1] ^= 1;
         p.dir.Write(path.substr(p.dir.Path().size() + 1), bytes);
         return p.install(s);
       },
       "plugin.digest_stale", "staged archive digest changed", true},
      {"record not verified",
       [](Project& p, const Stage& s) {
         Stage edited = s;
         edited.State = "pending";
         EXPECT_TRUE(writeStageMeta(stageFolder(p.dir.Path(), s.Token), edited).has_value());
         return p.install(s);
       },
       "plugin.bad_archive", "install without verification", true},
      {"unknown token",
       [](Project& p, const Stage& s) {
         return PluginInstall(p.host.get(), "stg-" + std::string(32, 'f'), s.ArchiveDigest, s.ContentDigest);
       },
       "plugin.stage_not_found", "unknown stage token", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    Stage s = p.stage(packageOf().Zip());
    const std::string before = p.registryText();
    ExpectIssue(c.run(p, s), c.code, c.detail);
    EXPECT_EQ(p.registryText(), before);
    EXPECT_TRUE(p.stored().empty());
    EXPECT_EQ(base::Exists(stageFolder(p.dir.Path(), s.Token)), c.stage_kept);
  }
}

// The archive folder lies in the project tree, which anyone who writes the project
// fills: a link planted there leads no stored archive out of it or into .zevarizov.
TEST(Install, ALinkedArchiveFolderIsRefusedBeforeAnythingIsStored) {
  const struct {
    const char* name;
    const char* link;
    const char* target;  // "@" stands for the outside folder
    const char* detail;
  } cases[] = {
      {"folder outside", "_zar/plugins", "@/plugdir", "path escapes project root"},
      {"parent outside", "_zar", "@", "path escapes project root"},
      {"dangling, outside", "_zar/plugins", "@/not-yet", "path escapes project root"},
      {"into the project's own folder", "_zar/plugins", "../.zevarizov", "path is reserved by zar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    TempDir outside;
    outside.Write("plugdir/keep.txt", "kept");
    Stage s = p.stage(packageOf().Zip());
    std::string target = c.target;
    if (target.starts_with("@")) target = outside.Path() + target.substr(1);
    ASSERT_TRUE(base::MkdirAll(base::Dir(p.dir / c.link)).has_value());
    (void)base::RemoveAll(p.dir / c.link);
    ASSERT_EQ(::symlink(target.c_str(), (p.dir / c.link).c_str()), 0);
    const std::string before = p.registryText(), outside_before = zar::testing::TreeDigest(outside.Path());
    ExpectIssue(p.install(s), "plugin.invalid_input", c.detail);
    EXPECT_EQ(p.registryText(), before);
    EXPECT_EQ(zar::testing::TreeDigest(outside.Path()), outside_before);
    auto own = base::ReadDirNames(p.dir / ".zevarizov");
    ASSERT_TRUE(own.has_value());
    for (const std::string& name : *own) EXPECT_FALSE(name.ends_with(".vizediraz")) << name;
  }
}

// Killed once its archive is stored and before the registry row that owns it: the next
// open removes the archive, so no plugin shows as discovered from its file name. A note
// whose row did get saved keeps its archive.
TEST(Install, AKilledInstallLeavesNoPhantomArchive) {
  Project p;
  Stage s = p.stage(packageOf().Zip());
  auto r = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
    installBoundaryHook = [&](const std::string&) {
      reached();
      for (;;) ::pause();
    };
    (void)p.install(s);
    ::_exit(5);
  });
  ASSERT_TRUE(r.reached) << r.Describe();
  ASSERT_TRUE(r.killed) << r.Describe();
  ASSERT_EQ(p.stored(), std::vector<std::string>{name16(s)});

  p.reload();
  EXPECT_TRUE(p.stored().empty());
  EXPECT_TRUE(p.host->PluginList().empty());
  EXPECT_TRUE(p.registry().Plugins.empty());
  EXPECT_TRUE(base::ReadDirNames(archiveCommitNotesDir(p.dir.Path())).value_or(std::vector<std::string>{}).empty());
  // The stage is still there: the install can be made again.
  auto rec = p.install(s);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(p.stored(), std::vector<std::string>{name16(s)});

  ASSERT_TRUE(noteArchiveCommit(p.dir.Path(), name16(s), s.ContentDigest, s.ArchiveDigest).has_value());
  p.reload();
  EXPECT_EQ(p.stored(), std::vector<std::string>{name16(s)});
  EXPECT_EQ(p.host->PluginList().size(), 1u);
  EXPECT_TRUE(base::ReadDirNames(archiveCommitNotesDir(p.dir.Path())).value_or(std::vector<std::string>{}).empty());
}

TEST(Install, ContentAndIdentityAlreadyInstalled) {
  Project p;
  PluginPackage pkg = packageOf();
  Stage first = p.stage(pkg.Zip());
  ASSERT_TRUE(p.install(first).has_value());
  const std::string after_first = p.registryText();

  Stage repack = p.stage(repacked(pkg));
  ASSERT_EQ(repack.ContentDigest, first.ContentDigest);
  ASSERT_NE(repack.ArchiveDigest, first.ArchiveDigest);
  ExpectIssue(p.install(repack), "plugin.already_installed",
              "content digest " + first.ContentDigest + " already installed");

  Stage second = p.stage(packageOf("1.1.0").Zip());
  ExpectIssue(p.install(second), "plugin.precondition_failed",
              "plugin \"demo.package\" already has an installed release; use update");
  EXPECT_EQ(p.registryText(), after_first);
  EXPECT_EQ(p.stored(), std::vector<std::string>{name16(first)});
}

TEST(Install, ReplacesAReleaselessEntryAndStepsAsideForALeftover) {
  Project p;
  Stage s = p.stage(packageOf().Zip());
  // Written after Load, which would have dropped the release-less entry.
  RegistryPlugin ghost;
  ghost.ID = "demo.package";
  RegistryFile reg = EmptyRegistry();
  reg.ETag = "W/\"7\"";
  reg.Plugins.push_back(ghost);
  RegistryPlugin other;
  other.ID = "demo.other";
  RegistryRelease rel;
  rel.ContentDigest = "sha256:" + std::string(64, 'a');
  rel.Version = "1.0.0";
  rel.ReleaseTrust = "unsigned";
  rel.Transports.push_back({"sha256:" + std::string(64, 'b'), "2026-12-17T09:00:00Z", false, {}});
  other.Releases.push_back(rel);
  reg.Plugins.push_back(other);
  ASSERT_TRUE(saveRegistry(p.dir.Path(), reg).has_value());
  // A leftover under the 16-digit name, even with the very same bytes, is never reused.
  p.dir.Write("_zar/plugins/" + name16(s), ReadFile(stageFolder(p.dir.Path(), s.Token) + "/archive.vizediraz"));

  auto rec = p.install(s);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  const RegistryFile after = p.registry();
  EXPECT_EQ(after.ETag, "W/\"8\"");
  ASSERT_EQ(after.Plugins.size(), 2u);
  EXPECT_EQ(after.Plugins[0].ID, "demo.other");
  EXPECT_EQ(after.Plugins[1].ID, "demo.package");
  EXPECT_EQ(after.Plugins[1].Releases.size(), 1u);
  const std::string name17 = storedArchiveName("demo.package", "1.0.0", s.ContentDigest, s.ArchiveDigest, 17);
  EXPECT_EQ(p.stored(), (std::vector<std::string>{name16(s), name17}));
}

TEST(Install, StateSchemaFromTheManifest) {
  struct Case {
    const char* name;
    const char* table;
    std::optional<RegistryStateSchema> want;
  };
  const std::vector<Case> cases = {
      {"none", "", std::nullopt},
      {"writer only", "\n[[requests]]\ncapability = \"plugin.state\"\n[x.\"zar.state\"]\nwriter_version = \"1.0.0\"\n",
       RegistryStateSchema{"1.0.0", "", ""}},
      {"all three",
       "\n[[requests]]\ncapability = \"plugin.state\"\n[x.\"zar.state\"]\nwriter_version = \"2.0.0\"\n"
       "reader_min_version = \"1.0.0\"\n"
       "reader_max_version = \"2.0.0\"\n",
       RegistryStateSchema{"2.0.0", "1.0.0", "2.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    Stage s = p.stage(packageOf("1.0.0", c.table).Zip());
    ASSERT_FALSE(s.Token.empty());
    ASSERT_TRUE(p.install(s).has_value());
    const RegistryFile reg = p.registry();
    const auto& got = reg.Plugins.at(0).StateSchema;
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->WriterVersion, c.want->WriterVersion);
      EXPECT_EQ(got->ReaderMinVersion, c.want->ReaderMinVersion);
      EXPECT_EQ(got->ReaderMaxVersion, c.want->ReaderMaxVersion);
    }
  }
}

TEST(Install, AFailedSaveRemovesTheArchiveItStored) {
  Project p;
  Stage s = p.stage(packageOf().Zip());
  // A registry already at its 256-plugin limit refuses the 257th at the save.
  RegistryFile full = EmptyRegistry();
  for (int i = 0; i < 256; ++i) {
    RegistryPlugin e;
    e.ID = Sprintf("demo.p%03d", i);
    RegistryRelease rel;
    rel.ContentDigest = "sha256:" + base::Sha256Hex(e.ID);
    rel.Version = "1.0.0";
    rel.ReleaseTrust = "unsigned";
    rel.Transports.push_back({"sha256:" + base::Sha256Hex("a" + e.ID), "2026-12-17T09:00:00Z", false, {}});
    e.Releases.push_back(rel);
    full.Plugins.push_back(e);
  }
  ASSERT_TRUE(saveRegistry(p.dir.Path(), full).has_value());
  const std::string before = p.registryText();
  auto rec = p.install(s);
  ASSERT_FALSE(rec.has_value());
  EXPECT_TRUE(rec.error().Message().starts_with("plugins registry: ")) << rec.error().Message();
  EXPECT_EQ(p.registryText(), before);
  EXPECT_TRUE(p.stored().empty());
  EXPECT_TRUE(base::Exists(stageFolder(p.dir.Path(), s.Token)));
}

// Sets or clears the immutable flag; false where the file system or the process cannot.
bool setImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(Install, AStageFolderThatCannotBeRemovedDoesNotFailTheInstall) {
  Project p;
  Stage s = p.stage(packageOf().Zip());
  const std::string meta = stageFolder(p.dir.Path(), s.Token) + "/meta.json";
  if (!setImmutable(meta, true)) GTEST_SKIP() << "no immutable files here";
  auto rec = p.install(s);
  setImmutable(meta, false);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "installed-disabled");
  EXPECT_EQ(p.registry().Plugins.size(), 1u);
  EXPECT_TRUE(base::Exists(meta));

  // The next staging call's sweep takes the folder once its record no longer reads.
  ASSERT_TRUE(base::RemoveAll(meta).has_value());
  p.stage(packageOf("2.0.0").Zip());
  EXPECT_FALSE(base::Exists(stageFolder(p.dir.Path(), s.Token)));
}

TEST(Approve, RecordsTheApprovalOnEntryAndRelease) {
  Project p;
  Stage s = p.stage(packageOf().Zip());
  ASSERT_TRUE(p.install(s).has_value());
  auto rec = PluginApprove(p.host.get(), " demo.package ", " " + s.ContentDigest + " ", "  alice  ", "looks fine");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "approved");
  EXPECT_TRUE(rec->Approved);
  EXPECT_FALSE(rec->Enabled);

  const RegistryFile reg = p.registry();
  EXPECT_EQ(reg.ETag, "W/\"2\"");
  const RegistryPlugin& e = reg.Plugins.at(0);
  ASSERT_TRUE(e.Approval.has_value());
  ASSERT_TRUE(e.Releases.at(0).Approval.has_value());
  EXPECT_EQ(json::Encode(*e.Approval).value(), json::Encode(*e.Releases[0].Approval).value());
  EXPECT_EQ(e.Approval->ContentDigest, s.ContentDigest);
  EXPECT_EQ(e.Approval->ApprovedBy, "alice");
  EXPECT_EQ(e.Approval->ApprovedAt, reg.UpdatedAt);
  EXPECT_EQ(e.Approval->Note, "looks fine");
  ASSERT_EQ(e.UpdateHistory.size(), 2u);
  EXPECT_EQ(e.UpdateHistory.back().Event, "approved");
  EXPECT_EQ(e.UpdateHistory.back().Actor, "alice");
  EXPECT_EQ(e.UpdateHistory.back().ToContentDigest, s.ContentDigest);

  const std::string before = p.registryText();
  ExpectIssue(PluginApprove(p.host.get(), "demo.package", s.ContentDigest, "", ""), "plugin.precondition_failed",
              "approve from approved");
  EXPECT_EQ(p.registryText(), before);
}

TEST(Approve, ActorAndNoteBounds) {
  struct Case {
    std::string actor;
    std::string note;
    const char* detail;  // null: accepted
    const char* recorded_actor;
  };
  const std::vector<Case> cases = {
      {"", "", nullptr, "operator"},
      {"   ", "", nullptr, "operator"},
      {" " + std::string(256, 'a') + " ", std::string(4096, ' '), nullptr, nullptr},
      {std::string(257, 'a'), "", "approved_by is longer than 256 characters", nullptr},
      {"bob", std::string(4097, ' '), "approval note is longer than 4096 characters", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actor.size());
    Project p;
    Stage s = p.stage(packageOf().Zip());
    ASSERT_TRUE(p.install(s).has_value());
    const std::string before = p.registryText();
    auto rec = PluginApprove(p.host.get(), "demo.package", s.ContentDigest, c.actor, c.note);
    if (c.detail) {
      ExpectIssue(rec, "plugin.precondition_failed", c.detail);
      EXPECT_EQ(p.registryText(), before);
      continue;
    }
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    const RegistryFile reg = p.registry();
    const RegistryPlugin& e = reg.Plugins.at(0);
    EXPECT_EQ(e.Approval->ApprovedBy, c.recorded_actor ? std::string(c.recorded_actor) : std::string(256, 'a'));
    EXPECT_EQ(e.Approval->Note, c.note);
  }
}

TEST(Approve, StatesAndDigests) {
  const std::string d1 = "sha256:" + std::string(64, '1');
  const std::string d2 = "sha256:" + std::string(64, '2');
  const std::string d3 = "sha256:" + std::string(64, '3');
  auto release = [](const std::string& digest, const std::string& version) {
    RegistryRelease r;
    r.ContentDigest = digest;
    r.Version = version;
    r.ReleaseTrust = "unsigned";
    r.Transports.push_back({"sha256:" + std::string(64, 'f'), "2026-12-17T09:00:00Z", false, {}});
    return r;
  };
  auto entry = [&](const std::string& id, const std::string& state, const std::string& active) {
    RegistryPlugin e;
    e.ID = id;
    e.DurableState = state;
    e.ActiveContentDigest = active;
    e.Releases = {release(d1, "1.0.0"), release(d2, "2.0.0")};
    return e;
  };
  struct Case {
    const char* name;
    const char* id;
    std::string digest;
    const char* code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"unknown id", "demo.none", d2, "plugin.not_found", "unknown plugin demo.none"},
      {"quarantined", "demo.quarantined", d2, "plugin.quarantined", "approve while quarantined"},
      {"enabled", "demo.enabled", d2, "plugin.precondition_failed", "approve from enabled"},
      {"older release", "demo.two", d1, "plugin.digest_stale", "approval digest is not the active content digest"},
      {"empty digest", "demo.two", "", "plugin.digest_stale", "approval digest is not the active content digest"},
      {"active names no release", "demo.dangling", d3, "plugin.digest_stale",
       "approval digest is not an installed release"},
  };
  Project p;
  RegistryFile reg = EmptyRegistry();
  reg.Plugins = {entry("demo.quarantined", "quarantined", d2), entry("demo.enabled", "enabled", d2),
                 entry("demo.two", "", d2), entry("demo.dangling", "installed-disabled", d3)};
  ASSERT_TRUE(saveRegistry(p.dir.Path(), reg).has_value());
  const std::string before = p.registryText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectIssue(PluginApprove(p.host.get(), c.id, c.digest, "op", ""), c.code, c.detail);
    EXPECT_EQ(p.registryText(), before);
  }
  // An empty durable state reads as installed-disabled.
  auto approved = PluginApprove(p.host.get(), "demo.two", d2, "op", "");
  ASSERT_TRUE(approved.has_value()) << approved.error().Message();
  const RegistryFile after = p.registry();
  const RegistryPlugin& two = after.Plugins.at(2);
  EXPECT_EQ(two.DurableState, "approved");
  EXPECT_FALSE(two.Releases[0].Approval.has_value());
  EXPECT_TRUE(two.Releases[1].Approval.has_value());
}

TEST(Lifecycle, NoHostMeansNotLoaded) {
  ExpectIssue(PluginStage(nullptr, BytesReader("x")), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginInspect(nullptr, "stg-0"), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginRefreshStageInspect(nullptr, "stg-0"), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginInstall(nullptr, "stg-0", "", ""), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginApprove(nullptr, "demo.x", "", "", ""), "plugin.not_found", "plugins not loaded");
}

}  // namespace
}  // namespace zar::plugins::lifecycle_install_test
