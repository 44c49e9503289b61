// The extensions room over a real project: the joined list of the four sources, assets,
// packages made with Debian's zip, enabling with host approval, and the menu entries of
// extension views.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/extensions/project_extensions.h"
#include "app/menus/project_menus.h"
#include "applog/log.h"
#include "extensions/bundled.h"
#include "extensions/development.h"
#include "net/http.h"
#include "project/project.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::ReadFile;
using zar::testing::WriteFile;
namespace ext = zar::extensions;
using Origins = std::vector<std::string>;

constexpr std::string_view kA = "https://a.example";
constexpr std::string_view kB = "https://b.example";

std::string manifest(const std::string& id, const std::string& extra = "", const std::string& version = "1.0") {
  return R"({"schema":"zar.extension.manifest/v1","id":")" + id + R"(","name":"N","version":")" + version +
         R"(","main":"main.js")" + extra + "}";
}

const std::string kViews = R"(,"views":[{"id":"main","title":"Notes"},{"id":"side","title":"Side"}])";
const std::string kTwoOrigins = R"(,"network_origins":["https://a.example","https://b.example"])";

class StringUpload : public net::BodyReader {
 public:
  explicit StringUpload(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class Extensions : public ProjectTest {
 protected:
  std::string top() const { return base::Join(root_, "_zar", "extensions"); }
  void folder(const std::string& id, const std::string& extra = "") {
    WriteFile(base::Join(top(), id, "manifest.json"), manifest(id, extra));
    WriteFile(base::Join(top(), id, "main.js"), "export default 'folder';\n");
  }
  // A folder of extension files somewhere outside the project.
  std::string source(const std::string& name, const std::string& id, const std::string& extra = "",
                     const std::string& version = "1.0", const std::string& script = "export default 1;\n") {
    std::string dir = Outside(name);
    WriteFile(base::Join(dir, "manifest.json"), manifest(id, extra, version));
    WriteFile(base::Join(dir, "main.js"), script);
    return dir;
  }
  // A package archive of the folder dir made by Debian's zip.
  std::string zipOf(const std::string& dir, const std::string& out) {
    EXPECT_TRUE(base::MkdirAll(base::Dir(out)).has_value());
    std::string cmd = "cd '" + dir + "' && zip -q -r '" + out + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  // An included set holding notes (with lib/view.js) as the engine's catalog.
  void included(const std::string& extra = "") {
    std::string set = Outside("included");
    WriteFile(base::Join(set, "notes", "manifest.json"), manifest("notes", extra));
    WriteFile(base::Join(set, "notes", "main.js"), "export default 'bundled';\n");
    WriteFile(base::Join(set, "notes", "lib", "view.js"), "export const view = 1;\n");
    auto catalog = ext::NewBundledCatalog(set);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
    engine_->Extensions().takeBundledExtensions(std::make_shared<const ext::BundledCatalog>(std::move(*catalog)));
  }
  ProjectExtensions& x() { return engine_->Extensions(); }
  std::vector<ext::Record> list(bool dev = true) {
    auto r = x().extensionRecords(dev);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : std::vector<ext::Record>{};
  }
  const ext::Record* find(const std::vector<ext::Record>& l, std::string_view id) {
    for (const auto& r : l) {
      if (r.ID == id) return &r;
    }
    return nullptr;
  }
  template <class T>
  std::string errorOf(const Result<T>& r) {
    return r ? "" : r.error().Message();
  }
  std::string readAll(ExtensionAssetFile& f) {
    std::string out;
    char buf[256];
    for (;;) {
      auto n = f.Reader->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  std::string assetError(std::string_view id, std::string_view path) {
    auto a = x().ExtensionAsset(id, path);
    return a ? "" : a.error().Message();
  }
};

TEST_F(Extensions, IncludedSetReplacesAProjectFolderAndADevelopmentLinkReplacesBoth) {
  Open();
  included();
  folder("notes");
  auto merged = list(false);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Source, "bundled");
  EXPECT_EQ(merged[0].Warning, "a project Extension with this ID is ignored; the bundled Extension is used");

  ASSERT_TRUE(ext::LinkDevelopment(root_, source("dev", "notes")).has_value());
  auto with_dev = list(true);
  ASSERT_EQ(with_dev.size(), 1u);
  EXPECT_EQ(with_dev[0].Source, "development");
  EXPECT_EQ(list(false)[0].Source, "bundled");
}

TEST_F(Extensions, ViewersWaitForTheirEditingService) {
  const std::string viewer =
      R"(,"required_editing_service":"docs","viewers":[{"id":"v","title":"V","entry":"main.js","extensions":[".md"]}])";
  folder("notes", viewer);
  Open();
  auto before = list();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0].Viewers.empty());
  EXPECT_TRUE(base::HasSuffix(before[0].Warning, "Configure the docs editing service to open files with this Extension."))
      << before[0].Warning;

  for (std::string table : {"[editing.services.docs]\nenabled = false\n", "[editing.services.docs]\nenabled = true\npublicOrigin = \"https://docs.example\"\n"}) {
    ASSERT_TRUE(engine_->Close().has_value());
    WriteFile(base::Join(root_, ".zevarizov", "config.toml"), table);
    Open();
    auto after = list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].Viewers.empty(), table.find("false") != std::string::npos) << table;
  }
  EXPECT_EQ(list()[0].Warning, "");
}

