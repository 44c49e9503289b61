#include "extensions/bundled.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "../support/extension_set.h"
#include "../support/tempdir.h"

namespace zar::extensions {
namespace {

using testing::TempDir;

using testing::IncludedContentDigest;

std::string bundledManifest(const std::string& id, const std::string& version = "1.0", const std::string& extra = "") {
  return testing::IncludedManifest(id, version, extra);
}

// A set of two extensions, notes (with a subfolder) and maps, and its index.
class IncludedSetFixture {
 public:
  TempDir tmp;
  std::string set = tmp / "extensions";

  IncludedSetFixture() {
    extension("notes");
    tmp.Write("extensions/notes/lib/view.js", "export const view = 1;\n");
    extension("maps");
  }
  void extension(const std::string& id) { testing::WriteIncludedExtension(set, id); }
  // The entry of id at version 1.0. Its digest is taken afresh only when asked: the
  // untouched fixture's digests are the same in every temporary folder, and a second
  // implementation is slow to start.
  std::string entry(const std::string& id, const std::string& service = "", bool fresh = false) {
    static std::map<std::string, std::string> pristine;
    if (fresh) return testing::IncludedEntry(set, id, service);
    auto it = pristine.find(id);
    if (it == pristine.end()) it = pristine.emplace(id, IncludedContentDigest(IncludedSetFixture().set, id)).first;
    return R"({"id":")" + id + R"(","version":"1.0","content_digest":")" + it->second +
           R"(","required_editing_service":")" + service + R"("})";
  }
  void index(const std::string& entries, const std::string& schema = std::string(kIncludedSetSchema)) {
    testing::WriteIncludedIndex(set, entries, schema);
  }
  void goodIndex(bool fresh = false) { index(entry("maps", "", fresh) + "," + entry("notes", "office", fresh)); }
  std::string load() {
    auto c = LoadIncludedCatalog(set);
    return c ? "" : c.error().Message();
  }
};

TEST(IncludedSet, LoadsTheIndexedExtensions) {
  IncludedSetFixture f;
  f.goodIndex();
  auto catalog = LoadIncludedCatalog(f.set);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
  ASSERT_EQ(catalog->Rows().size(), 2u);
  const Record& notes = catalog->Rows().at("notes");
  EXPECT_EQ(notes.Source, "bundled");
  EXPECT_TRUE(notes.Enabled);
  EXPECT_EQ(notes.Error, "");
  EXPECT_EQ(notes.Root, "");
  EXPECT_EQ(notes.Styles, std::vector<std::string>{"app.css"});
  EXPECT_EQ(notes.ArchiveDigest, IncludedContentDigest(f.set, "notes"));
  EXPECT_EQ(notes.ArchiveDigest.size(), 71u);
  EXPECT_TRUE(catalog->Has("maps"));
  EXPECT_FALSE(catalog->Has("other"));
  EXPECT_EQ(catalog->RequiredEditingService("notes"), "office");
  EXPECT_EQ(catalog->RequiredEditingService("maps"), "");
}

