#include "files/docs/article.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "../fixtures/docs/golden.h"
#include "files/docs/canvas.h"
#include "files/docs/layout.h"
#include "files/docs/note.h"
#include "files/docs/sitetree.h"
#include "tempdir.h"

namespace zar::files {
namespace {

using testing::ExpectGolden;
using testing::ReadDocFixture;
using testing::TempDirTest;

std::string encode(const Article& a) {
  auto text = json::Encode(a);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

TEST(ArticleTest, StartersParseAndHaveTheirSizes) {
  EXPECT_EQ(DefaultArticle().size(), 190u);
  EXPECT_EQ(DefaultNote().size(), 40u);
  auto a = ParseArticle(DefaultArticle());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(articleIndexText(*a),
            "Untitled\nThis article is a linear view of the project.\n\nAdd text, or attach files that already "
            "exist.\n");
  auto n = ParseNote(DefaultNote());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(noteIndexText(*n), "Untitled\n");
}

TEST(ArticleTest, EdgeDocumentNormalisesToGolden) {
  auto a = ParseArticle(ReadDocFixture("edge.article"));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Title, "  Spaced title  ");  // kept as written
  EXPECT_TRUE(a->Authors && a->Authors->empty());
  EXPECT_FALSE(a->Tags.has_value());
  ExpectGolden("edge.article.golden", encode(*a) + "\n");
  auto indented = json::EncodeIndentedLine(*a);
  ASSERT_TRUE(indented.has_value());
  ExpectGolden("edge.article.indented.golden", *indented);
  // The normalised form is a fixed point.
  auto again = ParseArticle(*indented);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode(*again), encode(*a));
  EXPECT_EQ(articleIndexText(*a), "  Spaced title  \nnews\na&b\nCap\nAlt\nBody \u2028 text\n");
}

TEST(ArticleTest, WritesKeysInByteOrder) {
  auto a = ParseArticle(
      R"({"zeta":1,"title":"T","blocks":[{"type":"text","text":"x","k":[]}],"authors":[]})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(encode(*a), R"({"authors":[],"blocks":[{"k":[],"text":"x","type":"text"}],"title":"T","zeta":1})");
}

TEST(ArticleTest, ParseCases) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"title":"T","blocks":[]})", true},
      {R"({"title":"T"})", false},
      {R"({"title":"T","blocks":null})", false},
      {R"({"title":"   ","blocks":[]})", false},
      {R"({"title":"T","blocks":[{"type":"text"}]})", false},
      {R"({"title":"T","blocks":[{"type":"text","text":""}]})", true},
      {R"({"title":"T","blocks":[{"type":"text","text":null}]})", true},
      {R"({"title":"T","blocks":[{"type":"image"}]})", true},
      {R"({"title":"T","blocks":[{"type":""}]})", false},
      {R"({"title":"T","blocks":[{"type":"file"}]})", false},
      {R"({"title":"T","blocks":[{"id":"a","type":"image"},{"id":"a","type":"image"}]})", false},
      {R"({"title":"T","blocks":[{"type":"image"},{"type":"image"}]})", true},
      {R"({"Title":"T","blocks":[]})", false},
      {R"({"title":5,"blocks":[]})", false},
      {R"({"title":"T","blocks":[],"tags":[{}]})", false},
      {R"({"title":"T","blocks":["x"]})", false},
      {R"({"title":"T","blocks":[null]})", false},
      {R"({"title":"T","blocks":[],"title":"  "})", false},  // the later key counts
      {R"([])", false},
      {R"(null)", false},
      {"", false},
      {R"({"title":"T","blocks":[)", false},
      {R"({"title":"T","blocks":[]} x)", false},
  };
  for (const Case& c : cases) {
    auto a = ParseArticle(c.json);
    EXPECT_EQ(a.has_value(), c.ok) << c.json;
    if (!a) {
      EXPECT_TRUE(a.error().Is(ErrReadArticle)) << c.json;
    }
  }
}