TEST_F(Extensions, EnablingNeedsTheWholeDeclaredHostListAndDisablingRevokesIt) {
  folder("notes", kTwoOrigins);
  folder("plain");
  Open();
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  engine_->SetLog(*log);

  struct Case {
    std::string id;
    bool enable;
    Origins origins;
    std::string want;
  } cases[] = {
      {"notes", true, {std::string(kA)}, "approve the complete declared host list before enabling the Extension"},
      {"notes", true, {}, R"(extension "notes" requires approval of its declared HTTPS hosts)"},
      {"plain", true, {std::string(kA)}, "approve the complete declared host list before enabling the Extension"},
      {"notes", false, {std::string(kA)}, "cannot approve hosts while disabling an Extension"},
      {"missing", true, {}, R"(extension "missing" not found)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(x().SetExtensionEnabledWithOrigins(c.id, c.enable, c.origins, true)), c.want) << c.id;
  }
  for (Origins order : {Origins{std::string(kB), std::string(kA)}, Origins{std::string(kA), std::string(kB)}}) {
    ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("notes", true, order, true)), "");
    const ext::Record* r = find(list(), "notes");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->Enabled);
    EXPECT_EQ(r->GrantedOrigins.size(), 2u);
    EXPECT_EQ(errorOf(x().CheckExtensionOrigin("notes", kB, true)), "");
  }
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("notes", false, {}, true)), "");
  const ext::Record* off = find(list(), "notes");
  EXPECT_FALSE(off->Enabled);
  EXPECT_TRUE(off->GrantedOrigins.empty());
  EXPECT_EQ(errorOf(x().CheckExtensionOrigin("notes", kA, true)), R"(extension "notes" is disabled or invalid)");

  ASSERT_TRUE((*log)->Close().has_value());
  std::string text = ReadFile(applog::LivePath(project::Dir(root_)));
  EXPECT_NE(text.find("info extension id=notes enabled=true"), std::string::npos) << text;
  EXPECT_NE(text.find("info extension id=notes enabled=false"), std::string::npos) << text;
  // Refused changes log nothing.
  EXPECT_EQ(text.find("id=plain"), std::string::npos) << text;
}

