// Member reads and listings of the active release's stored archive: the bridge's reads,
// which follow only the active digest, and the admin page's reads, which ask for the
// plugin enabled in full. The packages carry the real echo guest.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "host_fixtures.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"

namespace zar::plugins {
namespace members_test {
namespace {

constexpr std::string_view kID = "acme.echo";

std::string codeOf(const Error& e) {
  const auto* issue = e.As<plugincontract::PackageIssue>();
  return issue ? issue->Code : "";
}

std::string detailOf(const Error& e) {
  const auto* issue = e.As<plugincontract::PackageIssue>();
  return issue ? issue->Detail : e.Message();
}

struct Release {
  std::string Content;
  std::string Archive;
};

// A package of the echo guest with browser files; with_admin adds the admin table and
// its request of "browser.admin".
Release storePackage(const testing::TempDir& dir, std::string_view version, std::string_view app_js,
                     bool with_admin) {
  auto module = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm", 1 << 24);
  EXPECT_TRUE(module);
  testing::PluginPackage pkg = testing::MinimalPluginPackage(module ? *module : std::string());
  std::string manifest(testing::kPackageManifest);
  manifest.replace(manifest.find("demo.package"), 12, kID);
  manifest.replace(manifest.find("version = \"1.0.0\""), 17, "version = \"" + std::string(version) + "\"");
  if (with_admin) {
    manifest += "\n[admin]\nentry = \"browser/admin/main.js\"\n\n[[requests]]\ncapability = \"browser.admin\"\n";
  }
  pkg.Manifest = manifest;
  pkg.Set("browser/app.js", std::string(app_js));
  pkg.Set("browser/admin/main.js", "admin();\n");
  pkg.Unlisted.emplace_back("browser/", "");  // a folder entry, never listed
  std::string zip = pkg.Zip();
  Release r{plugincontract::InventoryContentDigest(pkg.Inventory()), "sha256:" + base::Sha256Hex(zip)};
  dir.Write("_zar/plugins/" + storedArchiveName(kID, version, r.Content, r.Archive, 16), zip);
  return r;
}

// Installed, not approved and not enabled.
RegistryPlugin installedEntry(const Release& r) {
  RegistryPlugin p = hosttest::Entry(std::string(kID), r.Content, r.Archive);
  p.ActiveContentDigest = r.Content;
  p.DurableState = "installed-disabled";
  return p;
}

// Enabled in full at r: approved, granted "browser.admin", no quarantine.
RegistryPlugin enabledEntry(const Release& r) {
  RegistryPlugin p = installedEntry(r);
  p.DurableState = "enabled";
  p.Enabled = true;
  p.Approval = RegistryApproval{r.Content, "2026-12-17T09:00:00Z", "operator", ""};
  RegistryGrants g;
  g.ContentDigest = r.Content;
  g.Grants.push_back({"browser.admin", {}});
  p.Grants = g;
  return p;
}

std::shared_ptr<Host> loadWith(const testing::TempDir& dir, const RegistryPlugin& entry) {
  RegistryFile reg = EmptyRegistry();
  reg.Plugins.push_back(entry);
  EXPECT_TRUE(saveRegistry(dir.Path(), reg));
  auto host = Host::Load(dir.Path());
  EXPECT_TRUE(host) << host.error().Message();
  return host ? *host : nullptr;
}

TEST(HostMemberReads, InstalledReleaseIsReadAndListedByItsActiveDigest) {
  testing::TempDir dir;
  Release r = storePackage(dir, "1.0.0", "app();\n", false);
  auto host = loadWith(dir, installedEntry(r));
  ASSERT_TRUE(host);

  // Surrounding blanks of every argument are dropped.
  auto bytes = host->PluginReadMember(" acme.echo ", " " + r.Content + "\n", "  browser/app.js\t");
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, "app();\n");

  auto all = host->PluginListArchiveMembers(kID, r.Content, "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<std::string>{"LICENSE", "META-INF/inventory.json", "browser/admin/main.js",
                                            "browser/app.js", "icon.svg", "plugin.wasm", "zar-plugin.toml"}));
  auto browser = host->PluginListArchiveMembers(kID, r.Content, " browser/admin");
  ASSERT_TRUE(browser);
  EXPECT_EQ(*browser, std::vector<std::string>{"browser/admin/main.js"});
}

