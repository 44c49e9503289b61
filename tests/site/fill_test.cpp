#include "site/fill.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "files/index/errors.h"

namespace zar::site {
namespace {

using zar::testing::ReadFile;
using zar::testing::TempDir;

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(FillSlots, ElementMatching) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"(<main data-slot="body">old <b>text</b></main>)", R"(<main data-slot="body"><p>new</p></main>)"},
      {R"(<main data-slot="none">old</main>)", R"(<main data-slot="none"></main>)"},
      {R"(<MAIN data-slot="body">old</MAIN>!)", R"(<MAIN data-slot="body"><p>new</p></MAIN>!)"},
      {R"(<div data-slot="body"><div>in</div>after</div>)", R"(<div data-slot="body"><p>new</p></div>after</div>)"},
      {R"(<img data-slot="body" src="x"><p data-slot="body">old</p>)",
       R"(<img data-slot="body" src="x"><p data-slot="body"><p>new</p></p>)"},
      {R"(text data-slot="body" and <p data-slot="body">old</p>)",
       R"(text data-slot="body" and <p data-slot="body"><p>new</p></p>)"},
      {R"(<p data-slot="body)", R"(<p data-slot="body)"},
      {R"(<p data-slot="body">no close)", R"(<p data-slot="body">no close)"},
  };
  SlotMap slots{{"body", "<p>new</p>"}};
  for (const Case& c : cases) EXPECT_EQ(fillSlots(c.text, slots), c.want) << c.text;
}

TEST(FillSlots, InsertedContentIsNotSearchedAgain) {
  SlotMap slots{{"a", R"(<i data-slot="b">keep</i>)"}, {"b", "B"}};
  EXPECT_EQ(fillSlots(R"(<p data-slot="a"></p><p data-slot="b">x</p>)", slots),
            R"(<p data-slot="a"><i data-slot="b">keep</i></p><p data-slot="b">B</p>)");
}

TEST(OverrideSlots, OnlyNamedSlotsChange) {
  SlotMap overrides{{"list", "<ul></ul>"}};
  EXPECT_EQ(overrideSlots(R"(<main data-slot="body">kept</main><div data-slot="list">old</div>)", overrides),
            R"(<main data-slot="body">kept</main><div data-slot="list"><ul></ul></div>)");
}

TEST(FillEach, DefaultTemplateMenu) {
  std::string tmpl = ReadFile(std::string(ZAR_SOURCE_DIR) + "/layouts/default.html");
  ASSERT_NE(tmpl.find("data-each=\"menu\""), std::string::npos);
  std::vector<menuItem> items{{"Home", "../index.html", false}, {"R&D", "index.html", true},
                              {"Blog", "../blog/index.html", false}};
  std::string html = fillEach(tmpl, "menu", items);
  EXPECT_EQ(count(html, "data-each"), 0u);
  EXPECT_NE(html.find(R"(<nav><a href="../index.html">Home</a><a href="index.html" aria-current="page">R&amp;D</a>)"
                      R"(<a href="../blog/index.html">Blog</a></nav>)"),
            std::string::npos)
      << html;
  EXPECT_EQ(count(html, "aria-current"), 1u);
  EXPECT_EQ(fillEach(tmpl, "menu", {}).find("<nav></nav>") != std::string::npos, true);
  // A repeat nobody fills stays as written.
  EXPECT_EQ(fillEach(tmpl, "siblings", items), tmpl);
}

TEST(FillEach, BoundFieldsInsideRepeatedElements) {
  std::vector<menuItem> items{{"About", "about/index.html", true}};
  EXPECT_EQ(fillEach(R"(<ul><li data-each="menu" class="m"><a data-bind="title"></a>)"
                     R"(<span data-bind="href">x</span><b data-bind="Title">y</b></li></ul>)",
                     "menu", items),
            R"(<ul><li class="m" aria-current="page"><a data-bind="title">About</a>)"
            R"(<span data-bind="href">about/index.html</span><b data-bind="Title"></b></li></ul>)");
  EXPECT_EQ(cloneEach(R"(<a data-each="menu">)", "T", "h", false), R"(<a data-each="menu">)");
  EXPECT_EQ(cloneEach(R"(<a data-each="menu")", "T", "h", false), "");
}

