#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/registry.h"
#include "../support/tempdir.h"
#include "../support/unprivileged.h"

namespace zar::extensions {
namespace {

using testing::TempDir;

std::string manifestText(const std::string& id) {
  return R"({"schema":"zar.extension.manifest/v1","id":")" + id +
         R"(","name":"N","version":"1.2","main":"main.js"})";
}

class Discovery : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string top = RootPath(tmp.Path());

  void extension(const std::string& folder, const std::string& id) {
    testing::WriteFile(base::Join(top, folder, "manifest.json"), manifestText(id));
  }

  std::vector<Record> discover(const RegistryFile& reg = {}) {
    auto recs = Discover(tmp.Path(), reg);
    EXPECT_TRUE(recs.has_value()) << recs.error().Message();
    return recs ? *recs : std::vector<Record>{};
  }
};

TEST_F(Discovery, NoFoldersListNothing) { EXPECT_TRUE(discover().empty()); }

TEST_F(Discovery, BrokenFoldersAreListedWithTheirError) {
  extension("notes", "notes-ext");
  ASSERT_EQ(base::MkdirAll(base::Join(top, "empty")).has_value(), true);
  RegistryFile reg;
  ASSERT_TRUE(SetEnabled(&reg, "notes", true).has_value());
  ASSERT_TRUE(SetEnabled(&reg, "empty", true).has_value());

  auto recs = discover(reg);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].ID, "empty");
  EXPECT_EQ(recs[0].Error.rfind("manifest: ", 0), 0u) << recs[0].Error;
  EXPECT_FALSE(recs[0].Enabled);
  EXPECT_EQ(recs[0].Source, "folder");
  EXPECT_EQ(recs[0].Name, "");

  EXPECT_EQ(recs[1].ID, "notes-ext");
  EXPECT_EQ(recs[1].Error, R"(manifest id "notes-ext" does not match directory "notes")");
  EXPECT_FALSE(recs[1].Enabled);
  EXPECT_EQ(recs[1].Root, base::Join(top, "notes"));
}

TEST_F(Discovery, InstalledHidesFolderAndReservedNamesAreSkipped) {
  extension("installed/x", "x");
  extension("x", "x");
  extension("quarantine", "quarantine");
  extension("packages", "packages");
  extension("plain", "plain");
  testing::WriteFile(base::Join(top, "loose.json"), "{}");
  extension("../elsewhere", "linked");
  ASSERT_EQ(::symlink(base::Join(top, "..", "elsewhere").c_str(), base::Join(top, "linked").c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(top, "plain").c_str(), base::Join(top, "installed", "alias").c_str()), 0);

  RegistryFile reg;
  ASSERT_TRUE(SetPackage(&reg, "x", "x-1.zyrextension", "sha256:abc", "1.2").has_value());
  ASSERT_TRUE(SetEnabled(&reg, "x", true).has_value());
  ASSERT_TRUE(SetEnabled(&reg, "plain", true).has_value());
  testing::WriteFile(base::Join(top, "packages", "x-1.zyrextension"), "kept");

  auto recs = discover(reg);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].ID, "plain");
  EXPECT_EQ(recs[0].Source, "folder");
  EXPECT_TRUE(recs[0].Enabled);
  EXPECT_EQ(recs[0].Error, "");
  EXPECT_EQ(recs[0].Package, "");
  EXPECT_EQ(recs[1].ID, "x");
  EXPECT_EQ(recs[1].Source, "package");
  EXPECT_EQ(recs[1].Root, base::Join(top, "installed", "x"));
  EXPECT_EQ(recs[1].Package, "x-1.zyrextension");
  EXPECT_EQ(recs[1].ArchiveDigest, "sha256:abc");
  EXPECT_EQ(recs[1].Version, "1.2");
  EXPECT_TRUE(recs[1].Enabled);

  // Its archive gone, the release is reported and never served; the folder stays.
  ASSERT_EQ(::unlink(base::Join(top, "packages", "x-1.zyrextension").c_str()), 0);
  recs = discover(reg);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].ID, "x");
  EXPECT_FALSE(recs[1].Enabled);
  EXPECT_EQ(recs[1].Error, R"(package archive "x-1.zyrextension" is missing; remove the Extension to delete its files)");
  EXPECT_TRUE(base::Exists(base::Join(top, "installed", "x", "manifest.json")));
}

TEST_F(Discovery, PackageWithoutFolderIsListedMissing) {
  extension("b", "b");
  RegistryFile reg;
  ASSERT_TRUE(SetPackage(&reg, "c", "c.zyrextension", "sha256:c", "3").has_value());
  ASSERT_TRUE(SetPackage(&reg, "a", "a.zyrextension", "sha256:a", "1").has_value());
  ASSERT_TRUE(SetEnabled(&reg, "a", true).has_value());
  ASSERT_TRUE(SetEnabled(&reg, "d", true).has_value());  // a decision only: nothing to list

  auto recs = discover(reg);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].ID, "a");
  EXPECT_EQ(recs[1].ID, "b");
  EXPECT_EQ(recs[2].ID, "c");
  EXPECT_EQ(recs[0].Error, "installed Extension runtime is missing");
  EXPECT_FALSE(recs[0].Enabled);
  EXPECT_EQ(recs[0].Source, "package");
  EXPECT_EQ(recs[0].Package, "a.zyrextension");
  EXPECT_EQ(recs[0].ArchiveDigest, "sha256:a");
  EXPECT_EQ(recs[0].Version, "1");
  EXPECT_EQ(recs[2].Error, "installed Extension runtime is missing");
}

TEST_F(Discovery, RecordIsWrittenAsManifestThenItsOwnMembers) {
  extension("notes", "notes");
  RegistryFile reg;
  ASSERT_TRUE(SetEnabled(&reg, "notes", true).has_value());
  auto recs = discover(reg);
  ASSERT_EQ(recs.size(), 1u);
  recs[0].GrantedOrigins = {"https://a.example"};
  recs[0].Development = std::make_shared<Development>(Development{.Source = "/src", .Revision = "r"});
  auto text = json::Encode(recs[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"N","version":"1.2","main":"main.js",)"
            R"("development":{"source":"/src","revision":"r","script_revision":"","updated_at":""},)"
            R"("enabled":true,"source":"folder","granted_origins":["https://a.example"]})");
}

// Only a folder that cannot be listed fails the listing; broken extensions never do.
TEST_F(Discovery, UnlistableFolderFailsTheListing) {
  const std::string installed = base::Join(top, "installed");
  ASSERT_TRUE(base::MkdirAll(installed).has_value());
  for (const std::string& dir : {tmp.Path(), base::Join(tmp.Path(), "_zar"), top}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(installed.c_str(), 0), 0);
  auto probe = testing::RunAsNobody([&](std::string& text) {
    auto recs = Discover(tmp.Path(), RegistryFile{});
    if (recs) return 1;
    text = recs.error().Message();
    return 0;
  });
  ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
  EXPECT_EQ(probe.code, 0) << "the listing passed over a folder it could not read";
  EXPECT_NE(probe.text.find("permission denied"), std::string::npos) << probe.text;
}

}  // namespace
}  // namespace zar::extensions
