#include "zizozaz/selector/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zizozaz/html/document.h"

namespace zar::zizozaz {
namespace {

// The ids (or, without one, the names) of the elements sel selects, space-separated.
std::string pick(const html::Document& doc, std::string_view sel) {
  auto m = selector::compileSelector(sel);
  if (!m) return "error: " + m.error().Message();
  std::string out;
  for (const html::Node* n : m->Select(doc.Root())) {
    const std::string* id = n->Attr("id");
    if (!out.empty()) out += ' ';
    out += id ? *id : n->Name;
  }
  return out;
}

html::Document parse(std::string_view text) {
  auto doc = html::Parse(text);
  EXPECT_TRUE(doc) << doc.error().Message();
  return std::move(*doc);
}

TEST(ZizozazHtml, Tree) {
  auto doc = parse("<!DOCTYPE html><title>T</title><P CLASS=x>one <b>two</b><!-- c --></p><svg><foreignObject/></svg>");
  const html::Node* root = doc.DocumentElement();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name, "html");
  EXPECT_FALSE(doc.Quirks());
  EXPECT_EQ(root->ChildElements, 2u);  // head and body are implied
  const html::Node* body = root->LastChild;
  ASSERT_EQ(body->Name, "body");
  EXPECT_EQ(body->ElementIndex, 2u);
  const html::Node* p = body->FirstChild;
  EXPECT_EQ(p->Name, "p");
  ASSERT_NE(p->Attr("class"), nullptr);
  EXPECT_EQ(*p->Attr("CLASS"), "x");
  EXPECT_EQ(p->Text(), "one two");
  const html::Node* svg = p->NextElement();
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->NS, html::Namespace::SVG);
  EXPECT_EQ(svg->FirstChild->Name, "foreignObject");
  EXPECT_TRUE(parse("<p>no doctype").Quirks());
}

TEST(ZizozazSelector, CompileErrors) {
  struct Case {
    std::string sel, want;  // want: "<ok>" or the message
  };
  const Case cases[] = {
      {"a" + std::string(511, ' '), "<ok>"},
      {"a" + std::string(512, ' '), "CSS selector exceeds 512 characters"},
      {":scope", "<ok>"},
      {"", "invalid CSS selector: expected a selector at the end"},
      {"a,", "invalid CSS selector: expected a selector at the end"},
      {"a >", "invalid CSS selector: expected a selector at the end"},
      {"a > > b", "invalid CSS selector: expected a selector at offset 4"},
      {"a!", "invalid CSS selector: unexpected \"!\" at offset 1"},
      {"[href", "invalid CSS selector: unterminated attribute selector"},
      {"[href=]", "invalid CSS selector: expected a name at offset 6"},
      {"[a='x]", "invalid CSS selector: unterminated string"},
      {"p::before", "invalid CSS selector: pseudo-elements are not supported"},
      {"p:first-line", "invalid CSS selector: pseudo-elements are not supported"},
      {"p:bogus", "invalid CSS selector: unsupported pseudo-class \":bogus\""},
      {"p:has(a)", "invalid CSS selector: unsupported pseudo-class \":has()\""},
      {"li:nth-child(2n+)", "invalid CSS selector: invalid an+b expression \"2n+\""},
      {"li:nth-child(+ 2)", "invalid CSS selector: invalid an+b expression \"+ 2\""},
      {"li:nth-child(- n)", "invalid CSS selector: invalid an+b expression \"- n\""},
      {"p:not(a b)", "invalid CSS selector: :not() takes one simple selector"},
      {"p:not(:not(a))", "invalid CSS selector: :not() cannot hold another :not()"},
      {"svg|rect", "invalid CSS selector: undeclared namespace prefix \"svg\""},
      {"[xlink|href]", "invalid CSS selector: undeclared namespace prefix \"xlink\""},
      {"a /* open", "invalid CSS selector: unterminated comment"},
      {"a/**/b", "invalid CSS selector: unexpected \"b\" at offset 5"},
      {"#", "invalid CSS selector: expected a name after '#' at offset 1"},
  };
  for (const Case& c : cases) {
    auto m = selector::compileSelector(c.sel);
    EXPECT_EQ(m ? std::string("<ok>") : m.error().Message(), c.want) << c.sel;
  }
}

