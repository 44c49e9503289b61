#include "extensions/development.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "../support/tempdir.h"

namespace zar::extensions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

constexpr std::string_view kManifest =
    R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"Notes","version":"1.0.0","main":"main.js","styles":["style.css"]})";

// The revisions of the fixture below, computed apart from this code with Python's hashlib
// over the lines "path \0 sha256(content) \n" in byte order of the paths.
constexpr std::string_view kFixtureRevision = "195365e3f70ac2a43011d3e799acacefee2b7e903673c4ee61d5f854ca3b3ab7";
constexpr std::string_view kFixtureScriptRevision = "b5079c01e57e08cd037573a154847957e8af1bf106db66622fd70cc9e19232d1";

std::string manifestWithID(std::string_view id) {
  std::string m(kManifest);
  m.replace(m.find("\"notes\""), 7, "\"" + std::string(id) + "\"");
  return m;
}

// Empty files made fast, for the trees that only need many names.
void touchMany(const std::string& dir, int count, int per_folder = 1000) {
  for (int i = 0; i < count; ++i) {
    const std::string sub = base::Join(dir, "d" + std::to_string(i / per_folder));
    if (i % per_folder == 0) {
      ASSERT_TRUE(base::MkdirAll(sub).has_value());
    }
    const std::string path = base::Join(sub, "f" + std::to_string(i) + ".js");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
}

class DevelopmentLinks : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "project";
  std::string src = tmp / "notes";
  static inline Clock::time_point fake;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(base::Join(root, ".zevarizov")).has_value());
    fake = Clock::now();
    internal::setDevelopmentClockForTest([] { return fake; });
    fixture(src);
  }
  void TearDown() override {
    internal::setDevelopmentClockForTest({});
    internal::setOpenDevelopmentRootHookForTest({});
  }

  // An extension folder whose tracked files are those of the Python computation, beside
  // names that are never tracked.
  static void fixture(const std::string& dir, std::string_view manifest = kManifest) {
    auto w = [&](std::string_view rel, std::string_view data) { testing::WriteFile(base::Join(dir, rel), data); };
    w("manifest.json", manifest);
    w("main.js", "export default 1;\n");
    w("style.css", "body { color: red; }\n");
    w("lib/util.mjs", "export const x = 2;\n");
    w("Theme.CSS", "p {}\n");
    w(".env", "SECRET=1\n");
    w("main.js~", "old\n");
    w("lib/.cache", "x");
    w(".git/HEAD", "ref\n");
    w("node_modules/dep/index.js", "dep\n");
    w("lib/node_modules/inner.js", "dep\n");
  }

  void write(std::string_view rel, std::string_view data) { testing::WriteFile(base::Join(src, rel), data); }
  void later(Clock::duration d) { fake += d; }
  std::string linkPath(std::string_view id) const { return base::Join(developmentDir(root), std::string(id) + ".json"); }

  void attach(const std::string& folder) {
    auto id = LinkDevelopment(root, folder);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
  }
  std::vector<Record> list(const RegistryFile& reg = {}) {
    auto recs = DevelopmentRecords(root, reg);
    EXPECT_TRUE(recs.has_value()) << recs.error().Message();
    return recs ? *recs : std::vector<Record>{};
  }
  // The single link's state as listed now.
  Development only() {
    auto recs = list();
    EXPECT_EQ(recs.size(), 1u);
    if (recs.size() != 1 || !recs[0].Development) return {};
    return *recs[0].Development;
  }
  std::string listError() {
    auto recs = DevelopmentRecords(root, {});
    return recs ? "(listed)" : recs.error().Message();
  }
};

