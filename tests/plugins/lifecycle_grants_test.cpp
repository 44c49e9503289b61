// Operator grants over a real host: what a replacement stores on the entry, the release
// and the history, the grant digest's invariants, the refusals (each leaving the
// registry file as it was), the stored archive found by its bytes, and the grants a
// package's requests give.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "../support/zipwriter.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "host_fixtures.h"
#include "lifecycle_fixture.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/stage_ops.h"

namespace zar::plugins::lifecycle_grants_test {
namespace {

using lifecycle_fixture::BytesReader;
using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_fixture::GuestModule;
using zar::testing::MinimalPluginPackage;
using zar::testing::PluginPackage;
using zar::testing::ReadFile;
using zar::testing::TempDir;

constexpr std::string_view kRequests = R"(
[[requests]]
capability = "project.files.read-selected"
scope = { extensions = [".png", ".jpg"] }

[[requests]]
capability = "plugin.log"

[[requests]]
capability = "project.metadata.read"
scope = { max_bytes = 3 }
)";

std::vector<Grant> grantsOf(std::string_view json_text) {
  std::vector<Grant> out;
  Status st = json::Decode(json_text, out);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return out;
}

std::string digestOf(const std::vector<Grant>& grants, std::string_view digest = hosttest::FakeDigest('a')) {
  auto d = computeGrantDigest(grantsDocument("demo.package", digest, grants));
  EXPECT_TRUE(d.has_value()) << d.error().Message();
  return d ? *d : "";
}

// A project with demo.package installed from a real stage, its manifest requesting
// the three capabilities above.
struct Project {
  TempDir dir;
  std::shared_ptr<Host> host;
  std::string digest;

  Project() {
    auto loaded = Host::Load(dir.Path());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    host = *loaded;
    PluginPackage p = MinimalPluginPackage(GuestModule("package.wasm"));
    p.Manifest += kRequests;
    auto s = PluginStage(host.get(), BytesReader(p.Zip()));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    auto rec = PluginInstall(host.get(), s->Token, s->ArchiveDigest, s->ContentDigest);
    EXPECT_TRUE(rec.has_value()) << rec.error().Message();
    digest = s->ContentDigest;
  }
  Result<Record> set(const std::vector<Grant>& grants, std::string_view actor = "alice") {
    return PluginSetGrants(host.get(), "demo.package", digest, actor, grants);
  }
  std::string registryText() const { return ReadFile(RegistryPath(dir.Path())); }
  RegistryFile registry() const {
    auto reg = loadRegistry(dir.Path());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return reg ? *reg : RegistryFile{};
  }
  // Rewrites the registry file through f, as another writer would.
  template <class F>
  void edit(F f) {
    RegistryFile reg = registry();
    f(reg.Plugins[0]);
    reg.ETag = nextETag(reg.ETag);
    Status saved = saveRegistry(dir.Path(), reg);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  }
  std::string storedPath() const {
    auto names = base::ReadDirNames(Dir(dir.Path()));
    EXPECT_TRUE(names && names->size() == 1u);
    return base::Join(Dir(dir.Path()), names->front());
  }
};

TEST(Grants, ReplacementStoresTheSetOnTheEntryAndItsRelease) {
  Project p;
  const auto grants = grantsOf(R"([{"capability":"plugin.log"},
    {"capability":"project.files.read-selected","scope":{"extensions":[".png"]}}])");
  auto rec = p.set(grants, "  alice  ");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ID, "demo.package");

  const RegistryFile reg = p.registry();
  EXPECT_EQ(reg.ETag, "W/\"2\"");
  const RegistryPlugin& e = reg.Plugins[0];
  ASSERT_TRUE(e.Grants.has_value());
  EXPECT_EQ(e.Grants->ContentDigest, p.digest);
  EXPECT_EQ(e.Grants->GrantDigest, digestOf(grants, p.digest));
  ASSERT_EQ(e.Grants->Grants.size(), 2u);
  EXPECT_EQ(e.Grants->Grants[0].Capability, "plugin.log");
  EXPECT_TRUE(e.Grants->Grants[0].Scope.empty());
  EXPECT_EQ(e.Grants->Grants[1].Capability, "project.files.read-selected");
  ASSERT_TRUE(e.Releases[0].Grants.has_value());
  EXPECT_EQ(e.Releases[0].Grants->GrantDigest, e.Grants->GrantDigest);
  const RegistryHistoryEntry& h = e.UpdateHistory.back();
  EXPECT_EQ(h.Event, "grants_updated");
  EXPECT_EQ(h.Actor, "alice");
  EXPECT_EQ(h.ToContentDigest, p.digest);
  EXPECT_EQ(h.At, reg.UpdatedAt);
  EXPECT_TRUE(h.FromContentDigest.empty() && h.Outcome.empty() && h.Note.empty());

  // The host answers host calls from the new set at once.
  EXPECT_TRUE(p.host->lookupGrant("demo.package", p.digest, "plugin.log").Found);
  EXPECT_FALSE(p.host->lookupGrant("demo.package", p.digest, "project.metadata.read").Found);

  // Blank actors are the operator; the bound is 256 bytes.
  ASSERT_TRUE(p.set(grants, " \t ").has_value());
  EXPECT_EQ(p.registry().Plugins[0].UpdateHistory.back().Actor, "operator");
  ASSERT_TRUE(p.set(grants, std::string(256, 'a')).has_value());
}

