// Path resolution: the outcomes by input, the member-file and write-target checks, the
// destination folder and the index row of a path in either stored form.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/reads/project_reads.h"
#include "app/save/project_saves.h"
#include "app/errors.h"
#include "app/volumes/project_volumes.h"
#include "base/pathutil.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/index/virtualfiles.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::Bg;
using testing::ProjectTest;

class ResolveTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ext_ = Outside("ext");
    AddVolume("ext", ext_);
    AddVolume("ro", Outside("ro"), "", true);
    AddVirtual("vv", "plugin:zip", "@home/archives");
    Open();
  }
  // Links out of the project (into out, an outside folder), into its .zevarizov, into the
  // other volume and within the home volume, beside the files they point at.
  void PlantLinks(const std::string& out) {
    WriteFile(out + "/s.txt", "outside");
    WriteFile(root_ + "/.zevarizov/s.txt", "reserved");
    WriteFile(root_ + "/a.txt", "a");
    ASSERT_TRUE(base::MkdirAll(root_ + "/b").has_value());
    auto link = [](const std::string& target, const std::string& at) {
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    };
    link("../.zevarizov", root_ + "/b/zl");
    link("../.zevarizov/s.txt", root_ + "/b/zf.txt");
    link("../.zevarizov/new.txt", root_ + "/b/dangling.txt");
    link("../.zevarizov/newdir", root_ + "/b/dd");
    link(out + "/s.txt", root_ + "/b/of.txt");
    link(out, root_ + "/b/od");
    link(ext_, root_ + "/b/ext");
    link("../a.txt", root_ + "/b/alias.txt");
    link(root_ + "/.zevarizov", ext_ + "/zl");
    link(root_, ext_ + "/home");
  }
  std::string ext_;
};

TEST_F(ResolveTest, OutcomesByInput) {
  struct Case {
    std::string in, volume, rel, abs, canonical;
  };
  const Case cases[] = {
      {"", "home", "", root_, "@home"},
      {"   ", "home", "", root_, "@home"},
      {"@home", "home", "", root_, "@home"},
      {"@home/", "home", "", root_, "@home"},
      {"./", "home", "", root_, "@home"},
      {"/", "home", "", root_, "@home"},
      {"a\\b", "home", "a/b", root_ + "/a/b", "@home/a/b"},
      {" ./a/b ", "home", "a/b", root_ + "/a/b", "@home/a/b"},
      {"docs\\notes\\a.txt", "home", "docs/notes/a.txt", root_ + "/docs/notes/a.txt", "@home/docs/notes/a.txt"},
      {"a/../b", "home", "b", root_ + "/b", "@home/b"},
      {"@ext", "ext", "", ext_, "@ext"},
      {"@ext/", "ext", "", ext_, "@ext"},
      {"@ext/a/b", "ext", "a/b", ext_ + "/a/b", "@ext/a/b"},
      {"@ext/.zevarizov/x", "ext", ".zevarizov/x", ext_ + "/.zevarizov/x", "@ext/.zevarizov/x"},
  };
  for (const auto& c : cases) {
    auto rp = engine_->core().resolveIO(c.in);
    ASSERT_TRUE(rp.has_value()) << c.in << ": " << rp.error().Message();
    EXPECT_EQ(rp->volume, c.volume) << c.in;
    EXPECT_EQ(rp->rel, c.rel) << c.in;
    EXPECT_EQ(rp->abs, c.abs) << c.in;
    EXPECT_EQ(rp->canonical, c.canonical) << c.in;
    EXPECT_EQ(rp->root, c.volume == "home" ? root_ : ext_) << c.in;
    EXPECT_FALSE(rp->isVirtual) << c.in;
  }
}