TEST_F(Extensions, ApprovalsOfAnEnabledExtensionNarrowAndGoStaleWithTheManifest) {
  folder("notes", kTwoOrigins);
  Open();
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  engine_->SetLog(*log);
  EXPECT_EQ(errorOf(x().SetExtensionOrigins("notes", {std::string(kA)}, true)), R"(extension "notes" is not enabled)");
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("notes", true, {std::string(kA), std::string(kB)}, true)), "");
  ASSERT_EQ(errorOf(x().SetExtensionOrigins("notes", {std::string(kA)}, true)), "");
  EXPECT_EQ(errorOf(x().CheckExtensionOrigin("notes", kA, true)), "");
  EXPECT_EQ(errorOf(x().CheckExtensionOrigin("notes", kB, true)), R"(extension "notes" has no grant for https://b.example)");

  // A new declared list voids what was approved for the old one.
  WriteFile(base::Join(top(), "notes", "manifest.json"),
            manifest("notes", R"(,"network_origins":["https://a.example","https://c.example"])"));
  EXPECT_EQ(errorOf(x().CheckExtensionOrigin("notes", kA, true)), R"(extension "notes" has no grant for https://a.example)");
  ASSERT_TRUE((*log)->Close().has_value());
  EXPECT_NE(ReadFile(applog::LivePath(project::Dir(root_))).find("info extension-network-grants id=notes origins=1"),
            std::string::npos);
}

TEST_F(Extensions, RemoteCallersActOnTheListWithoutDevelopmentLinks) {
  Open();
  ASSERT_TRUE(ext::LinkDevelopment(root_, source("dev", "live", kViews)).has_value());
  EXPECT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("live", true, {}, false)), R"(extension "live" not found)");
  EXPECT_EQ(errorOf(x().CheckExtensionOrigin("live", kA, false)), R"(extension "live" not found)");
  EXPECT_EQ(errorOf(x().SetExtensionOrigins("live", {}, false)), R"(extension "live" is not enabled)");

  auto ids = [&](bool local) {
    std::vector<std::string> out;
    for (const auto& it : engine_->Menus().menuCatalog({true, local})) {
      if (base::HasPrefix(it.ID, "extension:")) out.push_back(it.ID);
    }
    return out;
  };
  EXPECT_EQ(ids(true), (std::vector<std::string>{"extension:live:view:main", "extension:live:view:side"}));
  EXPECT_TRUE(ids(false).empty());
}

TEST_F(Extensions, MenusListTheViewsOfEnabledValidExtensionsOnly) {
  folder("notes", kViews);
  folder("broken", kViews);
  WriteFile(base::Join(top(), "broken", "manifest.json"), manifest("other", kViews));
  folder("off", kViews);
  Open();
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("notes", true, {}, true)), "");
  std::vector<std::string> got;
  for (const auto& it : engine_->Menus().menuCatalog({true, true})) {
    if (base::HasPrefix(it.ID, "extension:")) got.push_back(it.ID);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"extension:notes:view:main", "extension:notes:view:side"}));
}

TEST_F(Extensions, AssetPathsAreCheckedBeforeAnythingIsOpened) {
  folder("notes");
  std::filesystem::create_directories(base::Join(top(), "notes", "lib"));
  std::string secret = base::Join(Outside("secret"), "key.txt");
  WriteFile(secret, "secret");
  ASSERT_EQ(::symlink(secret.c_str(), base::Join(top(), "notes", "out.js").c_str()), 0);
  folder("off");
  Open();
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("notes", true, {}, true)), "");

  const std::string rev63(63, 'a');
  struct Case {
    std::string id, path, want;
  } cases[] = {
      {"notes", "", "invalid extension asset path"},
      {"notes", "../x", "invalid extension asset path"},
      {"notes", "a/../../x", "invalid extension asset path"},
      {"notes", "/etc/passwd", "invalid extension asset path"},
      {"notes", "..\\x", "invalid extension asset path"},
      {"notes", "__dev/" + rev63 + "/main.js", "invalid development revision"},
      {"notes", "__dev/" + std::string(64, 'a'), "invalid development revision"},
      {"a/b", "main.js", "invalid extension id"},
      {"", "main.js", "invalid extension id"},
      {"notes", "out.js", "extension asset escapes extension root"},
      {"notes", "lib", "extension asset is a directory"},
      {"off", "main.js", R"(extension "off" is disabled)"},
      {"gone", "main.js", R"(extension "gone" not found)"},
  };
  for (const Case& c : cases) EXPECT_EQ(assetError(c.id, c.path), c.want) << c.id << " " << c.path;

  auto a = x().ExtensionAsset("notes", "./lib/../main.js");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(readAll(*a), "export default 'folder';\n");
  EXPECT_EQ(a->Info.size, 25);
}

TEST_F(Extensions, IncludedAssetsComeFromTheSetAndSeek) {
  folder("notes");
  Open();
  included();
  auto a = x().ExtensionAsset("notes", "lib/view.js");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(readAll(*a), "export const view = 1;\n");
  ASSERT_EQ(a->Reader->Seek(7, SEEK_SET).value_or(-1), 7);
  char buf[5] = {};
  ASSERT_EQ(a->Reader->Read(buf, 5).value_or(0), 5u);
  EXPECT_EQ(std::string(buf, 5), "const");
  EXPECT_TRUE(a->Reader->Close().has_value());
  auto main = x().ExtensionAsset("notes", "main.js");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(readAll(*main), "export default 'bundled';\n");
}