TEST_F(DevelopmentLinks, AttachStoresTheRealPathInAPrivateLinkFile) {
  ASSERT_EQ(::symlink(src.c_str(), (tmp / "alias").c_str()), 0);
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string old_cwd = cwd;
  free(cwd);
  ASSERT_EQ(::chdir(tmp.Path().c_str()), 0);
  auto by_relative = LinkDevelopment(root, "notes");
  auto by_link = LinkDevelopment(root, "alias");
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  ASSERT_TRUE(by_relative.has_value()) << by_relative.error().Message();
  ASSERT_TRUE(by_link.has_value()) << by_link.error().Message();
  EXPECT_EQ(*by_relative, "notes");

  // Attached twice: one link file, nothing else left in the folder.
  auto names = base::ReadDirNames(developmentDir(root));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"notes.json"});
  struct stat st {};
  ASSERT_EQ(::stat(developmentDir(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = testing::ReadFile(linkPath("notes"));
  EXPECT_EQ(text.rfind("{\n  \"source\": \"" + src + "\",\n  \"manifest\": {\n    \"schema\": ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  developmentLink link;
  ASSERT_TRUE(json::Decode(text, link).has_value());
  EXPECT_EQ(link.Source, src);
  EXPECT_EQ(link.Manifest.Styles, std::vector<std::string>{"style.css"});
}

TEST_F(DevelopmentLinks, ASecondFolderWithTheSameIDReplacesTheLink) {
  const std::string other = tmp / "notes-v2";
  fixture(other);
  attach(src);
  attach(other);
  auto recs = list();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Root, other);
  EXPECT_EQ(recs[0].Development->Source, other);
}

TEST_F(DevelopmentLinks, RefusedFoldersWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    std::string error;  // with {src} for the folder
  };
  const std::vector<Case> cases = {
      {"missing style", [](const std::string& dir) { testing::WriteFile(base::Join(dir, "manifest.json"), R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"Notes","version":"1","main":"main.js","styles":["app.css"]})"); },
       "development entry missing or not a file: app.css"},
      {"entry is a folder",
       [](const std::string& dir) {
         testing::WriteFile(base::Join(dir, "manifest.json"), R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"N","version":"1","main":"lib.js"})");
         ASSERT_TRUE(base::MkdirAll(base::Join(dir, "lib.js")).has_value());
       },
       "development entry missing or not a file: lib.js"},
      {"link in a subfolder",
       [](const std::string& dir) { ASSERT_EQ(::symlink("../main.js", base::Join(dir, "lib/link.js").c_str()), 0); },
       "development sources cannot contain symlinks: {src}/lib/link.js"},
      {"hidden name does not hide a link",
       [](const std::string& dir) { ASSERT_EQ(::symlink("/etc", base::Join(dir, ".etc").c_str()), 0); },
       "development sources cannot contain symlinks: {src}/.etc"},
      {"named pipe", [](const std::string& dir) { ASSERT_EQ(::mkfifo(base::Join(dir, "pipe").c_str(), 0644), 0); },
       "development source is not a regular file: {src}/pipe"},
      {"4097 files", [](const std::string& dir) { touchMany(base::Join(dir, "many"), 4097 - 5); },
       "development source exceeds 4096 files or 256 MiB; link the extension folder only"},
      {"over 256 MiB",
       [](const std::string& dir) {
         // Sparse: the total is refused from the sizes before a byte is read.
         const std::string big = base::Join(dir, "big.bin");
         const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
         ::close(fd);
       },
       "development source exceeds 4096 files or 256 MiB; link the extension folder only"},
      {"invalid manifest", [](const std::string& dir) { testing::WriteFile(base::Join(dir, "manifest.json"), R"({"schema":"zar.extension.manifest/v1","id":"Notes"})"); },
       R"(invalid extension id "Notes")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(src).has_value());
    fixture(src);
    c.setup(src);
    auto id = LinkDevelopment(root, src);
    ASSERT_FALSE(id.has_value());
    std::string want = c.error;
    if (auto at = want.find("{src}"); at != std::string::npos) want.replace(at, 5, src);
    EXPECT_EQ(id.error().Message(), want);
    EXPECT_FALSE(base::Exists(developmentDir(root)));
  }
}

TEST_F(DevelopmentLinks, LinksAndBulkInsideSkippedFoldersDoNotCount) {
  ASSERT_EQ(::symlink("/etc", base::Join(src, "node_modules/etc").c_str()), 0);
  ASSERT_EQ(::symlink("missing", base::Join(src, ".git/dangling").c_str()), 0);
  touchMany(base::Join(src, "tracked"), 100 - 5);
  touchMany(base::Join(src, "node_modules/bulk"), 100000);
  attach(src);
  EXPECT_EQ(only().Error, "");
}

TEST_F(DevelopmentLinks, RevisionsFollowTrackedContent) {
  attach(src);
  Development first = only();
  EXPECT_EQ(first.Source, src);
  EXPECT_EQ(first.Revision, kFixtureRevision);
  EXPECT_EQ(first.ScriptRevision, kFixtureScriptRevision);
  EXPECT_FALSE(first.UpdatedAt.empty());
  EXPECT_EQ(first.Error, "");

  // Untracked names change nothing.
  write("draft~", "x");
  write("node_modules/more.js", "x");
  write(".hidden/a.js", "x");
  later(kDevelopmentRescan);
  EXPECT_EQ(only().Revision, kFixtureRevision);

  // The same content saved again: both revisions and the update time stay.
  write("style.css", "body { color: red; }\n");
  later(kDevelopmentRescan);
  Development resaved = only();
  EXPECT_EQ(resaved.Revision, first.Revision);
  EXPECT_EQ(resaved.ScriptRevision, first.ScriptRevision);
  EXPECT_EQ(resaved.UpdatedAt, first.UpdatedAt);

  write("style.css", "body { color: blue; }\n");
  later(kDevelopmentRescan);
  Development styled = only();
  EXPECT_NE(styled.Revision, first.Revision);
  EXPECT_EQ(styled.ScriptRevision, first.ScriptRevision);

  write("lib/util.mjs", "export const x = 3;\n");
  later(kDevelopmentRescan);
  Development scripted = only();
  EXPECT_NE(scripted.Revision, styled.Revision);
  EXPECT_NE(scripted.ScriptRevision, styled.ScriptRevision);
}

TEST_F(DevelopmentLinks, ARescanReadsOnlyFilesWhoseSizeOrTimeChanged) {
  attach(src);
  const std::string before = only().Revision;
  const std::string path = base::Join(src, "main.js");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  // New bytes of the same length under the old modification time: the digest is reused.
  write("main.js", "export default 2;\n");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  later(kDevelopmentRescan);
  EXPECT_EQ(only().Revision, before);

  // Another modification time makes the scan read the file.
  const struct timespec moved[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), moved, 0), 0);
  later(kDevelopmentRescan);
  EXPECT_NE(only().Revision, before);
}