TEST_F(ResolveTest, RefusalsByInput) {
  struct Case {
    std::string in;
    const Sentinel* err;
    std::string message;
  };
  const Case cases[] = {
      {"..", &files::ErrPathEscapes, "path escapes project root"},
      {"../x", &files::ErrPathEscapes, "path escapes project root"},
      {"a/../../b", &files::ErrPathEscapes, "path escapes project root"},
      {"@ext/../x", &files::ErrPathEscapes, "path escapes project root"},
      {"..\\x", &files::ErrPathEscapes, "path escapes project root"},
      {"@", &files::ErrInvalidZarPath, "invalid zar path"},
      {"@/x", &files::ErrInvalidZarPath, "invalid zar path"},
      {"@nosuch/a", &files::ErrUnknownVolume, "unknown volume: nosuch"},
      {".zevarizov", &files::ErrReservedPath, "path is reserved by zar"},
      {".zevarizov/config.toml", &files::ErrReservedPath, "path is reserved by zar"},
      {"@home/.zevarizov/x", &files::ErrReservedPath, "path is reserved by zar"},
  };
  for (const auto& c : cases) {
    auto rp = engine_->core().resolveIO(c.in);
    ASSERT_FALSE(rp.has_value()) << c.in;
    EXPECT_TRUE(rp.error().Is(*c.err)) << c.in << ": " << rp.error().Message();
    EXPECT_EQ(rp.error().Message(), c.message) << c.in;
  }
  auto pub = engine_->Volumes().Resolve("a\\b").value();
  EXPECT_EQ(pub, std::make_tuple(root_ + "/a/b", std::string("home"), std::string("a/b")));
}

TEST_F(ResolveTest, VirtualPathsResolveThroughTheVirtualIndex) {
  auto root = engine_->core().resolveIO("@vv").value();
  EXPECT_TRUE(root.isVirtual);
  EXPECT_EQ(root.canonical, "@vv");
  EXPECT_EQ(root.abs, "");
  EXPECT_EQ(root.root, "");
  // Never expanded into the index: not found.
  EXPECT_TRUE(engine_->core().resolveIO("@vv/c.zip/d/m.txt").error().Is(files::ErrNotFound));

  files::VirtualRecord member;
  member.Volume = "vv";
  member.ParentZar = "@vv/c.zip/d";
  member.Path = "@vv/c.zip/d/m.txt";
  member.Name = "m.txt";
  std::vector<files::VirtualRecord> rows{member};
  ASSERT_TRUE(Shared()->UpsertVirtualBatch(rows).has_value());
  auto rp = engine_->core().resolveIO("@vv/c.zip/d/m.txt");
  ASSERT_TRUE(rp.has_value()) << rp.error().Message();
  EXPECT_TRUE(rp->isVirtual);
  EXPECT_EQ(rp->rel, "c.zip/d/m.txt");
  EXPECT_EQ(rp->canonical, "@vv/c.zip/d/m.txt");
  EXPECT_EQ(rp->parent, "@vv/c.zip/d");
  EXPECT_EQ(rp->childRel, "d/m.txt");
  EXPECT_EQ(rp->virtualRecord.Name, "m.txt");
  EXPECT_EQ(rp->abs, "");
  // Present in the virtual index, but no file on disk to read.
  EXPECT_TRUE(engine_->core().resolvedMemberFile("@vv/c.zip/d/m.txt").error().Is(files::ErrNotFound));
  auto lk = engine_->lock();
  EXPECT_FALSE(engine_->core().writableAbsLocked("@vv/c.zip/d/m.txt").has_value());
  EXPECT_FALSE(engine_->core().writableZarDirLocked("@vv").has_value());
}

TEST_F(ResolveTest, MemberFileRefusesOfflineBeforeDirectory) {
  MarkScanned(*Shared(), "ext");
  WriteFile(ext_ + "/a.txt", "x");
  EXPECT_TRUE(engine_->core().resolvedMemberFile("@ext/a.txt").has_value());
  EXPECT_TRUE(engine_->core().resolvedMemberFile("@ext").error().Is(files::ErrIsDirectory));
  EXPECT_TRUE(engine_->core().resolvedMemberFile("").error().Is(files::ErrIsDirectory));
  VolumeLooks before;
  EXPECT_TRUE(engine_->core().resolvedMemberFile("@ext/a.txt", &before).has_value());
  EXPECT_TRUE(before.online("ext"));
  ASSERT_TRUE(base::RemoveAll(ext_).has_value());
  // Resolution never looks at the target; the read refusal does.
  EXPECT_TRUE(engine_->core().resolveIO("@ext/a.txt").has_value());
  EXPECT_TRUE(engine_->core().resolvedMemberFile("@ext/a.txt").error().Is(ErrVolumeOffline));
  // A batch keeps only the looks that found a volume online: each of its reads is refused.
  VolumeLooks batch;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(engine_->core().resolvedMemberFile("@ext/a.txt", &batch).error().Is(ErrVolumeOffline)) << i;
  }
  EXPECT_FALSE(batch.online("ext"));
  auto r = engine_->core().resolvedMemberFile("@ext");
  EXPECT_TRUE(r.error().Is(ErrVolumeOffline));
  EXPECT_EQ(r.error().Message(), "volume is offline: \"ext\"");
}

