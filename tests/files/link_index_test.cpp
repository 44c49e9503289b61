#include "files/refs/link_index.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fsutil.h"
#include "files/docs/linkformat.h"
#include "files/index/record.h"
#include "tempdir.h"

namespace {

using namespace zar;
using namespace zar::files;
using zar::files::testing::TempDirTest;

class LinkInspectorTest : public TempDirTest {
 protected:
  FileContext Context(const std::string& rel) {
    FileContext ctx;
    ctx.Root = dir_;
    ctx.RelPath = rel;
    ctx.AbsPath = Path(rel);
    ctx.Volumes = {VolumeRoot{"home", dir_}};
    auto info = base::Lstat(ctx.AbsPath);
    if (info) ctx.Info = *info;
    ctx.Text = "earlier text";
    return ctx;
  }
  // Runs the inspector as the scanner does: only where it applies.
  std::optional<Record> Run(const std::string& rel) {
    LinkInspector in;
    auto ctx = Context(rel);
    if (!in.Supports(ctx)) return std::nullopt;
    Record rec;
    rec.Size = ctx.Info ? ctx.Info->size : 0;
    EXPECT_TRUE(in.Inspect(ctx, rec).has_value());
    EXPECT_EQ(ctx.Text, "");
    EXPECT_TRUE(rec.LinkOK);
    EXPECT_EQ(rec.Mime, kLinkMime);
    return rec;
  }
};

TEST_F(LinkInspectorTest, RecordsTheStateOfEachLinkFile) {
  Write("docs/a.txt", "hello");
  Write("good.zlink", MarshalLink("docs/a.txt", "file", std::nullopt).value());
  Write("gone.zlink", MarshalLink("docs/none.txt", "file", std::nullopt).value());
  Write("v2.zlink", "ZAR-LINK/2\n{\"target\":\"@home/docs/a.txt\",\"targetKind\":\"file\"}");
  Write("huge.zlink", "ZAR-LINK/1\n{\"target\":\"@home/docs/a.txt\",\"targetKind\":\"file\"}" + std::string(5000, ' '));

  auto good = Run("good.zlink");
  ASSERT_TRUE(good && good->Link);
  EXPECT_EQ(good->Link->Target, "@home/docs/a.txt");
  EXPECT_EQ(good->Link->TargetKind, "file");
  EXPECT_EQ(good->Link->Resolved, "@home/docs/a.txt");
  EXPECT_EQ(good->Link->State, LinkOK);

  auto gone = Run("gone.zlink");
  ASSERT_TRUE(gone && gone->Link);
  EXPECT_EQ(gone->Link->State, LinkMissing);

  auto v2 = Run("v2.zlink");
  ASSERT_TRUE(v2 && v2->Link);
  EXPECT_EQ(v2->Link->State, LinkUnsupported);

  // Oversized: never read, but the index still holds a state for it.
  auto huge = Run("huge.zlink");
  ASSERT_TRUE(huge && huge->Link);
  EXPECT_EQ(huge->Link->State, LinkInvalid);
  EXPECT_EQ(huge->Link->Target, "");
}

TEST_F(LinkInspectorTest, SkipsOrdinaryFilesAndSymlinks) {
  Write("plain.txt", "not a link");
  Write("empty", "");
  Write("real.zlink", MarshalLink("plain.txt", "file", std::nullopt).value());
  Symlink(Path("real.zlink"), "alias.zlink");
  EXPECT_FALSE(Run("plain.txt"));
  EXPECT_FALSE(Run("empty"));
  EXPECT_FALSE(Run("alias.zlink"));
  EXPECT_TRUE(Run("real.zlink"));

  // A record flagged as a symlink is left alone even when asked directly.
  LinkInspector in;
  auto ctx = Context("real.zlink");
  Record rec;
  rec.Symlink = true;
  ASSERT_TRUE(in.Inspect(ctx, rec).has_value());
  EXPECT_FALSE(rec.LinkOK);
  EXPECT_FALSE(rec.Link.has_value());
}

}  // namespace