TEST(IncludedSet, AnyDamageCostsTheWholeSet) {
  auto seventeen = [](IncludedSetFixture& f) {
    std::string entries = f.entry("maps") + "," + f.entry("notes");
    for (int i = 0; i < 15; ++i) entries += R"(,{"id":"x)" + std::to_string(i) + R"(","version":"1"})";
    f.index(entries);
  };
  struct Case {
    std::string label;
    std::function<void(IncludedSetFixture&)> damage;
    std::string want;
  } cases[] = {
      {"17 entries", seventeen, "included Extension index is invalid"},
      {"empty list", [](auto& f) { f.index(""); }, "included Extension index is invalid"},
      {"schema v2", [](auto& f) { f.index(f.entry("maps") + "," + f.entry("notes"), "zar.included-extension-set/v2"); },
       "included Extension index is invalid"},
      {"not JSON", [](auto& f) { f.tmp.Write("extensions/set.json", "{"); }, "included Extension index: "},
      {"stray file", [](auto& f) { f.goodIndex(); f.tmp.Write("extensions/.DS_Store", "x"); },
       "included Extension files differ from the release index"},
      {"changed byte",
       [](auto& f) { f.goodIndex(); f.tmp.Write("extensions/notes/lib/view.js", "export const view = 2;\n"); },
       R"(included Extension "notes" differs from the release index)"},
      {"renamed file",
       [](auto& f) {
         f.goodIndex();
         ::rename((f.set + "/notes/lib/view.js").c_str(), (f.set + "/notes/lib/view2.js").c_str());
       },
       R"(included Extension "notes" differs from the release index)"},
      {"other version",
       [](auto& f) {
         f.tmp.Write("extensions/maps/manifest.json", bundledManifest("maps", "2.0"));
         f.goodIndex(true);
       },
       R"(included Extension "maps" differs from the release index)"},
      {"invalid manifest",
       [](auto& f) {
         f.tmp.Write("extensions/maps/manifest.json", bundledManifest("maps", "1.0", R"(,"main":"main.txt")"));
         f.goodIndex(true);
       },
       R"(included Extension "maps" differs from the release index)"},
      {"link inside",
       [](auto& f) {
         ::symlink("view.js", (f.set + "/notes/lib/l.js").c_str());
         f.goodIndex();
       },
       R"(included Extension "notes" differs from the release index)"},
      {"duplicate id", [](auto& f) { f.index(f.entry("notes") + "," + f.entry("notes")); },
       R"(duplicate included Extension "notes")"},
      {"bad id", [](auto& f) { f.index(f.entry("Notes") + "," + f.entry("maps")); },
       R"(included Extension ID: invalid extension id "Notes")"},
      {"bad service", [](auto& f) { f.index(f.entry("maps") + "," + f.entry("notes", "Office")); },
       R"(included Extension "notes" has an invalid editing service)"},
      {"index a link",
       [](auto& f) {
         f.goodIndex();
         ::rename((f.set + "/set.json").c_str(), (f.tmp / "set.json").c_str());
         ::symlink((f.tmp / "set.json").c_str(), (f.set + "/set.json").c_str());
       },
       "included Extension index is not a regular file"},
  };
  for (const Case& c : cases) {
    IncludedSetFixture f;
    c.damage(f);
    const std::string got = f.load();
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.label;
    }
  }
  IncludedSetFixture missing;
  auto none = LoadIncludedCatalog(missing.set);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(base::ErrNotExist)) << none.error().Message();
}

TEST(IncludedSet, FolderBesideTheExecutable) {
  TempDir tmp;
  const std::string exe = tmp / "zar";
  auto dir = includedExtensionsDirectoryFor(exe);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "");

  tmp.Write("START-HERE.txt", "read me");
  dir = includedExtensionsDirectoryFor(exe);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "included extensions folder is missing beside the executable");

  tmp.Write("extensions", "a file");
  dir = includedExtensionsDirectoryFor(exe);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), tmp / "extensions" + " is not a directory");

  ASSERT_EQ(::unlink((tmp / "extensions").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(tmp / "real").has_value());
  ASSERT_EQ(::symlink("real", (tmp / "extensions").c_str()), 0);
  dir = includedExtensionsDirectoryFor(exe);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), tmp / "extensions" + " is not a directory");

  ASSERT_EQ(::unlink((tmp / "extensions").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(tmp / "extensions").has_value());
  dir = includedExtensionsDirectoryFor(exe);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, tmp / "extensions");
}

TEST(BundledCatalog, RowsOfBrokenFolders) {
  IncludedSetFixture f;
  auto write = [&](const std::string& rel, const std::string& data) { f.tmp.Write("extensions/" + rel, data); };
  write("no-manifest/main.js", "x");
  write("bad-json/manifest.json", "{");
  write("invalid/manifest.json", R"({"schema":"zar.extension.manifest/v1"})");
  write("mismatch/manifest.json", bundledManifest("other"));
  write("no-style/manifest.json", bundledManifest("no-style"));
  write("no-style/main.js", "x");
  f.extension("linked");
  ::symlink("main.js", (f.set + "/linked/extra.js").c_str());
  f.extension("link-manifest");
  ::rename((f.set + "/link-manifest/manifest.json").c_str(), (f.set + "/link-manifest/m.json").c_str());
  ::symlink("m.json", (f.set + "/link-manifest/manifest.json").c_str());
  write("big/manifest.json", std::string(kMaxManifestBytes + 1, ' '));
  write("Not-An-ID/manifest.json", bundledManifest("Not-An-ID"));
  write("loose-file", "x");

  auto catalog = NewBundledCatalog(f.set);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
  const auto& rows = catalog->Rows();
  EXPECT_FALSE(catalog->Has("Not-An-ID"));
  EXPECT_FALSE(catalog->Has("loose-file"));
  struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"notes", ""},
      {"no-manifest", "bundled manifest path is invalid: "},
      {"bad-json", "bundled manifest is invalid JSON"},
      {"invalid", "bundled manifest is invalid: "},
      {"mismatch", "bundled manifest ID does not match its directory"},
      {"no-style", "bundled asset is missing: app.css"},
      {"linked", R"(bundled assets are invalid: bundled extension "linked" contains a symbolic link)"},
      {"link-manifest", R"(bundled manifest path is invalid: symbolic link in "link-manifest/manifest.json")"},
      {"big", "bundled manifest exceeds size limit"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rows.contains(c.id)) << c.id;
    const Record& r = rows.at(c.id);
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(r.Error.rfind(c.want, 0), 0u) << c.id << ": " << r.Error;
    } else {
      EXPECT_EQ(r.Error, c.want) << c.id;
    }
    EXPECT_EQ(r.ID, c.id);
    EXPECT_EQ(r.Source, "bundled");
    EXPECT_EQ(r.Enabled, c.want.empty()) << c.id;
  }
  auto nil = NewBundledCatalog("");
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "bundled extensions: nil file system");
}