TEST(HostMemberReads, RefusalsCarryTheirCodes) {
  testing::TempDir dir;
  Release r = storePackage(dir, "1.0.0", "app();\n", false);
  auto host = loadWith(dir, installedEntry(r));
  ASSERT_TRUE(host);
  const std::string stale = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string id, digest, member, code, detail;
  } cases[] = {
      {"", r.Content, "browser/app.js", "plugin.invalid_input",
       "plugin id, content digest, and member path are required"},
      {"acme.echo", " ", "browser/app.js", "plugin.invalid_input",
       "plugin id, content digest, and member path are required"},
      {"acme.echo", r.Content, " \t", "plugin.invalid_input",
       "plugin id, content digest, and member path are required"},
      {"acme.other", r.Content, "browser/app.js", "plugin.not_found", "unknown plugin acme.other"},
      {"acme.echo", stale, "browser/app.js", "plugin.digest_stale", "content digest is not active"},
      {"acme.echo", r.Content, "browser/none.js", "plugin.not_found", "missing ZIP member browser/none.js"},
  };
  for (const Case& c : cases) {
    auto got = host->PluginReadMember(c.id, c.digest, c.member);
    ASSERT_FALSE(got) << c.member;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.id << " " << c.digest << " " << c.member;
    EXPECT_EQ(detailOf(got.error()), c.detail);
  }
  auto listed = host->PluginListArchiveMembers(kID, stale, "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(codeOf(listed.error()), "plugin.digest_stale");
}

TEST(HostMemberReads, AnUpdateMakesTheOldDigestStaleAndTheNewOneReadableAtOnce) {
  testing::TempDir dir;
  Release old_release = storePackage(dir, "1.0.0", "old();\n", false);
  Release new_release = storePackage(dir, "1.1.0", "new();\n", false);
  RegistryPlugin entry = installedEntry(old_release);
  entry.Releases.push_back(
      hosttest::Entry(std::string(kID), new_release.Content, new_release.Archive, "1.1.0").Releases[0]);
  auto host = loadWith(dir, entry);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->PluginReadMember(kID, old_release.Content, "browser/app.js"));

  {
    base::MutexLock lock(host->Mutex());
    RegistryFile copy = host->RegistryLocked();
    copy.Plugins[0].ActiveContentDigest = new_release.Content;
    host->AdoptRegistryLocked(std::move(copy));
  }
  auto stale = host->PluginReadMember(kID, old_release.Content, "browser/app.js");
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), "plugin.digest_stale");
  auto fresh = host->PluginReadMember(kID, new_release.Content, "browser/app.js");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(*fresh, "new();\n");
}

TEST(HostAdminReads, OnlyAPluginEnabledInFullAtTheDigestServesItsAdminPage) {
  testing::TempDir dir;
  Release r = storePackage(dir, "1.0.0", "app();\n", true);
  Release other = storePackage(dir, "1.1.0", "other();\n", true);
  auto host = loadWith(dir, installedEntry(r));
  ASSERT_TRUE(host);

  struct Case {
    std::string name;
    std::function<void(RegistryPlugin&)> change;
    std::string code, detail;
  } cases[] = {
      {"enabled in full", [](RegistryPlugin&) {}, "", ""},
      {"approval of another digest",
       [&](RegistryPlugin& p) { p.Approval->ContentDigest = other.Content; }, "plugin.not_found",
       "admin asset unavailable"},
      {"not enabled", [](RegistryPlugin& p) { p.Enabled = false; }, "plugin.not_found", "admin asset unavailable"},
      {"state approved", [](RegistryPlugin& p) { p.DurableState = "approved"; }, "plugin.not_found",
       "admin asset unavailable"},
      {"quarantined",
       [&](RegistryPlugin& p) {
         p.Quarantine = RegistryQuarantine{r.Content, "operator.hold", "2026-12-17T09:00:00Z", "operator"};
       },
       "plugin.not_found", "admin asset unavailable"},
      {"grants of another digest", [&](RegistryPlugin& p) { p.Grants->ContentDigest = other.Content; },
       "plugin.capability_denied", ""},
      {"no grants", [](RegistryPlugin& p) { p.Grants.reset(); }, "plugin.capability_denied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryPlugin entry = enabledEntry(r);
    c.change(entry);
    RegistryFile reg = EmptyRegistry();
    reg.ETag = "W/\"7\"";
    reg.Plugins.push_back(entry);
    // Written behind the host's back: the admin read reloads the file.
    ASSERT_TRUE(saveRegistry(dir.Path(), reg));
    auto got = host->PluginReadAdminMember(std::string(kID), r.Content, "browser/admin/main.js");
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "admin();\n");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), c.code);
      if (!c.detail.empty()) {
        EXPECT_EQ(detailOf(got.error()), c.detail);
      }
    }
    base::MutexLock lock(host->Mutex());
    EXPECT_EQ(host->RegistryLocked().ETag, "W/\"7\"");
  }
}