TEST(ArticleTest, TextBlockWrittenWithEmptyTextAndCapitalTitleKept) {
  auto a = ParseArticle(R"({"title":"T","Title":"U","blocks":[{"type":"text","text":null}]})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(encode(*a), R"({"Title":"U","blocks":[{"text":"","type":"text"}],"title":"T"})");
}

TEST(ArticleTest, HugeAndDeepInputsFailCleanly) {
  std::string many = R"({"title":"T","blocks":[)";
  for (int i = 0; i < 100000; ++i) many += R"({"type":"x"},)";
  many += R"({"type":"x"}]})";
  auto a = ParseArticle(many);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Blocks->size(), 100001u);
  std::string deep = R"({"title":"T","blocks":[],"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_TRUE(ParseArticle(deep).error().Is(ErrReadArticle));
  std::string bad_utf8 = std::string(R"({"title":"a)") + "\xff" + R"(","blocks":[]})";
  auto fixed = ParseArticle(bad_utf8);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->Title, "a\xEF\xBF\xBD");
}

TEST(NoteTest, ParseAndIndexText) {
  auto n = ParseNote(R"({"title":"  word  ","body":"   ","x":1})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Title, "word");
  EXPECT_EQ(noteIndexText(*n), "word\n");
  EXPECT_EQ(n->Extra.count("x"), 1u);
  EXPECT_EQ(noteIndexText(*ParseNote(R"({"title":"t","body":"b c"})")), "t\nb c\n");
  for (const char* bad : {R"({"title":" "})", R"({"body":"x"})", R"({"title":1})", R"({"title":"t","body":2})",
                          "[]", "{"}) {
    auto r = ParseNote(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(ErrReadNote));
  }
}

TEST(ArticleTest, FileTargetCandidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ArticleFileCandidates("notes/a.article", "pic.png"), (V{"notes/pic.png", "pic.png"}));
  EXPECT_EQ(ArticleFileCandidates("a.article", " pic.png "), (V{"pic.png"}));
  EXPECT_EQ(ArticleFileCandidates("notes/a.article", "../pic.png"), (V{"pic.png"}));
  EXPECT_EQ(ArticleFileCandidates("notes/a.article", "../../pic.png"), V{});
  EXPECT_EQ(ArticleFileCandidates("notes/a.article", "/etc/passwd"), V{});
  EXPECT_EQ(ArticleFileCandidates("notes/a.article", "C:\\x.png"), V{});
  EXPECT_EQ(ArticleFileCandidates("notes/a.article", "@media/clip.mp4"), (V{"@media/clip.mp4"}));
  EXPECT_EQ(ArticleFileCandidates("notes/a.article", "@"), V{});
  EXPECT_EQ(ArticleFileCandidates("@home/notes/a.article", "pic.png"), (V{"@home/notes/pic.png", "pic.png"}));
  EXPECT_EQ(ArticleFileTarget("notes/a.article", "x/../y.png"), "notes/y.png");
  EXPECT_FALSE(ArticleFileTarget("a.article", "..").has_value());
}

class ArticleDiskTest : public TempDirTest {};

TEST_F(ArticleDiskTest, ResolvesArticleRelativeThenProjectRelative) {
  EXPECT_EQ(ResolveArticleFile(dir_, "notes/a.article", "pic.png"), "notes/pic.png");
  EXPECT_EQ(ExistingArticleFile(dir_, "notes/a.article", "pic.png"), "");
  Write("pic.png", "p");
  EXPECT_EQ(ResolveArticleFile(dir_, "notes/a.article", "pic.png"), "pic.png");
  Write("notes/pic.png", "p");
  EXPECT_EQ(ResolveArticleFile(dir_, "notes/a.article", "pic.png"), "notes/pic.png");
  EXPECT_EQ(ResolveArticleFile("", "notes/a.article", "zzz.png"), "notes/zzz.png");
  EXPECT_EQ(ExistingArticleFile("", "notes/a.article", "pic.png"), "");
  EXPECT_EQ(ResolveArticleFile(dir_, "notes/a.article", "@home/pic.png"), "@home/pic.png");
  EXPECT_FALSE(ResolveArticleFile(dir_, "notes/a.article", "/pic.png").has_value());
}