TEST_F(ResolveTest, WriteTargetsAndDestinationFolders) {
  auto lk = engine_->lock();
  auto ro = engine_->core().writableAbsLocked("@ro/a.txt");
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().Message(), "volume is read-only: \"ro\"");
  auto w = engine_->core().writableAbsLocked("@ext/a.txt");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->first, ext_ + "/a.txt");
  EXPECT_EQ(w->second.canonical, "@ext/a.txt");

  auto p = engine_->core().ensureWritableParentLocked("deep/er/file.txt");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_TRUE(base::Stat(root_ + "/deep/er").value().IsDir());
  EXPECT_FALSE(base::Exists(root_ + "/deep/er/file.txt"));
  lk.unlock();

  WriteFile(root_ + "/f.txt", "x");
  EXPECT_EQ(engine_->Volumes().WritableZarDir("").value(), "@home");
  EXPECT_EQ(engine_->Volumes().WritableZarDir("@ext").value(), "@ext");
  EXPECT_EQ(engine_->Volumes().WritableZarDir("deep\\er").value(), "@home/deep/er");
  EXPECT_TRUE(engine_->Volumes().WritableZarDir("f.txt").error().Is(files::ErrNotDirectory));
  EXPECT_TRUE(engine_->Volumes().WritableZarDir("missing").error().Is(files::ErrNotFound));
  EXPECT_TRUE(engine_->Volumes().WritableZarDir("@ro").error().Is(ErrVolumeReadOnly));
}

// Links may lead anywhere; what decides is where the path really lies, for reads, for
// writes over existing files and for new files alike. The index still names the link.
TEST_F(ResolveTest, LinksAreFollowedToWhereThePathReallyLies) {
  const std::string out = Outside("out");
  PlantLinks(out);

  const std::string reserved = "path is reserved by zar", escapes = "path escapes project root";
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {"b/zl", reserved},           {"b/zl/s.txt", reserved},          {"b/zl/new.txt", reserved},
      {"b/zl/new/deeper.txt", reserved}, {"b/zf.txt", reserved},       {"b/dangling.txt", reserved},
      {"b/dd/x.txt", reserved},     {"@ext/zl/s.txt", reserved},       {"b/of.txt", escapes},
      {"b/od/s.txt", escapes},      {"b/od/new.txt", escapes},         {"b/ext/x.txt", escapes},
      {"@ext/home/a.txt", escapes},
  };
  for (const auto& c : cases) {
    auto rp = engine_->core().resolveIO(c.path);
    ASSERT_FALSE(rp.has_value()) << c.path;
    EXPECT_EQ(rp.error().Message(), c.message) << c.path;
    {
      auto lk = engine_->lock();
      auto w = engine_->core().writableAbsLocked(c.path);
      ASSERT_FALSE(w.has_value()) << c.path;
      EXPECT_EQ(w.error().Message(), c.message) << c.path;
      auto p = engine_->core().ensureWritableParentLocked(c.path);
      ASSERT_FALSE(p.has_value()) << c.path;
      EXPECT_EQ(p.error().Message(), c.message) << c.path;
    }
    auto read = engine_->Reads().Content(Bg(), c.path, 0, 0);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().Message(), c.message) << c.path;
    auto saved = engine_->Saves().Save(Bg(), c.path, "pwned", Precondition{});
    ASSERT_FALSE(saved.has_value()) << c.path;
    EXPECT_TRUE(saved.error().Message().find(c.message) != std::string::npos) << saved.error().Message();
    // The name alone still resolves, for the index's own rows of the link.
    EXPECT_TRUE(engine_->core().resolveNameIO(c.path).has_value()) << c.path;
  }
  EXPECT_EQ(zar::testing::ReadFile(out + "/s.txt"), "outside");
  EXPECT_EQ(zar::testing::ReadFile(root_ + "/.zevarizov/s.txt"), "reserved");
  EXPECT_FALSE(base::Exists(root_ + "/.zevarizov/new.txt"));
  EXPECT_FALSE(base::Exists(root_ + "/.zevarizov/new"));
  EXPECT_FALSE(base::Exists(root_ + "/.zevarizov/newdir"));
  EXPECT_FALSE(base::Exists(out + "/new.txt"));

  // A link that stays inside its volume resolves as the path it is named by.
  auto alias = engine_->core().resolveIO("b/alias.txt");
  ASSERT_TRUE(alias.has_value()) << alias.error().Message();
  EXPECT_EQ(alias->abs, root_ + "/b/alias.txt");
  EXPECT_EQ(engine_->Reads().Content(Bg(), "b/alias.txt", 0, 0).value().Data, "a");
  // A volume's own .zevarizov is an ordinary folder of that volume.
  WriteFile(ext_ + "/.zevarizov/x.txt", "x");
  ASSERT_EQ(::symlink(".zevarizov", (ext_ + "/own").c_str()), 0);
  EXPECT_TRUE(engine_->core().resolveIO("@ext/own/x.txt").has_value());
}