TEST(BundledCatalog, AssetsAreReadByExactNames) {
  IncludedSetFixture f;
  f.goodIndex();
  auto catalog = LoadIncludedCatalog(f.set);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();

  auto view = catalog->Asset("notes", "lib/view.js");
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(view->Content, "export const view = 1;\n");
  EXPECT_EQ(view->Info.size, 23);

  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"notes", ".hidden/x.js"}, {"notes", "../x.js"}, {"notes", ""}, {"other", "main.js"},
           {"notes", "lib//view.js"}, {"notes", "/main.js"}, {"notes", "lib/./view.js"}, {"notes", "lib/"}}) {
    auto bad = catalog->Asset(id, path);
    ASSERT_FALSE(bad.has_value()) << id << "/" << path;
    EXPECT_EQ(bad.error().Message(), "invalid bundled extension asset path") << id << "/" << path;
  }
  auto upper = catalog->Asset("notes", "MAIN.js");
  ASSERT_FALSE(upper.has_value());
  EXPECT_TRUE(upper.error().Is(base::ErrNotExist)) << upper.error().Message();
  auto folder = catalog->Asset("notes", "lib");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), "invalid bundled extension asset");
  // Files are read again on every call, without a new digest.
  f.tmp.Write("extensions/notes/main.js", "changed");
  EXPECT_EQ(catalog->Asset("notes", "main.js")->Content, "changed");
}

TEST(BundledCatalog, MergeReplacesProjectRecordsOfIncludedIDs) {
  IncludedSetFixture f;
  f.goodIndex();
  auto catalog = LoadIncludedCatalog(f.set);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
  Record folder;
  folder.ID = "notes";
  folder.Source = "package";
  folder.Package = "notes.zyrextension";
  folder.Enabled = true;
  Record other;
  other.ID = "alpha";
  other.Source = "folder";
  RegistryFile reg;
  ASSERT_TRUE(SetEnabled(&reg, "maps", false).has_value());

  auto merged = catalog->Merge({folder, other}, reg);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].ID, "alpha");
  EXPECT_EQ(merged[0].Source, "folder");
  EXPECT_EQ(merged[1].ID, "maps");
  EXPECT_FALSE(merged[1].Enabled);
  EXPECT_EQ(merged[1].Warning, "");
  EXPECT_EQ(merged[2].ID, "notes");
  EXPECT_EQ(merged[2].Source, "bundled");
  EXPECT_TRUE(merged[2].Enabled);
  EXPECT_EQ(merged[2].Warning, "a project Extension with this ID is ignored; the bundled Extension is used");
  EXPECT_EQ(merged[2].Package, "notes.zyrextension");
  EXPECT_EQ(merged[2].ArchiveDigest, catalog->Rows().at("notes").ArchiveDigest);

  // An empty catalog leaves the project's list as it is.
  auto unchanged = BundledCatalog().Merge({folder, other}, reg);
  ASSERT_EQ(unchanged.size(), 2u);
  EXPECT_EQ(unchanged[0].ID, "notes");
  EXPECT_EQ(unchanged[0].Source, "package");
}

TEST(BundledCatalog, TheProcessCatalogIsLoadedOnce) {
  int loads = 0;
  auto made = std::make_shared<const BundledCatalog>();
  SetIncludedCatalogLoader([&] {
    ++loads;
    return made;
  });
  EXPECT_EQ(IncludedCatalog(), made);
  EXPECT_EQ(IncludedCatalog(), made);
  EXPECT_EQ(loads, 1);
  SetIncludedCatalogLoader(nullptr);
}

}  // namespace
}  // namespace zar::extensions