TEST(Grants, AnEmptyListWithdrawsEveryCapabilityUnderADigestOfItsOwn) {
  Project p;
  ASSERT_TRUE(p.set(grantsOf(R"([{"capability":"plugin.log"}])")).has_value());
  ASSERT_TRUE(p.set({}).has_value());
  const RegistryPlugin e = p.registry().Plugins[0];
  ASSERT_TRUE(e.Grants.has_value());
  EXPECT_TRUE(e.Grants->Grants.empty());
  EXPECT_EQ(e.Grants->GrantDigest, digestOf({}, p.digest));
  EXPECT_NE(e.Grants->GrantDigest, digestOf(grantsOf(R"([{"capability":"plugin.log"}])"), p.digest));
  EXPECT_NE(p.registryText().find("\"grants\": []"), std::string::npos);
  EXPECT_FALSE(p.host->lookupGrant("demo.package", p.digest, "plugin.log").Found);
}

TEST(Grants, TheDigestFollowsTheGrantsNotTheirSpelling) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"scope members reordered",
       R"([{"capability":"http.client","scope":{"hosts":["a.example"],"methods":["GET"]}}])",
       R"([{"scope":{"methods":["GET"],"hosts":["a.example"]},"capability":"http.client"}])", true},
      {"3.0 is the integer 3", R"([{"capability":"project.metadata.read","scope":{"max_bytes":3.0}}])",
       R"([{"capability":"project.metadata.read","scope":{"max_bytes":3}}])", true},
      {"an empty scope is no scope", R"([{"capability":"plugin.log","scope":{}}])", R"([{"capability":"plugin.log"}])",
       true},
      {"grants reordered", R"([{"capability":"plugin.log"},{"capability":"plugin.state"}])",
       R"([{"capability":"plugin.state"},{"capability":"plugin.log"}])", false},
      {"array items reordered", R"([{"capability":"project.files.read-selected","scope":{"extensions":[".a",".b"]}}])",
       R"([{"capability":"project.files.read-selected","scope":{"extensions":[".b",".a"]}}])", false},
      {"3.5 is not 3", R"([{"capability":"project.metadata.read","scope":{"max_bytes":3.5}}])",
       R"([{"capability":"project.metadata.read","scope":{"max_bytes":3}}])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digestOf(grantsOf(c.a)) == digestOf(grantsOf(c.b)), c.same) << c.name;
  }
  // The digest names the release: the same grants of another digest differ.
  const auto log = grantsOf(R"([{"capability":"plugin.log"}])");
  EXPECT_NE(digestOf(log, hosttest::FakeDigest('a')), digestOf(log, hosttest::FakeDigest('b')));
  const std::string d = digestOf(log);
  EXPECT_TRUE(d.starts_with("sha256:") && d.size() == 71u) << d;

  // A value JSON cannot hold fails the digest rather than digesting something else.
  Grant nan{"project.metadata.read", {{"max_bytes", json::Value(std::nan(""))}}};
  EXPECT_FALSE(computeGrantDigest(grantsDocument("demo.package", hosttest::FakeDigest('a'), {nan})).has_value());
}

