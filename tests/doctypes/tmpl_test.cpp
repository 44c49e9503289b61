#include "doctypes/tmpl.h"

#include <gtest/gtest.h>

namespace {

using namespace zar::doctypes;

Slot model() {
  Slot m;
  m.Kids["title"] = TextSlot("A & 'B' <C> \"D\"");
  m.Kids["rawtitle"] = HTMLSlot("A & 'B' <C> \"D\"");
  m.Kids["authors"] = ListSlot({"A", "  ", "B"});
  m.Kids["solo"] = ListSlot({"A"});
  m.Kids["blanks"] = ListSlot({" ", ""});
  m.Kids["subtitle"] = TextSlot("sub");
  m.Kids["spaces"] = TextSlot("   ");
  Slot cover;
  cover.Kids["url"] = TextSlot("/c.png");
  m.Kids["cover"] = cover;
  Slot hollow;
  hollow.Kids["url"] = TextSlot(" ");
  m.Kids["hollow"] = hollow;
  Slot files;
  Slot f1;
  f1.Kids["caption"] = TextSlot("one");
  Slot f2;
  f2.Kids["caption"] = TextSlot("two");
  files.List = {f1, f2};
  m.Kids["files"] = files;
  return m;
}

TEST(Template, Cases) {
  struct Case {
    std::string tmpl, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain <b>text</b>", "plain <b>text</b>"},
      {"{{ title }}", "A &amp; &#39;B&#39; &lt;C&gt; &#34;D&#34;"},
      {"{{rawtitle}}", "A & 'B' <C> \"D\""},
      {"x{{}}y", "xy"},
      {"x{{   }}y", "xy"},
      {"end {{title", "end {{title"},
      {"{{{title}}}", "}"},
      {"{{#authors}}<span>{{.}}</span>{{/authors}}", "<span>A</span><span>B</span>"},
      {"[{{authors}}]", "[]"},
      {"[{{solo}}]", "[A]"},
      {"[{{#blanks}}x{{/blanks}}{{blanks}}]", "[]"},
      {"{{#cover}}<img src=\"{{url}}\" alt=\"{{cover.url}}\">{{/cover}}", "<img src=\"/c.png\" alt=\"/c.png\">"},
      {"[{{#hollow}}shown{{/hollow}}]", "[]"},
      {"[{{#missing}}shown{{/missing}}]", "[]"},
      {"[{{#subtitle}}{{.}}!{{/subtitle}}]", "[sub!]"},
      {"[{{#spaces}}shown{{/spaces}}]", "[]"},
      {"{{spaces}}", "   "},
      {"{{#files}}{{caption}}/{{subtitle}};{{/files}}", "one/sub;two/sub;"},
      {"{{#cover}}{{#cover}}in{{/cover}}out{{/cover}}", "inout"},
      {"{{^title}}x{{/title}}", "x"},
      {"a{{#nope}}b{{title}}", "abA &amp; &#39;B&#39; &lt;C&gt; &#34;D&#34;"},
      {"a{{/cover}}b", "ab"},
      {"{{cover.url.deeper}}|{{.cover}}|{{cover..url}}", "||"},
      // A closing tag with a space after "/" does not end the section.
      {"{{#cover}}a{{/ cover}}b{{/cover}}", "ab"},
      // An opening tag with a space still opens, but does not nest.
      {"{{# cover}}[{{url}}]{{/cover}}", "[/c.png]"},
  };
  Slot m = model();
  for (const auto& c : cases) EXPECT_EQ(Apply(c.tmpl, m), c.want) << c.tmpl;
}

TEST(Template, ListSlotKeepsItemsUntrimmedInOrder) {
  Slot s = ListSlot({" a ", "", "b"});
  ASSERT_EQ(s.List.size(), 2u);
  EXPECT_EQ(s.List[0].Text, " a ");
  EXPECT_EQ(s.List[1].Text, "b");
  EXPECT_TRUE(s.Text.empty());
  EXPECT_TRUE(s.Kids.empty());
}

}  // namespace
