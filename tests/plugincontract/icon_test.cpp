// Plugin icons: icon bytes against the full check, and the manifest's two icon checks.
#include "plugincontract/icon/icon.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../support/tempdir.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract::icon {
namespace {

constexpr std::string_view kSquare =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>)";

// The detail of a refusal, "" when accepted; any error that is no PackageIssue fails.
std::string detailOf(const Status& st) {
  if (st) return "";
  const PackageIssue* issue = st.error().As<PackageIssue>();
  if (!issue) {
    ADD_FAILURE() << "not a package issue: " << st.error().Message();
    return "<no issue>";
  }
  EXPECT_EQ(issue->Code, "plugin.manifest_invalid");
  return issue->Detail;
}

// kSquare padded with a comment before its end tag to exactly n bytes.
std::string paddedTo(size_t n) {
  std::string head(kSquare.substr(0, kSquare.size() - 6)), tail = "</svg>";
  std::string out = head + "<!--";
  out.append(n - out.size() - 3 - tail.size(), 'x');
  return out + "-->" + tail;
}

std::string svg(std::string_view attrs, std::string_view body) {
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" ") +
         std::string(attrs) + ">" + std::string(body) + "</svg>";
}

TEST(ValidatePluginIcon, IconBytesAgainstTheRules) {
  const std::string box = R"(viewBox="0 0 24 24")";
  const std::string rect = R"(<rect width="4" height="4"/>)";
  struct Case {
    std::string name, icon, want;
  } cases[] = {
      {"plain square", std::string(kSquare), ""},
      {"exactly 64 KiB", paddedTo(65536), ""},
      {"one byte over", paddedTo(65537), "icon exceeds 64 KiB"},
      {"empty", "", "icon is empty"},
      {"invalid UTF-8", svg(box, "<desc>\xC3\x28</desc>" + rect), "icon is not UTF-8"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kSquare), ""},
      {"UTF-8 declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string(kSquare), ""},
      {"utf8 declaration", "<?xml version=\"1.0\" encoding=\"Utf8\"?>" + std::string(kSquare), ""},
      {"ISO-8859-1 declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + std::string(kSquare),
       "icon is not XML"},
      {"not well-formed", svg(box, "<rect>"), "icon is not XML"},
      {"no element", "<!-- nothing -->", "icon is not XML"},
      {"declared entity", "<!DOCTYPE svg [<!ENTITY e \"x\">]>" + svg(box, "<desc>&e;</desc>" + rect),
       "icon is not XML"},
      {"undeclared entity", "<!DOCTYPE svg SYSTEM \"svg.dtd\">" + svg(box, "<desc>&nbsp;</desc>" + rect),
       "icon is not XML"},
      {"predefined entities and references", svg(box, "<desc>&lt;&amp;&#x41;</desc>" + rect), ""},
      // Past the root rule, but the rasteriser knows no SVG element.
      {"root in capitals", "<SVG viewBox=\"0 0 24 24\"><path d=\"M0 0h4v4z\"/></SVG>", "icon rasterize failed"},
      {"root html", "<html><svg viewBox=\"0 0 24 24\">" + rect + "</svg></html>",
       "icon root element must be svg"},
      {"script", svg(box, rect + "<script>1</script>"), "icon contains forbidden element script"},
      {"foreignObject by prefix", svg(box + " xmlns:s=\"http://www.w3.org/2000/svg\"", rect + "<s:FOREIGNOBJECT/>"),
       "icon contains forbidden element foreignObject"},
      {"onload", svg(box + " onload=\"x()\"", rect), "icon contains forbidden event-handler attribute"},
      {"attribute named on", svg(box, "<rect on=\"1\" width=\"4\" height=\"4\"/>"), ""},
      {"https link by xlink:href", svg(box, rect + "<a xlink:href=\" HTTPS://example.org/\"><rect/></a>"),
       "icon contains external href"},
      {"image src", svg(box, rect + "<image src=\"//example.org/a.png\"/>"), "icon contains external src"},
      {"@import anywhere", svg(box, "<!-- @IMPORT -->" + rect), "icon contains CSS @import"},
      {"URL( in style", svg(box, "<style>rect{fill:URL(#g)}</style>" + rect), "icon contains CSS url("},
      {"url( through references in style", svg(box, "<style>rect{fill:u&#x72;l(#g)}</style>" + rect),
       "icon contains CSS url("},
      {"url( through references in an attribute", svg(box, "<rect fill=\"u&#114;l(#g)\"/>"),
       "icon contains CSS url("},
      {"fragment use", svg(box, "<defs><symbol id=\"a\"/></defs><use xlink:href=\" #a \"/>"), ""},
      {"use of another file", svg(box, "<use href=\"other.svg#a\"/>"), "icon has no graphical element"},
      {"use of a bare #", svg(box, "<use href=\"#\"/>"), "icon has no graphical element"},
      {"data: use", svg(box, "<use href=\"data:image/svg+xml;base64,AA==\"/>"), "icon contains external href"},
      {"text in a group", svg(box, "<g><text x=\"2\" y=\"12\">A</text></g>"), ""},
      {"lone text", svg(box, "<text x=\"2\" y=\"12\">A</text>"), "icon has no graphical element"},
      {"text after a closed group", svg(box, "<g></g><text x=\"2\" y=\"12\">A</text>"),
       "icon has no graphical element"},
      {"view box with commas", svg("viewBox=\"0,0,24,24\"", rect), ""},
      {"oblong view box", svg("viewBox=\"0 0 24 23\"", rect), "icon viewBox or width/height must be square"},
      {"oblong view box, equal size", svg("viewBox=\"0 0 24 23\" width=\"48px\" height=\"48\"", rect), ""},
      {"percent width", svg("width=\"100%\" height=\"100%\"", rect), "icon viewBox or width/height must be square"},
      {"zero view box, unequal size", svg("viewBox=\"0 0 0 0\" width=\"48px\" height=\"40px\"", rect),
       "icon viewBox or width/height must be square"},
      {"zero view box, equal size", svg("viewBox=\"0 0 0 0\" width=\"48px\" height=\"48px\"", rect),
       "icon rasterize failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detailOf(ValidatePluginIcon(c.icon)), c.want) << c.name;
  }
}

TEST(ValidatePluginIcon, FirstFailingRuleDecides) {
  struct Case {
    std::string name, icon, want;
  } cases[] = {
      // Size before anything else is looked at.
      {"oversized garbage", std::string(65537, '\xFF'), "icon exceeds 64 KiB"},
      // The CSS search runs on the text before it is read as XML.
      {"url( in broken markup", "<svg><style>url(", "icon contains CSS url("},
      // Root before forbidden element, element before its attributes, attributes in order.
      {"script root", "<script onload=\"x\"/>", "icon root element must be svg"},
      {"handler before reference", svg("viewBox=\"0 0 24 24\"", "<a onclick=\"x\" href=\"http://e\"/>"),
       "icon contains forbidden event-handler attribute"},
      // Document order: a refusal late in the document still wins over the end rules.
      {"oblong and scripted", svg("viewBox=\"0 0 2 1\"", "<script/>"), "icon contains forbidden element script"},
      {"oblong and empty", svg("viewBox=\"0 0 2 1\"", ""), "icon viewBox or width/height must be square"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detailOf(ValidatePluginIcon(c.icon)), c.want) << c.name;
  }
}

TEST(IconIdentity, PathShapeAndInventory) {
  using jsonschema::Document;
  using jsonschema::Object;
  const std::set<std::string, std::less<>> inventory{"icon.svg", "assets/logo.svg"};
  struct Case {
    Document manifest;
    bool with_inventory;
    std::string want;
  } cases[] = {
      {Document(Object{}), true, ""},
      {Document(Object{{"icon", Document(int64_t(3))}}), true, ""},
      {Document(Object{{"icon", Document("  ")}}), true, ""},
      {Document(Object{{"icon", Document(" icon.svg ")}}), true, ""},
      {Document(Object{{"icon", Document("icon.SVG")}}), false, "icon path must end with .svg"},
      {Document(Object{{"icon", Document("other.svg")}}), false, ""},
      {Document(Object{{"icon", Document("other.svg")}}), true, "icon \"other.svg\" is not an inventory member"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detailOf(validateIconIdentity(c.manifest, c.with_inventory ? &inventory : nullptr)), c.want);
  }
}

TEST(PackageIcon, ReadFromTheTree) {
  using jsonschema::Document;
  using jsonschema::Object;
  testing::TempDir tree;
  testing::WriteFile(tree.Path() + "/assets/icon.svg", kSquare);
  testing::WriteFile(tree.Path() + "/big.svg", paddedTo(65537));
  testing::WriteFile(tree.Path() + "/bad.svg", "<svg>");
  struct Case {
    std::string icon, want;
  } cases[] = {
      {"", "icon is required"},
      {"assets/icon.svg", ""},
      {"/etc/icon.svg", "icon path is invalid"},
      {"assets/../icon.svg", "icon path is invalid"},
      {"missing.svg", "icon \"missing.svg\" is not readable"},
      {"assets", "icon \"assets\" is not readable"},
      {"big.svg", "icon exceeds 64 KiB"},
      {"bad.svg", "icon is not XML"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detailOf(validatePackageIcon(tree.Path(), Document(Object{{"icon", Document(c.icon)}}))), c.want)
        << c.icon;
  }
}

}  // namespace
}  // namespace zar::plugincontract::icon
