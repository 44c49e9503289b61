// Plugin settings: the schema subset and its refusals, value sets coerced to the declared
// types, the declaration's manifest rule and the schema-file check over small trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/json.h"
#include "plugincontract/manifest/settings.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "manifest_cases.h"

namespace zar::plugincontract::manifest {
namespace {

using testing::ManifestCase;
using testing::RunManifestCases;
using zar::testing::TempDir;

// code "" means the case passes.
void expectSettingsIssue(const Status& st, std::string_view code, std::string_view detail) {
  if (code.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return;
  }
  ASSERT_FALSE(st.has_value()) << "passed, wanted: " << detail;
  const auto* issue = st.error().As<PackageIssue>();
  ASSERT_NE(issue, nullptr) << st.error().Message();
  EXPECT_EQ(issue->Code, code);
  EXPECT_EQ(issue->Detail, detail);
}

std::string settingsSchema(std::string_view properties, std::string_view extra = "") {
  return std::string(R"({"type":"object",)") + std::string(extra) + R"("properties":)" + std::string(properties) +
         "}";
}

TEST(SettingsSchema, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
    const char* detail;
  };
  const char* bad = "plugin.manifest_invalid";
  const std::vector<Case> cases = {
      {"not JSON", "{", "plugin.invalid_input", nullptr},
      {"root a list", "[]", "plugin.invalid_input", nullptr},
      {"root null", "null", bad, "settings schema root type must be object"},
      {"root type Object", R"({"type":"Object","properties":{"a":{"type":"string"}}})", bad,
       "settings schema root type must be object"},
      {"empty properties", settingsSchema("{}"), bad, "settings schema must declare at least one property"},
      {"properties a list", settingsSchema("[]"), bad, "settings schema must declare at least one property"},
      {"additionalProperties true", settingsSchema(R"({"a":{"type":"string"}})", R"("additionalProperties":true,)"),
       bad, "settings schema additionalProperties must be false when present"},
      {"additionalProperties object", settingsSchema(R"({"a":{"type":"string"}})", R"("additionalProperties":{},)"),
       bad, "settings schema additionalProperties must be false when present"},
      {"additionalProperties false",
       settingsSchema(R"({"a":{"type":"string"}})", R"("additionalProperties":false,)"), "", ""},
      {"blank name", settingsSchema(R"({"  ":{"type":"string"}})"), bad, "settings schema property name is empty"},
      {"trimmed duplicate", settingsSchema(R"({"a":{"type":"string"}," a ":{"type":"string"}})"), bad,
       "duplicate settings property \"a\""},
      {"field not an object", settingsSchema(R"({"a":true})"), bad, "settings property \"a\" is not an object"},
      {"no type", settingsSchema(R"({"a":{"title":"A"}})"), bad, "settings property \"a\" requires type"},
      {"unsupported type", settingsSchema(R"({"a":{"type":"number"}})"), bad,
       "settings property \"a\" has unsupported type \"number\""},
      {"integer default 3.5", settingsSchema(R"({"n":{"type":"integer","default":3.5}})"), bad,
       "settings property \"n\" default: expected integer"},
      {"string default null", settingsSchema(R"({"s":{"type":"string","default":null}})"), bad,
       "settings property \"s\" default: expected string"},
      {"boolean empty enum", settingsSchema(R"({"b":{"type":"boolean","enum":[]}})"), "", ""},
      {"boolean enum", settingsSchema(R"({"b":{"type":"boolean","enum":[true]}})"), bad,
       "settings property \"b\" enum requires string or integer type"},
      {"enum item of another type", settingsSchema(R"({"n":{"type":"integer","enum":[1,"2"]}})"), bad,
       "settings property \"n\" enum: expected integer"},
      {"default outside choices", settingsSchema(R"({"s":{"type":"string","enum":["a","b"],"default":"c"}})"), bad,
       "settings property \"s\" default is not in enum"},
      {"required without default", settingsSchema(R"({"s":{"type":"string"}})", R"("required":[" s "],)"), bad,
       "settings property \"s\" is required but has no default"},
      {"required name of no field", settingsSchema(R"({"s":{"type":"string"}})", R"("required":["t",3],)"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = ParseSettingsSchema(c.bytes);
    Status st = fields ? Status{} : Status(std::unexpected(fields.error()));
    if (c.detail) {
      expectSettingsIssue(st, c.code, c.detail);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const auto* issue = st.error().As<PackageIssue>();
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(issue->Code, c.code);
    EXPECT_TRUE(issue->Detail.starts_with("settings schema is not valid JSON: ")) << issue->Detail;
  }
}

TEST(SettingsSchema, FieldsKeepDeclarationOrderAndCoercedDefaults) {
  auto fields = ParseSettingsSchema(settingsSchema(
      R"({"zeta":{"type":"integer","default":3.0,"enum":[1,3.0]},)"
      R"( " mid ":{"type":"boolean","default":false,"title":"","description":"d"},)"
      R"( "alpha":{"type":"string","title":"Alpha","minLength":2}})"));
  ASSERT_TRUE(fields) << fields.error().Message();
  std::string encoded;
  for (const SettingsField& field : *fields) encoded += *json::Encode(field) + "\n";
  EXPECT_EQ(encoded,
            "{\"key\":\"zeta\",\"type\":\"integer\",\"title\":\"zeta\",\"default\":3,\"enum\":[1,3]}\n"
            "{\"key\":\"mid\",\"type\":\"boolean\",\"title\":\"mid\",\"description\":\"d\",\"default\":false}\n"
            "{\"key\":\"alpha\",\"type\":\"string\",\"title\":\"Alpha\"}\n");
}

TEST(SettingsValues, CoercedOrRefused) {
  auto fields = ParseSettingsSchema(settingsSchema(
      R"({"n":{"type":"integer"},"s":{"type":"string","enum":["a","b"]},"b":{"type":"boolean"}})"));
  ASSERT_TRUE(fields) << fields.error().Message();
  struct Case {
    const char* name;
    const char* values;
    const char* detail;  // "" when the set passes
    const char* coerced;
  };
  const std::vector<Case> cases = {
      {"integral float becomes integer", R"({"n":7.0,"s":"a","b":true})", "", R"({"b":true,"n":7,"s":"a"})"},
      {"null set", "null", "settings values are required", ""},
      {"extra key", R"({"n":1,"s":"a","b":true,"x":1})", "unknown settings field \"x\"", ""},
      {"missing field", R"({"n":1,"b":true})", "missing settings field \"s\"", ""},
      {"digits for an integer", R"({"n":"3","s":"a","b":true})", "settings field \"n\": expected integer", ""},
      {"fraction for an integer", R"({"n":3.5,"s":"a","b":true})", "settings field \"n\": expected integer", ""},
      {"beyond int64", R"({"n":9223372036854775808,"s":"a","b":true})", "settings field \"n\": expected integer", ""},
      {"number for a string", R"({"n":1,"s":3,"b":true})", "settings field \"s\": expected string", ""},
      {"null for a boolean", R"({"n":1,"s":"a","b":null})", "settings field \"b\": expected boolean", ""},
      {"outside choices", R"({"n":1,"s":"c","b":true})", "settings field \"s\" value is not in enum", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = json::Parse(c.values);
    ASSERT_TRUE(values);
    Status st = ValidateSettingsValues(*fields, &*values);
    expectSettingsIssue(st, *c.detail ? "plugin.invalid_input" : "", c.detail);
    if (!*c.detail) {
      EXPECT_EQ(*json::Encode(*values), c.coerced);
    }
  }
}

TEST(SettingsSchemaFile, DefaultsAndPaths) {
  TempDir tree;
  const std::string mixed = settingsSchema(R"({"a":{"type":"string","default":"x"},"b":{"type":"integer"}})");
  const std::string both =
      settingsSchema(R"({"a":{"type":"string","default":"x"},"b":{"type":"integer","default":2}})");
  const std::string neither = settingsSchema(R"({"a":{"type":"string"},"b":{"type":"integer"}})");
  zar::testing::WriteFile(tree.Path() + "/settings/mixed.json", mixed);
  zar::testing::WriteFile(tree.Path() + "/settings/both.json", both);
  zar::testing::WriteFile(tree.Path() + "/settings/neither.json", neither);
  zar::testing::WriteFile(tree.Path() + "/settings/bad.json", "{");
  struct Case {
    const char* path;
    const char* code;
    const char* detail;
  };
  const char* bad = "plugin.manifest_invalid";
  const std::vector<Case> cases = {
      {"settings/mixed.json", bad,
       "settings defaults fail schema: plugin.invalid_input: missing settings field \"b\""},
      {" settings/both.json ", "", ""},
      {"settings/neither.json", "", ""},
      {"   ", bad, "contributions.settings.schema is required"},
      {"settings/../../x.json", bad, "settings schema path escapes package: \"settings/../../x.json\""},
      {"..", bad, "settings schema path escapes package: \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectSettingsIssue(ValidateSettingsSchemaFile(tree.Path(), c.path), c.code, c.detail);
  }
  auto missing = ValidateSettingsSchemaFile(tree.Path(), "settings/none.json");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<PackageIssue>(), nullptr);
  EXPECT_TRUE(missing.error().As<PackageIssue>()->Detail.starts_with("settings schema \"settings/none.json\": "));
  auto not_json = ValidateSettingsSchemaFile(tree.Path(), "settings/bad.json");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().As<PackageIssue>()->Code, "plugin.invalid_input");
}

constexpr std::string_view kSettingsHead = R"(schema = "zar.plugin/v1"
id = "demo.settings"
name = "Settings"
version = "1.0.0"
icon = "icon.svg"
)";

std::string settingsManifest(std::string_view table) {
  return std::string(kSettingsHead) + "\n[contributions.settings]\n" + std::string(table);
}

TEST(SettingsDeclaration, ManifestRule) {
  const InventorySet inventory{"icon.svg", "settings.json"};
  const std::string t256(256, 't');
  const std::vector<ManifestCase> cases = {
      {"title of 256 bytes", settingsManifest("schema = \" settings.json \"\ntitle = \"" + t256 + "\"\n"), inventory,
       ""},
      {"title of 257 bytes", settingsManifest("schema = \"settings.json\"\ntitle = \"" + t256 + "t\"\n"), inventory,
       "contributions.settings.title exceeds 256 characters"},
      {"hint of 4097 bytes",
       settingsManifest("schema = \"settings.json\"\nhint = \"" + std::string(4097, 'h') + "\"\n"), inventory,
       "contributions.settings.hint exceeds 4096 characters"},
      {"schema not inventoried", settingsManifest("schema = \"other.json\"\n"), inventory,
       "contributions.settings.schema \"other.json\" is not an inventory member"},
      {"blank schema is no declaration", settingsManifest("schema = \"  \"\ntitle = \"" + t256 + "t\"\n"),
       inventory, ""},
  };
  RunManifestCases(cases);
}

TEST(SettingsDeclaration, TreeCheckReadsOnlyInventoriedSchema) {
  TempDir tree;
  zar::testing::WriteFile(tree.Path() + "/settings.json", settingsSchema(R"({"a":{"type":"string","enum":[]}})"));
  auto manifest = DecodeManifestTOML(settingsManifest("schema = \"settings.json\"\n"));
  ASSERT_TRUE(manifest) << manifest.error().Message();
  auto listed = schema::DecodeJSONDocument(R"({"members":[{"path":"settings.json"}]})");
  auto unlisted = schema::DecodeJSONDocument(R"({"members":[{"path":"icon.svg"}]})");
  ASSERT_TRUE(listed && unlisted);
  expectSettingsIssue(validateSettingsSchemaFile(tree.Path(), *manifest, *listed), "", "");
  expectSettingsIssue(validateSettingsSchemaFile(tree.Path(), *manifest, *unlisted), "plugin.manifest_invalid",
                      "contributions.settings.schema \"settings.json\" is not an inventory member");
  auto undeclared = DecodeManifestTOML(std::string(kSettingsHead));
  ASSERT_TRUE(undeclared);
  expectSettingsIssue(validateSettingsSchemaFile(tree.Path(), *undeclared, *unlisted), "", "");
}

}  // namespace
}  // namespace zar::plugincontract::manifest