TEST_F(Extensions, DevelopmentAssetsStayInsideTheirLinkedFolder) {
  Open();
  std::string real = source("real", "live");
  std::string via = base::Join(tmp_, "via");
  ASSERT_EQ(::symlink(real.c_str(), via.c_str()), 0);
  ASSERT_TRUE(ext::LinkDevelopment(root_, via).has_value());
  const std::string prefix = "__dev/" + std::string(64, '0') + "/";
  auto a = x().ExtensionAsset("live", prefix + "main.js");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(readAll(*a), "export default 1;\n");

  // The link recorded the real folder; one put in its place through a symbolic link is
  // not served.
  std::string moved = base::Join(tmp_, "real-moved");
  ASSERT_EQ(::rename(real.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), real.c_str()), 0);
  ext::invalidateDevelopment(root_);
  EXPECT_EQ(assetError("live", prefix + "main.js"),
            "development root changed through a symlink; reattach its real source");
}

TEST_F(Extensions, PackagesInstallDisabledAndRefuseIncludedIds) {
  Open();
  included();
  EXPECT_EQ(errorOf(x().InstallExtensionPackage("notes", "", "notes.zyrextension", "")),
            R"(extension "notes" is bundled with ZAR and cannot be replaced by a project package)");
  EXPECT_EQ(errorOf(x().InstallExtensionPackage("tasks", "", "sub/tasks.zyrextension", "")),
            "extension package: stage_token or package is required");
  EXPECT_EQ(errorOf(x().InstallExtensionPackage("tasks", "", "", "")),
            "extension package: stage_token or package is required");

  auto stage_of = [&](const std::string& version, const std::string& script) {
    std::string dir = source("tasks-" + version, "tasks", kTwoOrigins, version, script);
    StringUpload up(ReadFile(zipOf(dir, base::Join(tmp_, "tasks-" + version + ".zyrextension"))));
    auto st = x().StageExtensionPackage(&up);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return st ? *st : ext::PackageStage{};
  };
  ext::PackageStage first = stage_of("1.0", "export default 1;\n");
  auto inspected = x().InspectExtensionPackage(first.Token);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Message();
  EXPECT_EQ(inspected->Info.ID, "tasks");
  ASSERT_TRUE(x().InstallExtensionPackage("tasks", first.Token, "", first.ArchiveDigest).has_value());
  EXPECT_FALSE(std::filesystem::exists(first.Path));
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("tasks", true, {std::string(kA), std::string(kB)}, true)), "");

  ext::PackageStage second = stage_of("2.0", "export default 2;\n");
  auto info = x().InstallExtensionPackage("tasks", second.Token, "", "");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Version, "2.0");
  EXPECT_FALSE(std::filesystem::exists(second.Path));
  const ext::Record* r = find(list(), "tasks");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Version, "2.0");
  EXPECT_FALSE(r->Enabled);
  EXPECT_TRUE(r->GrantedOrigins.empty());
}

TEST_F(Extensions, AFailedRegistrySaveKeepsThePreviousReleaseServed) {
  Open();
  std::string v1 = zipOf(source("v1", "tasks", "", "1.0", "export default 1;\n"),
                         base::Join(ext::PackagesPath(root_), "tasks-1.zyrextension"));
  ASSERT_TRUE(x().InstallExtensionPackage("tasks", "", "tasks-1.zyrextension", "").has_value());
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("tasks", true, {}, true)), "");
  zipOf(source("v2", "tasks", "", "2.0", "export default 2;\n"),
        base::Join(ext::PackagesPath(root_), "tasks-2.zyrextension"));

  // The registry cannot be written: the installation is undone whole.
  const std::string reg = ext::RegistryPath(root_);
  const std::string kept = ReadFile(reg);
  ASSERT_EQ(::unlink(reg.c_str()), 0);
  ASSERT_EQ(::mkdir(reg.c_str(), 0755), 0);
  EXPECT_FALSE(x().InstallExtensionPackage("tasks", "", "tasks-2.zyrextension", "").has_value());
  ASSERT_EQ(::rmdir(reg.c_str()), 0);
  WriteFile(reg, kept);

  auto a = x().ExtensionAsset("tasks", "main.js");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(readAll(*a), "export default 1;\n");
  const ext::Record* r = find(list(), "tasks");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Version, "1.0");
  EXPECT_TRUE(r->Enabled);
}