TEST_F(DevelopmentLinks, ListingsAreReusedForHalfASecondUnlessLinksChange) {
  attach(src);
  const std::string first = only().Revision;
  write("main.js", "export default 'changed';\n");
  later(kDevelopmentRescan - 1ms);
  EXPECT_EQ(only().Revision, first);
  later(1ms);
  const std::string second = only().Revision;
  EXPECT_NE(second, first);

  // Attaching and detaching show at once.
  const std::string other = tmp / "other";
  fixture(other, manifestWithID("other"));
  attach(other);
  EXPECT_EQ(list().size(), 2u);
  ASSERT_TRUE(UnlinkDevelopment(root, "other").has_value());
  EXPECT_EQ(list().size(), 1u);
  EXPECT_FALSE(base::Exists(linkPath("other")));

  // A failed scan keeps no scan time: the listing after the repair scans again.
  later(kDevelopmentRescan);
  testing::WriteFile(base::Join(developmentDir(root), "Bad.json"), "{}");
  EXPECT_EQ(listError(), R"(invalid extension id "Bad")");
  ASSERT_TRUE(base::RemoveAll(base::Join(developmentDir(root), "Bad.json")).has_value());
  write("main.js", "export default 'repaired';\n");
  EXPECT_NE(only().Revision, second);
}

