#include "files/docs/layout.h"

#include <gtest/gtest.h>

#include "../fixtures/docs/golden.h"
#include "base/fsutil.h"
#include "tempdir.h"

namespace zar::files {
namespace {

using testing::ExpectGolden;
using testing::ReadDocFixture;
using testing::TempDirTest;

std::string encode(const Layout& l) {
  auto text = json::Encode(l);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

TEST(LayoutTest, StarterAndProjectDefaultParse) {
  EXPECT_EQ(DefaultLayout().size(), 194u);
  auto d = ParseLayout(DefaultLayout());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(encode(*d),
            R"({"kind":"html","slots":[{"id":"body","label":"Body","required":true,"type":"file"}],"title":"Layout",)"
            R"("views":[{"id":"desktop","label":"Desktop"}]})");
  auto bytes = base::ReadFileLimited(std::string(ZAR_SOURCE_DIR) + "/layouts/default.html.layout", 1 << 20);
  ASSERT_TRUE(bytes.has_value());
  auto l = ParseLayout(*bytes);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(layoutIndexText(*l),
            "Default HTML page\nhtml\ndesktop\ntablet\nmobile\nhero\nbody\ncaption\nextras\nExtra files\n"
            "_zar/layouts/default.html\ntemplate\n_zar/layouts/default.css\nstylesheet\nmenu\nnav\n");
}

TEST(LayoutTest, EdgeDocumentNormalisesToGolden) {
  auto l = ParseLayout(ReadDocFixture("edge.layout"));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const LayoutSlot& body = (*l->Slots)[0];
  EXPECT_EQ(body.Label, "Body");  // Label fills the field and is not kept as unknown too
  EXPECT_EQ(body.Extra.count("Label"), 0u);
  EXPECT_EQ((*l->Views)[0].MinWidth, 0);
  EXPECT_FALSE((*l->Views)[0].MaxWidth.has_value());
  ExpectGolden("edge.layout.golden", encode(*l) + "\n");
  auto again = ParseLayout(encode(*l));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode(*again), encode(*l));
  std::vector<StructuredRef> want = {
      {"layout", "/assets/0/file", "template", "@home/_zar/layouts/page.html"},
      {"layout", "/assets/1/file", "", "@home/_zar/layouts/page.css"},
      {"layout", "/assets/2/file", "logo", "/img/logo.svg"},  // refused by the stored form: kept as written
  };
  EXPECT_EQ(layoutFileRefs(*l), want);
}

TEST(LayoutTest, ParseCases) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"", false},
      {R"({"views":[{"id":"a","maxWidth":-1}]})", false},
      {R"({"views":[{"id":"a","minWidth":-1}]})", false},
      {R"({"views":[{"id":"a","minWidth":1.5}]})", false},
      {R"({"views":[{"id":"a"},{"id":"a"}]})", false},
      {R"({"views":[{"id":"a","regions":[{"id":"r"},{"id":"r"}]}]})", true},
      {R"({"views":[{"id":"a","regions":[{"slots":[]}]}]})", false},
      {R"({"slots":[{"id":"s","views":["nope"]}]})", false},
      {R"({"slots":[{"id":"s","views":["v"]}],"views":[{"id":"v"}]})", true},
      {R"({"slots":[{"id":"s"},{"id":"s"}]})", false},
      {R"({"slots":[{"id":"s","required":"yes"}]})", false},
      {R"({"assets":[{"file":" "}]})", false},
      {R"({"assets":[{"file":"../x.css"}]})", false},
      {R"({"assets":[{"file":"C:\\x.css"}]})", false},
      {R"({"assets":[{"file":"@"}]})", false},
      {R"({"assets":[{"file":"@home/_zar/layouts/default.css"}]})", true},
      {R"({"assets":[{"file":"_zar/layouts/default.css"}]})", true},
      {R"({"each":[{"id":"m"},{"id":"m"}]})", false},
      {R"({"each":[{"source":"nav"}]})", false},
      {R"({"title":7})", false},
      {R"({"views":{}})", false},
  };
  for (const Case& c : cases) {
    auto r = ParseLayout(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrReadLayout)) << c.json;
    }
  }
}

TEST(LayoutTest, WritingDropsFalseRequiredAndNullLists) {
  auto l = ParseLayout(R"({"slots":[{"id":"s","required":false,"accept":null,"views":[]}],"views":null})");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(encode(*l), R"({"slots":[{"id":"s","views":[]}]})");
}

class LayoutInspectorTest : public TempDirTest {};

TEST_F(LayoutInspectorTest, StructuredReferencesAlwaysDetermined) {
  LayoutInspector in;
  std::string doc = R"({"title":"L","assets":[{"role":"template","file":"t.html"}]})";
  Write("a.layout", doc);
  FileContext ctx;
  ctx.Root = dir_;
  ctx.RelPath = "a.layout";
  ctx.AbsPath = Path("a.layout");
  ctx.Info = *base::Lstat(ctx.AbsPath);
  ASSERT_TRUE(in.Supports(ctx));
  Record rec;
  rec.Size = static_cast<int64_t>(doc.size());
  ASSERT_TRUE(in.Inspect(ctx, rec).has_value());
  EXPECT_EQ(ctx.Text, "L\nt.html\ntemplate\n");
  EXPECT_TRUE(rec.StructuredRefsOK);
  EXPECT_EQ(rec.StructuredRefs,
            (std::vector<StructuredRef>{{"layout", "/assets/0/file", "template", "@home/t.html"}}));

  // Over 1 MiB: ReadLayout opens it, the scan's held text (1 MiB) does not match, no index.
  std::string big = doc + std::string(1100000, ' ');
  Write("big.layout", big);
  EXPECT_TRUE(ReadLayout(dir_, "big.layout").has_value());
  FileContext bctx = ctx;
  bctx.RelPath = "big.layout";
  bctx.AbsPath = Path("big.layout");
  bctx.Text = big.substr(0, 1048576);
  Record brec;
  brec.Size = static_cast<int64_t>(big.size());
  ASSERT_TRUE(in.Inspect(bctx, brec).has_value());
  EXPECT_FALSE(bctx.Text.has_value());
  EXPECT_TRUE(brec.StructuredRefsOK);
  EXPECT_TRUE(brec.StructuredRefs.empty());
}

}  // namespace
}  // namespace zar::files
