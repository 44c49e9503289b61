#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "catalog/staging.h"

namespace zar::catalog {
namespace {

std::string Meta(json::Value v) {
  Item it;
  it.Locator = "l";
  it.Title = "t";
  it.Kind = "k";
  it.Metadata = json::Value::MakeObject({{"v", std::move(v)}});
  Page p;
  p.Complete = true;
  p.Items = {it};
  return *PageJSON(p);
}

TEST(CatalogDigestJson, KnownAnswers) {
  std::string prefix = R"({"page_no":0,"complete":true,"items":[{"locator":"l","ordinal":0,"title":"t",)"
                       R"("kind":"k","metadata":{"v":)";
  struct Case {
    json::Value value;
    std::string want;
  };
  const Case cases[] = {
      {"\b\f\n\r\t\x01<>&\u2028", R"("\b\f\n\r\t\u0001\u003c\u003e\u0026\u2028")"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {2.5, "2.5"},
      {4, "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Meta(c.value), prefix + c.want + "}}]}");

  EXPECT_EQ(*FreeFormJSON(json::Value::MakeObject({{"b", 1}, {"a", 2}})), R"({"a":2,"b":1})");
  EXPECT_EQ(*FreeFormJSON(json::Value()), "null");
  EXPECT_EQ(*WarningsJSON(std::nullopt), "null");
  EXPECT_EQ(*WarningsJSON(std::vector<std::string>{}), "[]");
}

TEST(CatalogDigestJson, RecordsInDeclarationOrder) {
  Provider p;
  p.ID = "x/y";
  EXPECT_EQ(*ProviderJSON(p),
            R"({"id":"x/y","output_schema":"","output_schema_version":0,"processor_version":"",)"
            R"("max_source_bytes":0,"emits_items":false,"emits_passages":false,"display_fields":null})");
  p.DisplayFields = std::vector<DisplayField>{{"r", "R", "number"}};
  EXPECT_EQ(ProviderJSON(p)->substr(ProviderJSON(p)->find("display")),
            R"(display_fields":[{"id":"r","label":"R","type":"number"}]})");

  Identity id;
  id.Volume = "home";
  id.Path = "@home/a";
  id.Size = 3;
  EXPECT_EQ(*IdentityJSON(id), R"({"volume":"home","path":"@home/a","hash":"","size":3,"modified":"",)"
                               R"("provider_id":"","provider_digest":"","processor_version":""})");

  Page page;
  page.NextToken = "n";
  page.Warnings = std::vector<std::string>{};
  Passage ps;
  ps.Locator = "l";
  ps.PassageID = "p";
  ps.Text = "x";
  ps.Provenance = json::Value::MakeObject({});
  page.Passages = {ps};
  EXPECT_EQ(*PageJSON(page),
            R"({"page_no":0,"next_token":"n","complete":false,)"
            R"("passages":[{"locator":"l","passage_id":"p","text":"x"}]})");

  Attempt a{"id", 2, "", "running", false};
  EXPECT_EQ(*AttemptJSON(a), R"({"id":"id","next_page":2,"state":"running","already_active":false})");
  EXPECT_EQ(attemptID(id)->size(), 64u);
}

}  // namespace
}  // namespace zar::catalog