// An operation on an entry itself (its record, stat, a rename, move or trash) follows
// the folders it lies in, never the entry: a link is the link, wherever it points.
TEST_F(ResolveTest, EntriesAreConfinedByTheFoldersTheyLieIn) {
  const std::string out = Outside("out");
  PlantLinks(out);

  for (const std::string name : {"zl", "zf.txt", "dangling.txt", "of.txt", "od", "ext"}) {
    const std::string path = "b/" + name;
    auto rp = engine_->core().resolveEntryIO(path);
    ASSERT_TRUE(rp.has_value()) << path << ": " << rp.error().Message();
    EXPECT_EQ(rp->abs, root_ + "/" + path);
    {
      auto lk = engine_->lock();
      auto w = engine_->core().writableEntryLocked(path);
      ASSERT_TRUE(w.has_value()) << path << ": " << w.error().Message();
      EXPECT_EQ(base::Base(w->first), name);
    }
    auto st = engine_->Reads().Stat(path);
    ASSERT_TRUE(st.has_value()) << path << ": " << st.error().Message();
    EXPECT_TRUE(st->IsSymlink) << path;
    // Reading or writing through the same path is still refused.
    EXPECT_FALSE(engine_->core().resolveIO(path).has_value()) << path;
  }
  EXPECT_TRUE(engine_->core().resolveEntryIO("@ext/zl").has_value());

  const std::string reserved = "path is reserved by zar", escapes = "path escapes project root";
  const std::pair<std::string, std::string> refused[] = {
      {"b/zl/s.txt", reserved},    {"b/zl/new.txt", reserved},  {"@ext/zl/s.txt", reserved},
      {"b/od/s.txt", escapes},     {"b/od/new/x.txt", escapes}, {"b/ext/x.txt", escapes},
      {"@ext/home/a.txt", escapes}, {".zevarizov/s.txt", reserved},
  };
  for (const auto& [path, message] : refused) {
    auto rp = engine_->core().resolveEntryIO(path);
    ASSERT_FALSE(rp.has_value()) << path;
    EXPECT_EQ(rp.error().Message(), message) << path;
    {
      auto lk = engine_->lock();
      auto w = engine_->core().writableEntryLocked(path);
      ASSERT_FALSE(w.has_value()) << path;
      EXPECT_EQ(w.error().Message(), message) << path;
    }
    auto st = engine_->Reads().Stat(path);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().Message(), message) << path;
  }
}

TEST_F(ResolveTest, IndexRowInEitherStoredForm) {
  auto st = Shared();
  ASSERT_TRUE(st->Upsert(Rec("home", "a.txt")).has_value());
  ASSERT_TRUE(st->Upsert(Rec("ext", "@ext/b.txt")).has_value());
  auto home = engine_->core().resolveIO("a.txt").value();
  auto found = getIndexRecord(*st, home);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Name, "a.txt");
  auto missing = getIndexRecord(*st, engine_->core().resolveIO("zzz.txt").value());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Only the bare-path row of a home file is the older form; another volume's row is
  // always canonical and stays.
  ASSERT_TRUE(deleteLegacyIndexRecord(*st, home).has_value());
  EXPECT_FALSE(getIndexRecord(*st, home).value().has_value());
  auto ext = engine_->core().resolveIO("@ext/b.txt").value();
  ASSERT_TRUE(deleteLegacyIndexRecord(*st, ext).has_value());
  EXPECT_EQ(st->AllVolume("ext").value().size(), 1u);
}

}  // namespace
}  // namespace zar::app