TEST_F(DevelopmentLinks, EnabledUnlessTheRegistryDecides) {
  const std::string other = tmp / "other";
  fixture(other, manifestWithID("other"));
  attach(src);
  attach(other);
  RegistryFile reg;
  ASSERT_TRUE(SetEnabled(&reg, "notes", false).has_value());
  auto recs = list(reg);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].ID, "notes");
  EXPECT_FALSE(recs[0].Enabled);
  EXPECT_EQ(recs[1].ID, "other");
  EXPECT_TRUE(recs[1].Enabled);
  EXPECT_EQ(recs[1].Source, "development");
  EXPECT_EQ(recs[1].Root, other);

  // A caller's copy never changes the cached listing.
  recs[1].Development->Error = "scribbled";
  EXPECT_EQ(list()[1].Development->Error, "");
}

TEST_F(DevelopmentLinks, BrokenFoldersStayListedWithTheStoredManifest) {
  attach(src);

  write("manifest.json", R"({"schema":"zar.extension.manifest/v1","id":"notes2","name":"Renamed","version":"2","main":"main.js"})");
  later(kDevelopmentRescan);
  auto recs = list();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ID, "notes");
  EXPECT_EQ(recs[0].Name, "Notes");
  EXPECT_EQ(recs[0].Error, "");
  EXPECT_EQ(recs[0].Development->Error, "manifest ID changed: detach notes before linking notes2");
  const std::string revision = recs[0].Development->Revision;

  ASSERT_TRUE(base::RemoveAll(src).has_value());
  later(kDevelopmentRescan);
  recs = list();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ID, "notes");
  EXPECT_EQ(recs[0].Name, "Notes");
  EXPECT_EQ(recs[0].Error, "");
  EXPECT_NE(recs[0].Development->Error.find(src), std::string::npos) << recs[0].Development->Error;
  EXPECT_NE(recs[0].Development->Error.find("no such file or directory"), std::string::npos);
  // The last good revision stays until the folder can be read again.
  EXPECT_EQ(recs[0].Development->Revision, revision);
}

TEST_F(DevelopmentLinks, DamagedLinkFilesFailEveryListing) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Notes.json", R"({"source":"/x","manifest":{"id":"Notes"}})", R"(invalid extension id "Notes")"},
      {"notes.json", R"({"source":"rel/notes","manifest":{"id":"notes"}})", "invalid development link notes"},
      {"notes.json", R"({"source":"/x","manifest":{"id":"other"}})", "invalid development link notes"},
      {"notes.json", std::string(kMaxDevelopmentLinkBytes + 1, ' '), "development link too large"},
      {"notes.json", "[1]", "development link notes: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.error);
    ASSERT_TRUE(base::RemoveAll(developmentDir(root)).has_value());
    testing::WriteFile(base::Join(developmentDir(root), c.name), c.text);
    const std::string got = listError();
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
    EXPECT_EQ(listError(), got) << "the failure must not be cached as success";
  }
}

TEST_F(DevelopmentLinks, AtMostSixtyFourLinks) {
  const std::string dir = developmentDir(root);
  auto link = [&](int i) {
    const std::string id = "ext" + std::to_string(100 + i);
    testing::WriteFile(base::Join(dir, id + ".json"),
                       R"({"source":"/nonexistent/)" + id + R"(","manifest":{"id":")" + id + R"("}})");
  };
  for (int i = 0; i < 64; ++i) link(i);
  // Neither temporaries nor folders are links.
  testing::WriteFile(base::Join(dir, ".link-0123abcd.tmp"), "partial");
  ASSERT_TRUE(base::MkdirAll(base::Join(dir, "folder.json")).has_value());
  EXPECT_EQ(list().size(), 64u);
  link(64);
  later(kDevelopmentRescan);
  EXPECT_EQ(listError(), "at most 64 development links supported");
}