TEST_F(ArticleDiskTest, FileReferencesUseStoredTargetsAndBlockLabels) {
  Write("pic.png", "p");
  auto a = ParseArticle(R"({"title":"T","blocks":[{"type":"text","text":"x"},
      {"type":"file","file":"pic.png"},{"id":"b","type":"file","file":"gone.png"},
      {"id":"c","type":"file","file":"C:/x"},{"id":"d","type":"file","file":"@media/v.mp4"}]})");
  ASSERT_TRUE(a.has_value());
  std::vector<ArticleRef> want = {{"#1", "@home/pic.png"}, {"b", "@home/notes/gone.png"}, {"d", "@media/v.mp4"}};
  EXPECT_EQ(articleFileRefs(dir_, "notes/a.article", *a), want);
  // The same article in another volume points into that volume, not into home.
  std::vector<ArticleRef> media = {{"#1", "@media/pic.png"}, {"b", "@media/notes/gone.png"}, {"d", "@media/v.mp4"}};
  EXPECT_EQ(articleFileRefs(dir_, "notes/a.article", *a, "media"), media);
}

TEST_F(ArticleDiskTest, RecoversMovedCoverImage) {
  Write("img/cover.jpg", "j");
  EXPECT_EQ(RecoverCoverPath(dir_, " old/place/img/cover.jpg "), "img/cover.jpg");
  EXPECT_EQ(RecoverCoverPath(dir_, "img/cover.jpg"), "img/cover.jpg");
  EXPECT_EQ(RecoverCoverPath(dir_, "a/missing.jpg"), "a/missing.jpg");
  EXPECT_EQ(RecoverCoverPath("", "a/img/cover.jpg"), "a/img/cover.jpg");
}

TEST(ArticleTest, ListEdits) {
  using L = std::optional<std::vector<std::string>>;
  L aba = std::vector<std::string>{"a", "b", "a"};
  auto r = RewriteCategories(aba, "a", "c");
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.List, (L{{"c", "b"}}));
  EXPECT_EQ(RewriteCategories(aba, "a", "b").List, (L{{"b"}}));
  EXPECT_EQ(RewriteCategories(aba, " a ", "").List, (L{{"b"}}));
  EXPECT_FALSE(RewriteCategories(aba, "z", "c").Changed);
  EXPECT_FALSE(RewriteCategories(aba, "a", "a").Changed);
  auto only = RewriteCategories(L{{"a"}}, "a", "");
  EXPECT_TRUE(only.Changed);
  EXPECT_EQ(only.List, (L{std::vector<std::string>{}}));

  L one = std::vector<std::string>{"a"};
  EXPECT_FALSE(ApplyCategory(one, " a ").Changed);
  auto cleared = ApplyCategory(one, " ");
  EXPECT_TRUE(cleared.Changed);
  EXPECT_FALSE(cleared.List.has_value());
  EXPECT_FALSE(ApplyCategory(L{std::vector<std::string>{}}, "").Changed);
  EXPECT_EQ(ApplyCategory(std::nullopt, "n").List, (L{{"n"}}));
}

// The reading rules every document reader shares, run through each reader.
class DocReadTest : public TempDirTest {};