TEST(Grants, AScopeOfThreePointZeroIsStoredAsThree) {
  Project p;
  auto grants = grantsOf(R"([{"capability":"project.metadata.read","scope":{"max_bytes":3.0}}])");
  ASSERT_TRUE(p.set(grants).has_value());
  const std::string text = p.registryText();
  EXPECT_NE(text.find("\"max_bytes\": 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("3.0"), std::string::npos);
  EXPECT_EQ(p.registry().Plugins[0].Grants->GrantDigest,
            digestOf(grantsOf(R"([{"capability":"project.metadata.read","scope":{"max_bytes":3}}])"), p.digest));
}

TEST(Grants, RefusalsLeaveTheRegistryFileAsItWas) {
  Project p;
  const auto log = grantsOf(R"([{"capability":"plugin.log"}])");
  struct Case {
    const char* name;
    std::string digest;
    std::string actor;
    std::vector<Grant> grants;
    const char* code;
    const char* detail;
  } cases[] = {
      {"actor of 257 bytes", p.digest, std::string(257, 'a'), log, "plugin.precondition_failed",
       "updated_by is longer than 256 characters"},
      {"blank digest", "  ", "", log, "plugin.digest_stale",
       "grants require a content digest; they are not keyed by plugin id alone"},
      {"another digest", hosttest::FakeDigest('b'), "", log, "plugin.digest_stale",
       "grant digest is not the active content digest"},
      {"capability not requested", p.digest, "", grantsOf(R"([{"capability":"plugin.state"}])"),
       "plugin.grant_widened", R"(grant capability "plugin.state" not requested in manifest)"},
      {"scope wider than the request", p.digest, "",
       grantsOf(R"([{"capability":"project.files.read-selected","scope":{"extensions":[".gif"]}}])"),
       "plugin.grant_widened", R"(grant scope for "project.files.read-selected" exceeds manifest request)"},
  };
  const std::string before = p.registryText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectIssue(PluginSetGrants(p.host.get(), "demo.package", c.digest, c.actor, c.grants), c.code, c.detail);
    EXPECT_EQ(p.registryText(), before);
  }
  ExpectIssue(PluginSetGrants(p.host.get(), "other.plugin", p.digest, "", log), "plugin.not_found",
              "unknown plugin other.plugin");
  // A capability outside the contract fails the grants document itself.
  ExpectCode(p.set(grantsOf(R"([{"capability":"project.everything"}])")), "plugin.grant_invalid");
  ExpectIssue(PluginSetGrants(nullptr, "demo.package", p.digest, "", log), "plugin.not_found", "plugins not loaded");
  EXPECT_EQ(p.registryText(), before);
}

TEST(Grants, RegistryStatesThatRefuseGrants) {
  struct Case {
    const char* name;
    void (*edit)(RegistryPlugin&);
    const char* code;
    const char* detail;
  } cases[] = {
      {"quarantined", [](RegistryPlugin& e) { e.DurableState = "quarantined"; }, "plugin.quarantined",
       "grant while quarantined"},
      {"active digest without release",
       [](RegistryPlugin& e) { e.Releases[0].ContentDigest = hosttest::FakeDigest('c'); }, "plugin.release_not_found",
       "grant digest is not an installed release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.edit(c.edit);
    const std::string before = p.registryText();
    ExpectIssue(p.set({}), c.code, c.detail);
    EXPECT_EQ(p.registryText(), before);
  }
}

TEST(Grants, TheStoredArchiveIsFoundByItsBytes) {
  Project p;
  const std::string stored = p.storedPath();
  const std::string renamed = base::Join(Dir(p.dir.Path()), "renamed-by-hand.vizediraz");
  ASSERT_TRUE(base::RenameNoReplace(stored, renamed).has_value());
  ASSERT_TRUE(p.set({}).has_value());

  std::string bytes = ReadFile(renamed);
  bytes.back() ^= 1;
  zar::testing::WriteFile(renamed, bytes);
  const std::string before = p.registryText();
  ExpectIssue(p.set({}), "plugin.not_found", "installed archive missing for grant digest");
  EXPECT_EQ(p.registryText(), before);
}

TEST(Grants, AManifestOfAnotherPluginIsRefused) {
  TempDir dir;
  const hosttest::StoredPackage pkg = hosttest::MakePackage("demo.package");
  RegistryFile reg = EmptyRegistry();
  reg.Plugins.push_back(hosttest::Install(dir, "other.plugin", pkg));
  reg.Plugins[0].ActiveContentDigest = pkg.ContentDigest;
  ASSERT_TRUE(saveRegistry(dir.Path(), reg).has_value());
  auto host = Host::Load(dir.Path());
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  ExpectIssue(PluginSetGrants(host->get(), "other.plugin", pkg.ContentDigest, "", {}), "plugin.grant_invalid",
              "manifest id does not match registry plugin id");
}

TEST(Grants, GrantsFromArchiveFollowTheRequests) {
  TempDir dir;
  PluginPackage p = MinimalPluginPackage(GuestModule("package.wasm"));
  p.Manifest += kRequests;
  p.Manifest += "\n[[requests]]\nscope = { max_bytes = 1 }\n";  // no capability: skipped
  dir.Write("a.vizediraz", p.Zip());
  auto grants = GrantsFromArchive(dir.Path() + "/a.vizediraz");
  ASSERT_TRUE(grants.has_value()) << grants.error().Message();
  ASSERT_EQ(grants->size(), 3u);
  EXPECT_EQ((*grants)[0].Capability, "project.files.read-selected");
  EXPECT_EQ(json::Encode((*grants)[0].Scope).value_or(""), R"({"extensions":[".png",".jpg"]})");
  EXPECT_EQ((*grants)[1].Capability, "plugin.log");
  EXPECT_TRUE((*grants)[1].Scope.empty());
  EXPECT_EQ(json::Encode((*grants)[2].Scope).value_or(""), R"({"max_bytes":3})");

  PluginPackage none = MinimalPluginPackage(GuestModule("package.wasm"));
  dir.Write("b.vizediraz", none.Zip());
  auto empty = GrantsFromArchive(dir.Path() + "/b.vizediraz");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST(Grants, GrantsFromArchiveRefusesAManifestItCannotRead) {
  TempDir dir;
  const std::string manifest(zar::testing::kPackageManifest);
  zar::testing::ZipWriter nested;
  nested.Add("plugin/zar-plugin.toml", manifest);
  dir.Write("nested.vizediraz", nested.Finish());
  ExpectIssue(GrantsFromArchive(dir.Path() + "/nested.vizediraz"), "plugin.manifest_invalid",
              "missing zar-plugin.toml");

  // Declares exactly 1 MiB and inflates to more.
  zar::testing::ZipWriter lying;
  lying.Add({.name = "zar-plugin.toml", .data = manifest + std::string(1048576, '#'), .method = 8,
             .declared_size = 1048576});
  dir.Write("lying.vizediraz", lying.Finish());
  ExpectIssue(GrantsFromArchive(dir.Path() + "/lying.vizediraz"), "plugin.manifest_invalid",
              "zar-plugin.toml exceeds size limit");

  dir.Write("junk.vizediraz", "not a zip");
  ExpectCode(GrantsFromArchive(dir.Path() + "/junk.vizediraz"), "plugin.bad_archive");
}

}  // namespace
}  // namespace zar::plugins::lifecycle_grants_test
