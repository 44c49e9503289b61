#include "doctypes/render.h"

#include <gtest/gtest.h>

namespace zar::doctypes {
namespace {

BlockView FileBlock(std::string file, std::string alt, std::string caption, std::string credit) {
  BlockView b;
  b.Type = "file";
  b.File = std::move(file);
  b.Alt = std::move(alt);
  b.Caption = std::move(caption);
  b.Credit = std::move(credit);
  return b;
}

TEST(RenderFile, FiguresAndLinks) {
  EXPECT_EQ(renderFile(nullptr, FileBlock("pics/a.jpg", "", "Sea", "Ann")),
            "<figure class=\"zar-at-file\"><img src=\"/api/v1/render/pics/a.jpg?edge=1280\" alt=\"Sea\">"
            "<figcaption>Sea Ann</figcaption></figure>");
  EXPECT_EQ(renderFile(nullptr, FileBlock("pics/a.jpg", "", "", "")),
            "<figure class=\"zar-at-file\"><img src=\"/api/v1/render/pics/a.jpg?edge=1280\" alt=\"a.jpg\"></figure>");
  EXPECT_EQ(renderFile(nullptr, FileBlock("docs/r.pdf", "", "", "Ann")),
            "<a class=\"zar-at-file-link\" href=\"/files/docs/r.pdf\">r.pdf <span>Ann</span></a>");
  EXPECT_EQ(renderFile(nullptr, FileBlock("", "", "", "")), "<a class=\"zar-at-file-link\" href=\"#\"></a>");
  EXPECT_EQ(renderFile(nullptr, FileBlock("docs/r.pdf", "", "a<b & \"c\"", "")),
            "<a class=\"zar-at-file-link\" href=\"/files/docs/r.pdf\">a&lt;b &amp; &#34;c&#34;</a>");
}

TEST(RenderFile, TargetAndResolver) {
  BlockView b = FileBlock("x.jpg", "", "", "");
  b.Target = files::CanvasTarget{.Path = "pics/real.jpg", .Name = "Real"};
  URLResolver resolve = [](std::string_view p) { return p == "pics/real.jpg" ? std::string(" https://cdn/r ") : ""; };
  EXPECT_EQ(renderFile(&resolve, b), "<figure class=\"zar-at-file\"><img src=\"https://cdn/r\" alt=\"Real\"></figure>");
}

TEST(MediaURL, KindsAndEscaping) {
  EXPECT_EQ(mediaURL("a/b.svg", nullptr), "/api/v1/content/a/b.svg");
  EXPECT_EQ(thumbURL("a/b.svg"), "/api/v1/content/a/b.svg");
  EXPECT_EQ(thumbURL("a/b.jpg"), "/api/v1/thumb/a/b.jpg");
  EXPECT_EQ(mediaURL("my pics/50%#1?.jpg", nullptr), "/api/v1/render/my%20pics/50%25%231%3F.jpg?edge=1280");
  URLResolver blank = [](std::string_view) { return std::string("  "); };
  EXPECT_EQ(mediaURL("a.txt", &blank), "/api/v1/content/a.txt");
}

TEST(IntervalDuration, Spans) {
  struct Case {
    const char* start;
    const char* end;
    const char* want;
  } cases[] = {
      {"2026-09-07T09:00:00Z", "2026-09-07T10:30:00Z", "1h 30m"},
      {"2026-09-07T09:00:00Z", "2026-09-07T09:00:59Z", "0m"},
      {"2026-09-07T09:00:00Z", "2026-09-07T08:00:00Z", "0m"},
      {"2026-09-07T09:00:00Z", "2026-09-07T11:00:00Z", "2h"},
      {"2026-09-07T09:00:00Z", "2026-09-07T09:45:00+00:00", "45m"},
      {"2026-09-07", "2026-09-07T09:45:00Z", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(intervalDuration(c.start, c.end), c.want) << c.start << " " << c.end;
}

TEST(BaseName, Separators) {
  EXPECT_EQ(baseName("a/b/c.txt"), "c.txt");
  EXPECT_EQ(baseName("a\\b.txt"), "b.txt");
  EXPECT_EQ(baseName("plain"), "plain");
  EXPECT_EQ(baseName("dir/"), "");
}

TEST(RenderBody, BlocksInOrder) {
  DocView v;
  BlockView text;
  text.Type = "text";
  text.Text = "  Hello  ";
  BlockView quote;
  quote.Type = "quote";
  v.Blocks = {text, quote, FileBlock("docs/r.pdf", "", "", "")};
  EXPECT_EQ(RenderBodyWith(nullptr, nullptr, v),
            "<div class=\"zar-at-md\"><p>Hello</p>\n</div><p class=\"zar-at-unknown\">Unknown block type quote</p>"
            "<a class=\"zar-at-file-link\" href=\"/files/docs/r.pdf\">r.pdf</a>");
  EXPECT_EQ(RenderBodyWith(nullptr, nullptr, DocView{}), "");
}

TEST(RenderBody, ConverterHookAndNoteTypes) {
  SetMarkdownConverter([](std::string_view s) -> std::optional<std::string> {
    if (s == "fail") return std::nullopt;
    return "<em>" + std::string(s) + "</em>";
  });
  Type note;
  note.BodyField = "body";
  DocView v;
  v.Body = " hi ";
  BlockView ignored;
  ignored.Type = "quote";
  v.Blocks = {ignored};
  EXPECT_EQ(RenderBodyWith(&note, nullptr, v), "<em>hi</em>");
  EXPECT_EQ(renderMarkdown("fail"), "<p>fail</p>");
  EXPECT_EQ(renderMarkdown("   "), "");
  SetMarkdownConverter(nullptr);
  EXPECT_EQ(renderMarkdown("a<b"), "<p>a&lt;b</p>\n");  // the built-in converter again
}

}  // namespace
}  // namespace zar::doctypes

namespace zar::doctypes {
namespace {

TEST(ModelWith, FieldsDerivedSlotsAndProtectedKeys) {
  Type t;
  t.ID = "event";
  t.BodyField = "body";
  for (auto [key, kind] : {std::pair{"body", "markdown"}, {"files", "file-list"}, {"href", "string"},
                           {"tags", "string-list"}, {"title", "string"}, {"when", "intervals"}}) {
    FieldDef f;
    f.Key = key;
    f.Kind = kind;
    t.Fields.push_back(f);
  }
  Doc doc;
  doc.Title = "Fair";
  doc.Fields["body"].Text = "own";
  doc.Fields["href"].Text = " custom ";
  doc.Fields["tags"].List = {"a", "  ", "b "};
  doc.Fields["when"].Intervals = {{"2026-09-07T09:00:00Z", "2026-09-07T10:30:00Z", {}}};
  doc.Fields["files"].Files = {{"docs/r.pdf", "", "Report", "", {}}};
  DocView view;
  view.Body = "text";
  Slot m = ModelWith("", "ev/fair.event", &t, nullptr, doc, view);

  EXPECT_EQ(m.Kids.at("title").Text, "Fair");
  EXPECT_EQ(m.Kids.at("href").Text, " custom ");
  EXPECT_TRUE(m.Kids.at("body").Raw);
  EXPECT_EQ(m.Kids.at("body").Text, "<p>text</p>\n");
  ASSERT_EQ(m.Kids.at("tags").List.size(), 2u);
  EXPECT_EQ(m.Kids.at("tags").List[1].Text, "b ");
  EXPECT_EQ(m.Kids.at("when").List.at(0).Kids.at("duration").Text, "1h 30m");
  EXPECT_EQ(m.Kids.at("start").Text, "2026-09-07T09:00:00Z");
  EXPECT_EQ(m.Kids.at("end").Text, "2026-09-07T10:30:00Z");
  const Slot& file = m.Kids.at("files").List.at(0);
  EXPECT_EQ(file.Kids.at("embed").Text, "<a class=\"zar-at-file-link\" href=\"/files/" +
                                             file.Kids.at("href").Text.substr(7) + "\">Report</a>");
  EXPECT_FALSE(file.Kids.contains("image"));
  EXPECT_FALSE(m.Kids.contains("cover"));
  EXPECT_EQ(Apply("{{title}}|{{#tags}}[{{.}}]{{/tags}}", m), "Fair|[a][b ]");
}

TEST(ModelWith, NoTypeGivesFixedEntries) {
  Doc doc;
  doc.Title = "T";
  Slot m = ModelWith("", "", nullptr, nullptr, doc, DocView{});
  EXPECT_EQ(m.Kids.at("href").Text, "/files/");
  EXPECT_EQ(m.Kids.size(), 4u);  // title, excerpt, href, body
}

}  // namespace
}  // namespace zar::doctypes