TEST_F(DocReadTest, ReadersShareTheReadingRules) {
  struct Reader {
    const char* ext;
    std::function<Status(std::string_view, std::string_view)> read;
    const Sentinel* not_kind;
    const Sentinel* unreadable;
    const char* valid;
  };
  auto wrap = [](auto fn) {
    return [fn](std::string_view root, std::string_view rel) -> Status {
      auto r = fn(root, rel);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const Reader readers[] = {
      {".article", wrap(ReadArticle), &ErrNotArticle, &ErrReadArticle, R"({"title":"T","blocks":[]})"},
      {".canvas", wrap(ReadCanvas), &ErrNotCanvas, &ErrReadCanvas, "{}"},
      {".layout", wrap(ReadLayout), &ErrNotLayout, &ErrReadLayout, "{}"},
      {".sitetree", wrap(ReadSiteTree), &ErrNotSiteTree, &ErrReadSiteTree,
       R"({"root":"h","nodes":[{"id":"h","type":"gate"}]})"},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.ext);
    std::string ext = r.ext;
    Write("d/ok" + ext, r.valid);
    EXPECT_TRUE(r.read(dir_, "d/ok" + ext).has_value());
    EXPECT_TRUE(r.read(dir_, "./d\\ok" + ext).has_value());
    EXPECT_TRUE(r.read(dir_, "d/OK" + ext).error().Is(ErrNotFound));
    EXPECT_TRUE(r.read(dir_, "d/ok.txt").error().Is(*r.not_kind));
    for (const char* esc : {"", ".", "../x", "a/../../x", "d/../../x"}) {
      EXPECT_TRUE(r.read(dir_, std::string(esc) + (std::string(esc).empty() || std::string(esc) == "." ? "" : ext))
                      .error()
                      .Is(ErrPathEscapes))
          << esc;
    }
    Mkdir("dir" + ext);
    EXPECT_TRUE(r.read(dir_, "dir" + ext).error().Is(ErrIsDirectory));
    Write("bad" + ext, "{");
    EXPECT_TRUE(r.read(dir_, "bad" + ext).error().Is(*r.unreadable));
    Write("empty" + ext, "");
    EXPECT_TRUE(r.read(dir_, "empty" + ext).error().Is(*r.unreadable));
    // A valid document padded past 4 MiB is refused before parsing.
    std::string big = std::string(r.valid) + std::string(4194304, ' ');
    Write("big" + ext, big);
    EXPECT_TRUE(r.read(dir_, "big" + ext).error().Is(*r.unreadable));
    Write("limit" + ext, std::string(r.valid) + std::string(4194304 - std::string(r.valid).size(), ' '));
    EXPECT_TRUE(r.read(dir_, "limit" + ext).has_value());
  }
}

TEST_F(DocReadTest, NamedPipeDoesNotBlockTheReader) {
  ASSERT_EQ(::mkfifo(Path("p.article").c_str(), 0600), 0);
  auto r = ReadArticle(dir_, "p.article");
  EXPECT_FALSE(r.has_value());
}

class ArticleInspectorTest : public TempDirTest {
 protected:
  // A scan context for rel as the scanner builds one, with optional text already held.
  FileContext Context(const std::string& rel, std::optional<std::string> text = std::nullopt) {
    FileContext ctx;
    ctx.Root = dir_;
    ctx.RelPath = rel;
    ctx.AbsPath = Path(rel);
    auto info = base::Lstat(ctx.AbsPath);
    if (info) ctx.Info = *info;
    ctx.Text = std::move(text);
    return ctx;
  }
  Record RecordFor(const FileContext& ctx) {
    Record rec;
    rec.Size = ctx.Info ? ctx.Info->size : 0;
    return rec;
  }
};

TEST_F(ArticleInspectorTest, IndexesArticlesAndNotes) {
  ArticleInspector in;
  Write("notes/a.article", R"({"title":"T","blocks":[{"id":"p","type":"file","file":"pic.png","caption":"C"}]})");
  auto ctx = Context("notes/a.article");
  ASSERT_TRUE(in.Supports(ctx));
  Record rec = RecordFor(ctx);
  ASSERT_TRUE(in.Inspect(ctx, rec).has_value());
  EXPECT_EQ(ctx.Text, "T\nC\n");
  EXPECT_TRUE(rec.ArticleRefsOK);
  EXPECT_EQ(rec.ArticleRefs, (std::vector<ArticleRef>{{"p", "@home/notes/pic.png"}}));

  Write("n.note", R"({"title":" N ","body":"B"})");
  auto nctx = Context("n.note", "stale text of another length");
  Record nrec = RecordFor(nctx);
  ASSERT_TRUE(in.Inspect(nctx, nrec).has_value());
  EXPECT_EQ(nctx.Text, "N\nB\n");
  EXPECT_TRUE(nrec.ArticleRefs.empty());
}

TEST_F(ArticleInspectorTest, UnreadableEmptyAndOversizedDocuments) {
  ArticleInspector in;
  Write("bad.article", R"({"title":"secret raw json"})");
  auto bctx = Context("bad.article", R"({"title":"secret raw json"})");
  Record brec = RecordFor(bctx);
  ASSERT_TRUE(in.Inspect(bctx, brec).has_value());
  EXPECT_EQ(bctx.Text, "");
  EXPECT_TRUE(brec.ArticleRefsOK);

  Write("zero.article", "");
  auto zctx = Context("zero.article");
  Record zrec = RecordFor(zctx);
  ASSERT_TRUE(in.Inspect(zctx, zrec).has_value());
  EXPECT_EQ(zctx.Text, "");  // empty bytes are not a document: an empty text
  EXPECT_TRUE(zrec.ArticleRefs.empty());

  std::string big = R"({"title":"T","blocks":[]})" + std::string(524288, ' ');
  Write("big.article", big);
  auto gctx = Context("big.article");
  Record grec = RecordFor(gctx);
  ASSERT_TRUE(in.Inspect(gctx, grec).has_value());
  EXPECT_FALSE(gctx.Text.has_value());  // no text at all
  EXPECT_TRUE(grec.ArticleRefsOK);
  // The same file is indexed when the scan already holds its whole text.
  auto hctx = Context("big.article", big);
  ASSERT_TRUE(in.Inspect(hctx, grec).has_value());
  EXPECT_EQ(hctx.Text, "T\n");
}

TEST_F(ArticleInspectorTest, SkipsLinksManagedLinksAndOtherFiles) {
  ArticleInspector in;
  Write("x.md", "# x");
  auto md = Context("x.md");
  EXPECT_FALSE(in.Supports(md));
  Write("l.article", "ZAR-LINK/1\n{}");
  auto link = Context("l.article");
  EXPECT_FALSE(in.Supports(link));
  Write("real.article", R"({"title":"T","blocks":[]})");
  Symlink("real.article", "sym.article");
  auto sym = Context("sym.article");
  EXPECT_FALSE(in.Supports(sym));
  Record rec;
  rec.Symlink = true;
  auto followed = Context("real.article", "kept");
  ASSERT_TRUE(in.Inspect(followed, rec).has_value());
  EXPECT_EQ(followed.Text, "kept");
  EXPECT_FALSE(rec.ArticleRefsOK);
}

TEST_F(ArticleInspectorTest, HooksReplaceTheBuiltInFormats) {
  ArticleInspector in;
  in.Match = [](std::string_view rel) { return rel.ends_with(".event"); };
  in.Index = [](std::string_view, std::string_view rel, std::string_view bytes) {
    return ArticleIndexResult{std::string(bytes) + "!", {{"k", std::string(rel)}}, bytes != "no"};
  };
  Write("a.event", "yes");
  Write("b.event", "no");
  Write("c.article", R"({"title":"T","blocks":[]})");
  auto c = Context("c.article");
  EXPECT_FALSE(in.Supports(c));
  auto a = Context("a.event");
  ASSERT_TRUE(in.Supports(a));
  Record ra = RecordFor(a);
  ASSERT_TRUE(in.Inspect(a, ra).has_value());
  EXPECT_EQ(a.Text, "yes!");
  EXPECT_EQ(ra.ArticleRefs, (std::vector<ArticleRef>{{"k", "a.event"}}));
  auto b = Context("b.event");
  Record rb = RecordFor(b);
  ASSERT_TRUE(in.Inspect(b, rb).has_value());
  EXPECT_EQ(b.Text, "");
  EXPECT_TRUE(rb.ArticleRefsOK);
}

TEST(DocumentInspectorsTest, NamesInChainOrder) {
  std::vector<std::string> names;
  for (const auto& in : DocumentInspectors()) names.emplace_back(in->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"canvas", "sitetree", "layout", "article"}));
}

}  // namespace
}  // namespace zar::files