TEST(HostAdminReads, DeclarationAndGrantAreAskedFor) {
  testing::TempDir dir;
  Release plain = storePackage(dir, "1.0.0", "app();\n", false);
  auto host = loadWith(dir, enabledEntry(plain));
  ASSERT_TRUE(host);
  auto undeclared = host->PluginReadAdminMember(std::string(kID), plain.Content, "browser/admin/main.js");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(codeOf(undeclared.error()), "plugin.not_found");
  EXPECT_EQ(detailOf(undeclared.error()), "admin module not declared");

  // A manifest with an admin table that requests nothing: every request is covered, yet
  // the page needs its own grant.
  testing::TempDir dir2;
  auto module = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm", 1 << 24);
  ASSERT_TRUE(module);
  testing::PluginPackage pkg = testing::MinimalPluginPackage(*module);
  pkg.Manifest = std::string(testing::kPackageManifest) + "\n[admin]\nentry = \"browser/admin/main.js\"\n";
  pkg.Set("browser/admin/main.js", "admin();\n");
  std::string zip = pkg.Zip();
  Release r{plugincontract::InventoryContentDigest(pkg.Inventory()), "sha256:" + base::Sha256Hex(zip)};
  dir2.Write("_zar/plugins/" + storedArchiveName(kID, "1.0.0", r.Content, r.Archive, 16), zip);
  RegistryPlugin entry = enabledEntry(r);
  entry.Grants->Grants.clear();
  auto host2 = loadWith(dir2, entry);
  ASSERT_TRUE(host2);
  auto ungranted = host2->PluginReadAdminMember(std::string(kID), r.Content, "browser/admin/main.js");
  ASSERT_FALSE(ungranted);
  EXPECT_EQ(codeOf(ungranted.error()), "plugin.not_found");
  EXPECT_EQ(detailOf(ungranted.error()), "admin module grant missing");
}

TEST(HostAdminReads, NamesAreCheckedUntrimmedAndBeforeTheRegistry) {
  testing::TempDir dir;
  Release r = storePackage(dir, "1.0.0", "app();\n", true);
  auto host = loadWith(dir, enabledEntry(r));
  ASSERT_TRUE(host);

  // A missing member is the archive reader's own error, without a code.
  auto missing = host->PluginReadAdminMember(std::string(kID), r.Content, "browser/admin/none.js");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "");
  EXPECT_NE(missing.error().Message().find("missing ZIP member browser/admin/none.js"), std::string::npos);

  // The name is refused before the registry is read: a broken file is never noticed.
  dir.Write(".zevarizov/plugins/registry.json", "{broken");
  for (std::string name : {" browser/admin/main.js", "browser/admin/../app.js", "browser/admin\\main.js",
                           "browser/app.js", "browser/admin/..", "browser/admin/a\\b.js"}) {
    auto got = host->PluginReadAdminMember(std::string(kID), r.Content, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(codeOf(got.error()), "plugin.not_found") << name;
    EXPECT_EQ(detailOf(got.error()), "admin asset unavailable") << name;
  }
  auto reload = host->PluginReadAdminMember(std::string(kID), r.Content, "browser/admin/main.js");
  ASSERT_FALSE(reload);
  EXPECT_NE(reload.error().Message().find("plugins registry"), std::string::npos) << reload.error().Message();
}

}  // namespace
}  // namespace members_test
}  // namespace zar::plugins