TEST_F(Extensions, RemovingAndLosingPackagesKeepsIncludedIdsAndFolders) {
  folder("plain");
  Open();
  zipOf(source("pkg-notes", "notes"), base::Join(ext::PackagesPath(root_), "n.zyrextension"));
  zipOf(source("pkg-tasks", "tasks"), base::Join(ext::PackagesPath(root_), "t.zyrextension"));
  // Installed before the included set knows notes: an older release's package.
  ASSERT_TRUE(x().InstallExtensionPackage("notes", "", "n.zyrextension", "").has_value());
  ASSERT_TRUE(x().InstallExtensionPackage("tasks", "", "t.zyrextension", "").has_value());
  included();
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("notes", true, {}, true)), "");
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("plain", true, {}, true)), "");

  auto packages = x().ExtensionPackages();
  ASSERT_TRUE(packages.has_value()) << packages.error().Message();
  for (const auto& p : *packages) {
    if (p.ID != "notes") continue;
    EXPECT_EQ(p.State, "shadowed");
    EXPECT_FALSE(p.Enabled);
    EXPECT_EQ(p.Error, "a bundled first-party Extension owns this ID");
  }

  ASSERT_EQ(errorOf(x().RemoveExtensionPackage("notes")), "");
  const ext::Record* notes = find(list(), "notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->Source, "bundled");
  EXPECT_TRUE(notes->Enabled);
  EXPECT_EQ(errorOf(x().RemoveExtensionPackage("notes")),
            R"(extension "notes" is bundled with ZAR; no project package is installed)");

  ASSERT_EQ(errorOf(x().RemoveExtensionPackage("plain")), "");
  EXPECT_TRUE(std::filesystem::exists(base::Join(top(), "plain", "manifest.json")));
  const ext::Record* plain = find(list(), "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->Enabled);

  // An archive deleted by hand is reported; its folder waits for an explicit removal.
  ASSERT_TRUE(std::filesystem::remove(base::Join(ext::PackagesPath(root_), "tasks.zyrextension")));
  const std::vector<ext::Record> listed = list();
  const ext::Record* tasks = find(listed, "tasks");
  ASSERT_NE(tasks, nullptr);
  EXPECT_FALSE(tasks->Enabled);
  EXPECT_EQ(tasks->Error, R"(package archive "tasks.zyrextension" is missing; remove the Extension to delete its files)");
  EXPECT_TRUE(std::filesystem::exists(base::Join(ext::InstalledPath(root_), "tasks", "manifest.json")));
  ASSERT_EQ(errorOf(x().RemoveExtensionPackage("tasks")), "");
  EXPECT_EQ(find(list(), "tasks"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(base::Join(ext::InstalledPath(root_), "tasks")));
}

TEST_F(Extensions, AnIncludedIdKeepsItsDecisionWhenItsPackageArchiveIsDeleted) {
  Open();
  zipOf(source("pkg-notes", "notes"), base::Join(ext::PackagesPath(root_), "n.zyrextension"));
  ASSERT_TRUE(x().InstallExtensionPackage("notes", "", "n.zyrextension", "").has_value());
  included();
  ASSERT_EQ(errorOf(x().SetExtensionEnabledWithOrigins("notes", true, {}, true)), "");
  ASSERT_TRUE(std::filesystem::remove(base::Join(ext::PackagesPath(root_), "notes.zyrextension")));
  const ext::Record* notes = find(list(), "notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->Source, "bundled");
  EXPECT_TRUE(notes->Enabled);
  auto reg = ext::LoadRegistry(root_);
  ASSERT_TRUE(reg.has_value());
  ASSERT_EQ(reg->Extensions.size(), 1u);
  EXPECT_EQ(reg->Extensions[0].Source, "bundled");
  EXPECT_TRUE(reg->Extensions[0].Enabled);
}

}  // namespace
}  // namespace zar::app
