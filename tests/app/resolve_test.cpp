// Path resolution: the outcomes by input, the member-file and write-target checks, the
// destination folder and the index row of a path in either stored form.
#include <gtest/gtest.h>

#include "app/engine.h"
#include "app/errors.h"
#include "files/index/errors.h"
#include "files/index/virtualfiles.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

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
  ASSERT_TRUE(base::RemoveAll(ext_).has_value());
  // Resolution never looks at the target; the read refusal does.
  EXPECT_TRUE(engine_->core().resolveIO("@ext/a.txt").has_value());
  EXPECT_TRUE(engine_->core().resolvedMemberFile("@ext/a.txt").error().Is(ErrVolumeOffline));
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

  ASSERT_TRUE(deleteIndexRecord(*st, home).has_value());
  EXPECT_FALSE(getIndexRecord(*st, home).value().has_value());
  auto ext = engine_->core().resolveIO("@ext/b.txt").value();
  ASSERT_TRUE(deleteIndexRecord(*st, ext).has_value());
  EXPECT_TRUE(st->AllVolume("ext").value().empty());
}

}  // namespace
}  // namespace zar::app