// One small page per feature group; each row names what the selector must select.
TEST(ZizozazSelector, Matching) {
  auto doc = parse(R"(<!DOCTYPE html><html lang="en-GB"><body id="body">
<div id="d1" class="box  wide" title="a-b c" data-x="Hello World">
  <p id="p1" class="note">one</p><p id="p2"></p> <span id="s1"> </span><p id="p3" lang="fr">three</p>
  <em id="e1"></em>
</div>
<ul id="u1"><li id="l1">1</li><li id="l2">2</li><li id="l3">3</li><li id="l4">4</li><li id="l5">5</li></ul>
<form id="f1"><input id="i1" type="CheckBox" checked><input id="i2" disabled>
  <fieldset id="fs" disabled><legend id="lg"><input id="i3"></legend><input id="i4"></fieldset>
  <select id="sel"><optgroup id="og" disabled><option id="o1" selected>x</option></optgroup></select></form>
<a id="a1" href="https://x.test/a.html">x</a><a id="a2" name="n">y</a><A ID="a3" HREF="/b#c">z</A>
</body></html>)");
  struct Case {
    std::string sel, want;
  };
  const Case cases[] = {
      // type, universal, class, id
      {"p", "p1 p2 p3"},
      {"P", "p1 p2 p3"},
      {"div *", "p1 p2 s1 p3 e1"},
      {".box.wide", "d1"},
      {".Box", ""},
      {"#p2", "p2"},
      {"#P2", ""},
      {"p#p1.note", "p1"},
      // the seven attribute forms, names in any case; escapes and strings
      {"[TITLE]", "d1"},
      {"[title='a-b c']", "d1"},
      {"[class~=wide]", "d1"},
      {"[class~='']", ""},
      {"[title|=a]", "d1"},
      {"[title|=a-b]", ""},
      {"[href^=https]", "a1"},
      {"[href^='']", ""},
      {"[href$='.html']", "a1"},
      {"[data-x*='lo Wo']", "d1"},
      {"[data-x*='lo wo']", ""},
      {"[data-x*='lo wo' i]", "d1"},
      {"input[type=checkbox]", "i1"},  // HTML compares the type attribute without case
      {"input[type=checkbox s]", ""},
      {"#\\70 1", "p1"},
      {"[title=\"a\\2d b c\"]", "d1"},
      // combinators
      {"div > p", "p1 p2 p3"},
      {"body > p", ""},
      {"p + span", "s1"},
      {"p ~ em", "e1"},
      {"#p1 ~ p", "p2 p3"},
      {"body li + li + li", "l3 l4 l5"},
      {"ul > li ~ li:last-child", "l5"},
      // structural pseudo-classes
      {":root", "html"},
      {"li:first-child", "l1"},
      {"li:last-child", "l5"},
      {"em:only-of-type", "e1"},
      {"div > :only-child", ""},
      {"legend > :only-child", "i3"},
      {"div > p:first-of-type", "p1"},
      {"div > p:last-of-type", "p3"},
      {"li:nth-child(odd)", "l1 l3 l5"},
      {"li:nth-child(EVEN)", "l2 l4"},
      {"li:nth-child(-n+2)", "l1 l2"},
      {"li:nth-child(3n-1)", "l2 l5"},
      {"li:nth-child(0n+4)", "l4"},
      {"li:nth-last-child(2)", "l4"},
      {"div > p:nth-of-type(2)", "p2"},
      {"div > :nth-last-of-type(1)", "s1 p3 e1"},
      {"div > :empty", "p2 e1"},  // white space is text: s1 is not empty
      // negation and groups
      {"div > :not(p)", "s1 e1"},
      {"li:not(:nth-child(2n))", "l1 l3 l5"},
      {"div > :not(*)", ""},
      {"p:not([id=p2])", "p1 p3"},
      {"em, #p2 ,li:first-child", "p2 e1 l1"},
      // namespaces: every HTML element has one
      {"*|p", "p1 p2 p3"},
      {"|p", ""},
      {"p:not(|p)", "p1 p2 p3"},
      // the other pseudo-classes of the level
      {"a:link", "a1 a3"},
      {"a:visited, a:hover, a:active, a:focus, :target", ""},
      {"input:checked, option:checked", "i1 o1"},
      {"input:disabled", "i2 i4"},
      {"input:enabled", "i1 i3"},
      {"option:disabled", "o1"},
      {"p:lang(fr)", "p3"},
      {"p:lang(en)", "p1 p2"},
      {"ul:lang(en-gb)", "u1"},
      // case of element and attribute names in HTML
      {"A[HREF]", "a1 a3"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick(doc, c.sel), c.want) << c.sel;
}

TEST(ZizozazSelector, ScopeAndMatches) {
  auto doc = parse("<div id=a><p id=b><i id=c></i></p></div>");
  auto every = selector::compileSelector(":scope");
  ASSERT_TRUE(every);
  EXPECT_EQ(pick(doc, ":scope"), "html head body a b c");
  const html::Node* div = doc.DocumentElement()->LastChild->FirstChild;
  ASSERT_EQ(*div->Attr("id"), "a");
  EXPECT_TRUE(every->Matches(*div));
  EXPECT_FALSE(every->Matches(doc.Root()));  // only elements match
  // Inside a longer selector :scope is the element a search starts from.
  auto child = selector::compileSelector(":scope > p");
  ASSERT_TRUE(child);
  auto found = child->Select(*div);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(*found[0]->Attr("id"), "b");
  EXPECT_TRUE(child->Select(*found[0]).empty());
}

// A chain of descendant combinators over a deep tree fails at once when its first
// compound is nowhere among the ancestors, instead of trying every choice of them.
TEST(ZizozazSelector, LongDescendantChains) {
  std::string page;
  for (int i = 0; i < 300; ++i) page += "<div>";
  page += "<span id=deep></span>";
  auto doc = parse(page);
  std::string sel = "section";
  for (int i = 0; i < 40; ++i) sel += " div";
  EXPECT_EQ(pick(doc, sel), "");
  EXPECT_EQ(pick(doc, "body div div div div div div div div div div div div div div div div div div div > span"), "deep");
}

}  // namespace
}  // namespace zar::zizozaz