TEST(Attributes, SetAndStrip) {
  struct Case {
    const char* tag;
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {R"(<img src="x"/>)", "alt", "A", R"(<img src="x" alt="A"/>)"},
      {R"(<a href="#">)", "href", "a&b", R"(<a href="a&amp;b">)"},
      {R"(<a href="1" x href="2">)", "href", "$1", R"(<a href="$1" x href="$1">)"},
      {R"(<a href='1'>)", "href", "h", R"(<a href='1' href="h">)"},
      {R"(<a)", "href", "h", R"(<a)"},
  };
  for (const Case& c : cases) EXPECT_EQ(setAttr(c.tag, c.name, c.value), c.want) << c.tag;
  EXPECT_EQ(stripAttr(R"(<a  data-each="menu" href="#"	data-each="x">)", "data-each"), R"(<a href="#">)");
  EXPECT_EQ(stripAttr(R"(<a data-each='menu' xdata-each="m">)", "data-each"), R"(<a data-each='menu' xdata-each="m">)");
}

TEST(TextHelpers, TagNamesAndFoldedSearch) {
  EXPECT_EQ(htmlTagName(" MAIN class=\"x\" "), "main");
  EXPECT_EQ(htmlTagName("br/>"), "br");
  EXPECT_EQ(htmlTagName("Section\tid"), "section");
  EXPECT_EQ(indexFold("abc</DIV>", "</div>"), 3u);
  EXPECT_EQ(indexFold("abc", "</div>"), std::string_view::npos);
}

TEST(RewriteStylesheet, OnlyQuotedBareAndDotLinks) {
  EXPECT_EQ(rewriteStylesheet(R"(<link href="default.css"><link href="./default.css">)"
                              R"(<link href='default.css'><link href="css/default.css">)",
                              "default.css"),
            R"(<link href="assets/default.css"><link href="assets/default.css">)"
            R"(<link href='default.css'><link href="css/default.css">)");
}

class SlotHTMLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_.root = project_.Path();
    pub_.out = out_.Path();
    pub_.page = "about";
  }
  std::string slot(std::string type, files::SiteTreeSlot content, const RenderDocFunc& render = nullptr) {
    files::SiteTreeNode node;
    node.ID = "about";
    node.Slots["s"] = std::move(content);
    files::LayoutSlot ls;
    ls.ID = "s";
    ls.Type = std::move(type);
    return slotHTML(pub_, render, node, ls);
  }
  static files::SiteTreeSlot file(std::string f) {
    files::SiteTreeSlot s;
    s.File = std::move(f);
    return s;
  }

  TempDir project_;
  TempDir out_;
  publisher pub_;
};

TEST_F(SlotHTMLTest, TextFilesAndPlainFiles) {
  files::SiteTreeSlot text;
  text.Text = "Fish & \"chips\"";
  EXPECT_EQ(slot(" TEXT ", text), "Fish &amp; &#34;chips&#34;");

  project_.Write("docs/a.pdf", "%PDF");
  project_.Write("docs/b.txt", "b");
  files::SiteTreeSlot list;
  list.Files = std::vector<files::SiteTreeFileRef>{{"docs/a.pdf", {}}, {"docs/b.txt", {}}};
  EXPECT_EQ(slot("files", list),
            R"(<a href="assets/about-a.pdf">a.pdf</a> <a href="assets/about-b.txt">b.txt</a> )");

  project_.Write("img/hero.png", "PNG");
  EXPECT_EQ(slot("", file("img/hero.png")), R"(<img src="assets/about-hero.png" alt="">)");
  EXPECT_EQ(slot("file", file("docs/a.pdf")), R"(<a href="assets/about-a.pdf">a.pdf</a>)");
  EXPECT_EQ(slot("file", files::SiteTreeSlot{}), "");
  EXPECT_EQ(ReadFile(out_ / "assets/about-hero.png"), "PNG");
  EXPECT_TRUE(pub_.warnings.empty());
}

TEST_F(SlotHTMLTest, Documents) {
  RenderDocFunc render = [](std::string_view path) -> Result<std::string> {
    if (path == "posts/a.article") return std::string("<article>A</article>");
    return Fail("could not read document");
  };
  EXPECT_EQ(slot("file", file("posts/a.article"), render), "<article>A</article>");
  EXPECT_EQ(slot("file", file("posts/b&c.note"), render), "posts/b&amp;c.note");
  EXPECT_EQ(slot("file", file("posts/a.article")), "posts/a.article");
}

TEST_F(SlotHTMLTest, MarkdownFiles) {
  project_.Write("body.md", "  First line\nsecond line\n\n<script>alert(1)</script>\n\n<b>bold</b> *em*  ");
  std::string html = slot("file", file("body.md"));
  EXPECT_NE(html.find("First line<br />\nsecond line"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  EXPECT_NE(html.find("<em>em</em>"), std::string::npos) << html;

  EXPECT_EQ(slot("file", file("gone & lost.md")), "gone &amp; lost.md");
  EXPECT_EQ(renderMarkdown(" \n\t "), "");
}

TEST_F(SlotHTMLTest, MarkdownSlotNeverReadsPrivateFiles) {
  project_.Write(".zevarizov/users.json", "{\"admin\":\"hash\"}");
  project_.Write(".zevarizov/notes.md", "private notes");
  ASSERT_EQ(::symlink(".zevarizov/users.json", (project_ / "users.md").c_str()), 0);
  EXPECT_EQ(slot("file", file("users.md")), "users.md");
  EXPECT_EQ(slot("file", file(".zevarizov/notes.md")), ".zevarizov/notes.md");
}

TEST(ReadTemplate, HomeFilesOnly) {
  TempDir project;
  project.Write("_zar/layouts/t.html", "<title></title>");
  project.Write(".zevarizov/users.json", "{}");
  ASSERT_EQ(::symlink("../../.zevarizov/users.json", (project / "_zar/layouts/users.html").c_str()), 0);
  EXPECT_EQ(*readTemplate(project.Path(), "_zar/layouts/t.html"), "<title></title>");
  EXPECT_EQ(*readTemplate(project.Path(), "@home/_zar/layouts/t.html"), "<title></title>");
  auto leak = readTemplate(project.Path(), "_zar/layouts/users.html");
  ASSERT_FALSE(leak.has_value());
  EXPECT_TRUE(leak.error().Is(files::ErrReservedPath)) << leak.error().Message();
  EXPECT_FALSE(readTemplate(project.Path(), "_zar/layouts/none.html").has_value());
  EXPECT_TRUE(readTemplate(project.Path(), "_zar").error().Is(files::ErrIsDirectory));
}

}  // namespace
}  // namespace zar::site
