// Accept rules against index records, and the lower-case extension of a path.
#include "plugins/contrib/accept.h"

#include <gtest/gtest.h>

#include <string>

#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugins::contrib {
namespace {

using plugincontract::jsonschema::Document;
using plugincontract::jsonschema::ParseJSON;

Document rule(std::string_view json) {
  auto d = ParseJSON(json);
  EXPECT_TRUE(d) << json;
  return d ? *d : Document();
}

files::Record file(std::string ext, std::string mime = "", bool link = false) {
  files::Record r;
  r.Extension = std::move(ext);
  r.Mime = std::move(mime);
  if (link) r.Link = files::LinkIndex{};
  return r;
}

TEST(AcceptRules, MatchesByExtensionMediaTypeOrHostViewer) {
  struct Case {
    const char* rule;
    files::Record file;
    bool want;
  } cases[] = {
      {R"({"extensions":[".PNG"]})", file(".png"), true},
      {R"({"extensions":[".png",""]})", file(".gif"), false},
      {R"({"media_types":["image/*"]})", file(".x", "image/png"), true},
      {R"({"media_types":["image/*"]})", file(".x", "imagex/png"), false},
      {R"({"media_types":["image/*"]})", file(".x", "image"), false},
      {R"({"media_types":["image/png"]})", file(".png"), false},  // no MIME type: never by type
      {R"({"extensions":[".txt"],"media_types":["text/*"]})", file(".md", "text/markdown"), true},
      {R"({"extensions":[],"media_types":[""]})", file(".anything"), true},
      {R"({})", file(""), true},
      {R"({"extensions":".png"})", file(".gif"), true},  // wrong type counts as absent
      {R"({"host_viewer":"text","extensions":[".png"]})", file(".gif"), true},
      {R"({"host_viewer":"text"})", file(".md", "", true), false},
  };
  for (const Case& c : cases) {
    Document d = rule(c.rule);
    EXPECT_EQ(acceptMatches(&d, c.file), c.want) << c.rule << " / " << c.file.Extension << " " << c.file.Mime;
  }
  EXPECT_FALSE(acceptMatches(nullptr, file(".png")));
}

TEST(AcceptRules, MediaTypePatterns) {
  EXPECT_TRUE(mediaTypeMatches(" Image/* ", "IMAGE/PNG"));
  EXPECT_TRUE(mediaTypeMatches("text/plain", "text/plain"));
  EXPECT_FALSE(mediaTypeMatches("text/plain", "text/plainx"));
  EXPECT_FALSE(mediaTypeMatches("", "text/plain"));
  EXPECT_FALSE(mediaTypeMatches("text/*", " "));
}

TEST(AcceptRules, FileExtension) {
  EXPECT_EQ(FileExtension("a/b.TXT"), ".txt");
  EXPECT_EQ(FileExtension("a.b/c"), "");
  EXPECT_EQ(FileExtension("x.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension("name."), ".");
  EXPECT_EQ(FileExtension("plain"), "");
  EXPECT_EQ(FileExtension(""), "");
}

}  // namespace
}  // namespace zar::plugins::contrib
