// The volume command in process: the frame's word checks before the project lookup,
// the argument parsers' errors, and member volumes added, listed, changed, checked,
// scanned, renamed and removed on a real project, with path migration.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/fsutil.h"
#include "base/strings.h"
#include "cli/commands/volume.h"
#include "vectors/store.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;

namespace fs = std::filesystem;

const char* const kAddUsage =
    "usage: zar volume add ID PATH [--name NAME] | zar volume add ID --kind virtual --provider PROVIDER --source ZAR "
    "[--name NAME]";
const char* const kSetUsageLine =
    "zar: usage: zar volume set ID [--path PATH] [--name NAME] [--index-mode shared|sharded] [--read-only|--writable] "
    "[--json]\n";

TEST(VolumeWordsTest, FrameChecksNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  Ran bare = Exec({"volume", "--json"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "zar: usage: zar volume list|add|expand|set|check|scan|rm|rename|migrate-paths\n");
  Ran unknown = Exec({"volume", "List"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "zar: unknown volume command \"List\"\n");
  // The argument checks of the subcommands run with the engine open.
  Ran add = Exec({"volume", "add"});
  EXPECT_EQ(add.code, 1);
  EXPECT_EQ(add.err, "zar: no project found (run zar init)\n");
}

TEST(VolumeWordsTest, ParserErrors) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::string err;
  };
  const Case add_cases[] = {
      {{}, kAddUsage},
      {{"p", "--name", "n"}, kAddUsage},  // a second word with "-" is a flag: no path
      {{"p", "/a", "/b"}, "unknown flag /b"},
      {{"p", "-x"}, "unknown flag -x"},
      {{"p", "/a", "--name"}, "--name requires a value"},
      {{"p", "/a", "--index-mode"}, "--index-mode requires a value"},
      {{"v", "/a", "--kind", "virtual"}, "virtual volume add does not take PATH; use --source"},
      {{"v", "--kind=virtual", "--provider", "stub:x"},
       "usage: zar volume add ID --kind virtual --provider PROVIDER --source ZAR [--name NAME]"},
      {{"v", "--kind", "Virtual", "--provider", "stub:x", "--source", "@home/s"}, kAddUsage},
      {{"p", "/a", "--source", "@home/s"}, "path volume add does not take --provider or --source"},
  };
  for (const Case& c : add_cases) {
    auto r = parseVolumeAddArgs(c.words);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.error().Message(), c.err) << ::testing::PrintToString(c.words);
  }
  auto virt = parseVolumeAddArgs(Words{"v", "--kind", "virtual", "--provider=stub:x", "--source", "@home/s"});
  ASSERT_TRUE(virt.has_value()) << virt.error().Message();
  EXPECT_EQ(virt->Provider, "stub:x");
  auto path = parseVolumeAddArgs(Words{"p", "/a", "--index-mode", "shared", "--index-mode=sharded", "--read-only"});
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(path->Path, "/a");
  EXPECT_EQ(path->IndexMode, "sharded");
  EXPECT_TRUE(path->ReadOnly);

  auto set = parseVolumeSetArgs(Words{"p", "--read-only", "--writable", "--name="});
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->HasReadOnly && set->HasName && !set->HasIndexMode);
  EXPECT_FALSE(set->ReadOnly);
  EXPECT_EQ(parseVolumeSetArgs(Words{"p", "extra"}).error().Message(), "unknown flag extra");
  EXPECT_EQ(parseVolumeSetArgs(Words{"p", "--path"}).error().Message(), "--path requires a value");

  EXPECT_EQ(parseVolumeExpandArgs(Words{"v", "--max-depth", "x"}).error().Message(),
            "--max-depth: parsing \"x\": invalid syntax");
  EXPECT_EQ(parseVolumeExpandArgs(Words{"v", "w"}).error().Message(),
            "usage: zar volume expand ID [--parent ZAR] [--max-children N] [--max-depth N] [--json]");
  EXPECT_EQ(parseVolumeExpandArgs(Words{"v", "--max-children"}).error().Message(), "--max-children requires a value");
  auto expand = parseVolumeExpandArgs(Words{"--max-children=+5000", "v", "--max-depth", "-1"});
  ASSERT_TRUE(expand.has_value()) << expand.error().Message();
  EXPECT_EQ(expand->MaxChildren, 5000);
  EXPECT_EQ(expand->MaxDepth, -1);

  EXPECT_EQ(parseVolumeRmArgs(Words{"p", "--force"}).error().Message(), "unknown flag --force");
  EXPECT_EQ(parseVolumeRmArgs(Words{"p", "q"}).error().Message(), "usage: zar volume rm ID [--confirm] [--json]");
}