TEST_F(DevelopmentLinks, Detaching) {
  EXPECT_TRUE(UnlinkDevelopment(root, "never-attached").has_value());
  auto bad = UnlinkDevelopment(root, "../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(invalid extension id "../x")");

  attach(src);
  EXPECT_EQ(list().size(), 1u);
  ASSERT_TRUE(UnlinkDevelopment(root, "notes").has_value());
  EXPECT_TRUE(list().empty());
}

class OpeningDevelopmentRoots : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string src = tmp / "ext";

  void SetUp() override {
    tmp.Write("ext/main.js", "main");
    tmp.Write("outside.txt", "secret");
  }
  void TearDown() override { internal::setOpenDevelopmentRootHookForTest({}); }

  std::string openError(const std::string& path) {
    auto fd = OpenDevelopmentRoot(path);
    return fd ? "(opened)" : fd.error().Message();
  }
};

TEST_F(OpeningDevelopmentRoots, RefusesPathsThatAreNotRealFolders) {
  ASSERT_EQ(::symlink(src.c_str(), (tmp / "alias").c_str()), 0);
  EXPECT_EQ(openError("ext"), "development source must be absolute");
  EXPECT_EQ(openError(tmp / "alias"), "development source component is not a real directory: alias");
  EXPECT_EQ(openError(tmp / "alias/sub"), "development source component is not a real directory: alias");
  EXPECT_EQ(openError(tmp / "ext/main.js"), "development source component is not a real directory: main.js");
  EXPECT_EQ(openError(tmp.Path() + "/../" + base::Base(tmp.Path()) + "/ext"), "invalid development source component");
  EXPECT_NE(openError(tmp / "missing").find("no such file or directory"), std::string::npos);
}

TEST_F(OpeningDevelopmentRoots, RefusesAFolderSwappedWhileOpening) {
  const std::string moved = tmp / "ext.moved";
  struct Case {
    std::string name;
    std::function<void()> swap;
  };
  const std::vector<Case> cases = {
      {"for a link", [&] { ASSERT_EQ(::symlink(moved.c_str(), src.c_str()), 0); }},
      {"for another folder", [&] { ASSERT_EQ(::mkdir(src.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool swapped = false;
    internal::setOpenDevelopmentRootHookForTest([&](const std::string& element) {
      if (element != src || swapped) return;
      swapped = true;
      ASSERT_EQ(::rename(src.c_str(), moved.c_str()), 0);
      c.swap();
    });
    EXPECT_EQ(openError(src), "development source directory changed while opening");
    EXPECT_TRUE(swapped);
    internal::setOpenDevelopmentRootHookForTest({});
    ASSERT_TRUE(base::RemoveAll(src).has_value());
    ASSERT_EQ(::rename(moved.c_str(), src.c_str()), 0);
  }
  EXPECT_EQ(openError(src), "(opened)");
}

TEST_F(OpeningDevelopmentRoots, FilesOpenOnlyInsideTheFolder) {
  ASSERT_EQ(::symlink("../outside.txt", (src + "/escape.txt").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside.txt").c_str(), (src + "/absolute.txt").c_str()), 0);
  ASSERT_EQ(::symlink("main.js", (src + "/inner.js").c_str()), 0);
  auto dir = OpenDevelopmentRoot(src);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();

  for (const char* inside : {"main.js", "inner.js"}) {
    base::Fd fd(base::OpenBeneath(dir->Get(), inside, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid()) << inside << ": " << std::strerror(errno);
    char buf[8] = {};
    EXPECT_EQ(::read(fd.Get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "main");
  }
  for (const char* outside : {"escape.txt", "absolute.txt", "../outside.txt", "/etc/hostname"}) {
    base::Fd fd(base::OpenBeneath(dir->Get(), outside, O_RDONLY | O_CLOEXEC));
    const int code = errno;
    EXPECT_FALSE(fd.Valid()) << outside;
    EXPECT_EQ(code, EXDEV) << outside;
  }
}

}  // namespace
}  // namespace zar::extensions