class VolumeCommandTest : public ContentProjectTest {
 protected:
  void SetUp() override {
    ContentProjectTest::SetUp();
    photos_ = fs::weakly_canonical(outside_.Path("photos")).string();
    fs::create_directories(photos_);
    testing::WriteFile(photos_ + "/a.jpg", "not really a jpeg\n");
  }
  testing::TempDir outside_;
  std::string photos_;
};

TEST_F(VolumeCommandTest, AddListSetAndCheck) {
  Ran add = Exec({"volume", "add", "photos", photos_});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "photos  " + photos_ + "\n");

  Ran list = Exec({"volume", "list", "ignored", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\"indexMode\": \"sharded\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"indexKey\": \"v-"), std::string::npos) << list.out;
  const std::string root = fs::canonical(Path("")).string();
  Ran lines = Exec({"volume", "list"});
  EXPECT_EQ(lines.out, "home  home  " + root + "\nphotos  " + photos_ + "\n");

  Ran nothing = Exec({"volume", "set", "photos"});
  EXPECT_EQ(nothing.code, 2);
  EXPECT_EQ(nothing.err, kSetUsageLine);
  Ran named = Exec({"volume", "set", "photos", "--name", "Photos"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(named.out, "photos  Photos  " + photos_ + "\n");
  // A new path keeps the name.
  const std::string moved = fs::weakly_canonical(outside_.Path("moved")).string();
  fs::create_directories(moved);
  Ran path = Exec({"volume", "set", "photos", "--path=" + moved});
  ASSERT_EQ(path.code, 0) << path.err;
  EXPECT_EQ(path.out, "photos  Photos  " + moved + "\n");
  ASSERT_EQ(Exec({"volume", "set", "photos", "--path", photos_}).code, 0);
  // Only the read-only choice changes: the name and the index mode stay.
  Ran ro = Exec({"volume", "set", "photos", "--read-only", "--json"});
  ASSERT_EQ(ro.code, 0) << ro.err;
  EXPECT_NE(ro.out.find("\"readOnly\": true"), std::string::npos) << ro.out;
  EXPECT_NE(ro.out.find("\"indexMode\": \"sharded\""), std::string::npos) << ro.out;
  EXPECT_NE(ro.out.find("\"name\": \"Photos\""), std::string::npos) << ro.out;

  Ran unknown = Exec({"volume", "set", "nope", "--writable"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "zar: volume \"nope\" not found\n");
  Ran home = Exec({"volume", "set", "home", "--read-only"});
  EXPECT_EQ(home.code, 1);
  EXPECT_EQ(home.err, "zar: config: volume id \"home\" is reserved\n");

  // A virtual volume has no path: its list line ends in the separator, and it keeps
  // the shared index.
  ASSERT_TRUE(base::MkdirAll(Path("src")).has_value());
  Ran virt = Exec({"volume", "add", "v", "--kind", "virtual", "--provider", "stub:demo", "--source", "@home/src"});
  ASSERT_EQ(virt.code, 0) << virt.err;
  EXPECT_EQ(virt.out, "v  stub:demo  @home/src\n");
  EXPECT_TRUE(Exec({"volume", "list"}).out.ends_with("\nv  \n"));
  Ran virt_mode = Exec({"volume", "set", "v", "--index-mode", "sharded"});
  EXPECT_EQ(virt_mode.code, 1);
  EXPECT_EQ(virt_mode.err, "zar: config: virtual volume \"v\" uses the shared index\n");

  Ran ok = Exec({"volume", "check", "photos"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "photos  " + photos_ + "  ok\n");
  fs::remove_all(photos_);
  Ran gone = Exec({"volume", "check", "photos"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.out, "photos  " + photos_ + "  not ok: volume path " + base::Quote(photos_) + " does not exist\n");
  Ran gone_json = Exec({"volume", "check", "--json", "photos"});
  EXPECT_EQ(gone_json.code, 1);
  EXPECT_NE(gone_json.out.find("\"ok\": false"), std::string::npos) << gone_json.out;
  Ran count = Exec({"volume", "check"});
  EXPECT_EQ(count.code, 2);
  EXPECT_EQ(count.err, "zar: usage: zar volume check ID [--json]\n");
}

TEST_F(VolumeCommandTest, ScanRenameRemoveAndMigrate) {
  ASSERT_EQ(Exec({"volume", "add", "photos", photos_, "--index-mode", "shared"}).code, 0);
  Ran scan = Exec({"volume", "scan", "photos", "--json"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_TRUE(scan.out.starts_with("Files        1\n")) << scan.out;
  Ran expand = Exec({"volume", "expand", "photos"});
  EXPECT_EQ(expand.code, 1);
  EXPECT_EQ(expand.err, "zar: volume \"photos\" is not virtual\n");

  Ran same = Exec({"volume", "rename", "photos", "photos"});
  EXPECT_EQ(same.code, 1);
  EXPECT_EQ(same.err, "zar: config: volume id unchanged\n");
  Ran renamed = Exec({"volume", "rename", "photos", "pics"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_EQ(renamed.out,
            "photos -> pics  files=1 fts=1 tags=0 folders=0 linkRefs=0 canvasRefs=0 articleRefs=0 bindings=0 "
            "objects=0 vectors=0 scanMeta=true\n");

  // A dry run changes nothing and reports the same counts each time.
  const std::string impact = "pics  files=1 fts=1 canvasRefs=0 articleRefs=0 linkRefs=0 scanMeta=true\n";
  for (int i = 0; i < 2; ++i) {
    Ran dry = Exec({"volume", "rm", "pics"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out, impact);
  }
  EXPECT_NE(Exec({"volume", "list"}).out.find("pics  "), std::string::npos);
  Ran removed = Exec({"volume", "rm", "--confirm", "pics"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, impact);
  EXPECT_EQ(Exec({"volume", "list"}).out.find("pics"), std::string::npos);
  Ran home = Exec({"volume", "rm", "home"});
  EXPECT_EQ(home.code, 1);
  EXPECT_EQ(home.err, "zar: config: volume \"home\" is reserved\n");
  Ran flag = Exec({"volume", "rm", "pics", "-f"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.err, "zar: unknown flag -f\n");

}

// A vector index holding the given source paths, each with one chunk.
void writeVectorIndex(const std::string& root, const std::vector<std::string>& paths) {
  vectors::Meta m;
  m.ID = "all";
  m.Name = "all";
  m.Model = "potion-base-8M";
  m.Dim = 2;
  auto st = vectors::Store::Create(root, m);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  for (const std::string& p : paths) {
    ASSERT_TRUE((*st)->ReplaceSourceWithHash(p, 1, base::Time::FromUnix(1), "h", {{0, "x"}}, {{1, 0}}).has_value());
  }
  ASSERT_TRUE((*st)->Close().has_value());
}

std::string sourcePaths(const std::string& root) {
  std::string out;
  if (FILE* p = ::popen(("sqlite3 '" + root + "/.zevarizov/vectors/all.sqlite' 'select path from sources order by path'").c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(VolumeCommandTest, VectorIndexSourcesFollowRenamesAndMigration) {
  ASSERT_EQ(Exec({"volume", "add", "photos", photos_, "--index-mode", "shared"}).code, 0);
  writeVectorIndex(dir_.Path(), {"@photos/a.jpg", "@photos/b/c.jpg", "@home/d.txt"});
  Ran renamed = Exec({"volume", "rename", "photos", "pics"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_NE(renamed.out.find(" vectors=2 "), std::string::npos) << renamed.out;
  EXPECT_EQ(sourcePaths(dir_.Path()), "@home/d.txt\n@pics/a.jpg\n@pics/b/c.jpg\n");

  ASSERT_EQ(::system(("sqlite3 '" + dir_.Path() + "/.zevarizov/vectors/all.sqlite' "
                      "\"update sources set path='d.txt' where path='@home/d.txt'\"").c_str()), 0);
  Ran migrate = Exec({"volume", "migrate-paths"});
  ASSERT_EQ(migrate.code, 0) << migrate.err;
  EXPECT_NE(migrate.out.find(" vectors=1 "), std::string::npos) << migrate.out;
  EXPECT_EQ(sourcePaths(dir_.Path()), "@home/d.txt\n@pics/a.jpg\n@pics/b/c.jpg\n");
}

TEST_F(VolumeCommandTest, MigratePathsRewritesBareDocumentPaths) {
  testing::WriteFile(Path("c.canvas"), R"({"nodes":[{"id":"f","type":"file","file":"pics/x.png","x":1}]})");
  testing::WriteFile(Path("pics/x.png"), "p");
  ASSERT_EQ(Exec({"scan"}).code, 0);
  Ran migrate = Exec({"volume", "migrate-paths"});
  ASSERT_EQ(migrate.code, 0) << migrate.err;
  EXPECT_EQ(migrate.out,
            "canvasRefs=0 articleRefs=0 linkRefs=0 tags=0 folders=0 bindings=0 objects=0 vectors=0 canvasJson=1 "
            "articleJson=0 linkJson=0 siteTreeJson=0 layoutJson=0\n");
  EXPECT_NE(testing::ReadFile(Path("c.canvas")).find("\"@home/pics/x.png\""), std::string::npos);
  Ran again = Exec({"volume", "migrate-paths", "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("\"canvasJson\": 0"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace zar::cli
