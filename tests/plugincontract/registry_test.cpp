// The contract schema registry: identifiers, the development tree and when it is used,
// JSON and TOML decoding with number normalising, and the embedded documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embedded/embedded.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"
#include "plugincontract/schema/registry.h"
#include "../support/env.h"
#include "../support/tempdir.h"

namespace zar::plugincontract::schema {
namespace {

using jsonschema::DateTime;
using jsonschema::NumberText;

using zar::testing::ScopedEnv;

// Runs the test from dir, returning to the old working directory afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) old_ = buf;
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() {
    if (!old_.empty()) (void)chdir(old_.c_str());
  }

 private:
  std::string old_;
};

Document decode(std::string_view json) {
  auto doc = DecodeJSONDocument(json);
  EXPECT_TRUE(doc.has_value()) << json << ": " << doc.error().Message();
  return doc ? *doc : Document();
}

std::string schemaPath(const std::string& root, std::string_view file) {
  return root + "/" + std::string(kSchemaFolder) + "/" + std::string(file);
}

// The install document of the fixture tree: its request body wants a plugin id and
// nothing else, while the document as a whole is a response carrying "schema".
constexpr std::string_view kInstallDocument = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://contracts.zar.invalid/contracts/plugins/v1/schemas/http/plugins-install.schema.json",
  "type": "object",
  "required": ["schema"],
  "$defs": {
    "requestBody": {
      "type": "object",
      "required": ["plugin_id"],
      "properties": {"plugin_id": {"type": "string"}},
      "additionalProperties": false
    }
  }
})";

// A development checkout in a temporary folder: the marker and the install document
// above; every other document comes from the embedded copies.
struct DevTree {
  testing::TempDir dir{"zar-schema-tree-"};

  DevTree() {
    dir.Write(schemaPath("", "http/plugins-install.schema.json").substr(1), kInstallDocument);
    if (auto registry = embedded::Find("assets/schemas/registry.schema.json")) {
      dir.Write(std::string(kDevelopmentTreeMarker), *registry);
    }
  }
  const std::string& Root() const { return dir.Path(); }
};

constexpr std::string_view kSignature = R"({"schema": "zar.plugin.signature/v1", "algorithm": "Ed25519",
  "keyId": "publisher-1", "contentDigest": "sha256:0000000000000000000000000000000000000000000000000000000000000000",
  "signature": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})";
constexpr std::string_view kInventory = R"({"schema": "zar.plugin.inventory/v1", "members": [
  {"path": "zar-plugin.toml", "bytes": 10, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}]})";
constexpr std::string_view kRefuseAll = R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "zar.plugin.signature/v1", "not": {}})";

TEST(SchemaRegistry, UnknownIdentifiersAreRefusedByName) {
  DevTree tree;
  for (std::string_view id : {"zar.plugin.http.plugins-list.request/v1", "zar.plugin/v2", ""}) {
    auto schema = CompileSchema(tree.Root(), id);
    ASSERT_FALSE(schema.has_value()) << id;
    EXPECT_EQ(schema.error().Message(), "unknown schema id \"" + std::string(id) + "\"");
  }
}

TEST(SchemaRegistry, RequestBodyIdentifierSelectsOnlyTheRequestBody) {
  DevTree tree;
  EXPECT_TRUE(Validate(tree.Root(), "zar.plugin.http.plugins-install.request/v1", decode(R"({"plugin_id": "a.b"})")));
  // The body is not a response document, and a response document is no body.
  EXPECT_FALSE(Validate(tree.Root(), "zar.plugin.http.plugins-install/v1", decode(R"({"plugin_id": "a.b"})")));
  EXPECT_FALSE(Validate(tree.Root(), "zar.plugin.http.plugins-install.request/v1",
                        decode(R"({"schema": "zar.plugin.http.plugins-install/v1"})")));
  EXPECT_TRUE(Validate(tree.Root(), "zar.plugin.http.plugins-install/v1",
                       decode(R"({"schema": "zar.plugin.http.plugins-install/v1"})")));
}

TEST(SchemaRegistry, DevelopmentTreeReplacesOnlyTheDocumentsItHolds) {
  DevTree tree;
  EXPECT_TRUE(Validate(tree.Root(), "zar.plugin.signature/v1", decode(kSignature)));
  tree.dir.Write(schemaPath("", "signature.schema.json").substr(1), kRefuseAll);
  // An edit takes effect at the next call; the inventory still comes from the embedded copy.
  EXPECT_FALSE(Validate(tree.Root(), "zar.plugin.signature/v1", decode(kSignature)));
  EXPECT_TRUE(Validate(tree.Root(), "zar.plugin.inventory/v1", decode(kInventory)));
  EXPECT_FALSE(Validate(tree.Root(), "zar.plugin.inventory/v1", decode(R"({"schema": "zar.plugin.inventory/v1"})")));

  tree.dir.Write(schemaPath("", "signature.schema.json").substr(1), "{} {}");
  auto broken = Validate(tree.Root(), "zar.plugin.inventory/v1", decode(kInventory));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("parse schema signature.schema.json: ")) << broken.error().Message();
}

TEST(SchemaRegistry, SourceRootOnlyFromTheNamedCheckout) {
  DevTree tree;
  {
    ScopedEnv env(kDevelopmentTreeVariable.data(), tree.Root());
    EXPECT_EQ(SourceRoot().value(), tree.Root());
  }
  testing::TempDir plain;
  ScopedEnv env(kDevelopmentTreeVariable.data(), plain.Path());
  EXPECT_EQ(SourceRoot().value(), "");
}

// A project folder carrying a checkout's schema folder must not replace the contract
// schemas of an ordinary run, neither by the root search nor as a fallback.
TEST(SchemaRegistry, WorkingDirectoryNeverReplacesTheEmbeddedSchemas) {
  DevTree project;
  project.dir.Write(schemaPath("", "signature.schema.json").substr(1), kRefuseAll);
  ScopedEnv env(kDevelopmentTreeVariable.data(), std::nullopt);
  ScopedChdir cd(project.Root());
  auto root = SourceRoot();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, "");
  auto verdict = Validate(*root, "zar.plugin.signature/v1", decode(kSignature));
  EXPECT_TRUE(verdict.has_value()) << verdict.error().Message();
}

TEST(SchemaRegistry, FormatIsAnAnnotation) {
  DevTree tree;
  Document store = decode(R"({"schema": "zar.plugin.trust-store/v1", "keys": [{"key_id": "k1",
    "algorithm": "Ed25519", "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "display_name": "Key",
    "allowed_plugin_ids": ["com.example.*"], "created_at": "yesterday", "created_by": "operator"}]})");
  auto verdict = Validate(tree.Root(), "zar.plugin.trust-store/v1", store);
  EXPECT_TRUE(verdict.has_value()) << verdict.error().Message();
}

// Every document carried in the executable compiles with the whole registry beside it,
// the unregistered ones under their own address.
TEST(SchemaRegistry, EveryEmbeddedDocumentCompiles) {
  auto compiler = NewCompiler("");
  ASSERT_TRUE(compiler.has_value()) << compiler.error().Message();
  auto registered = [](std::string_view file) -> std::optional<std::string_view> {
    for (const SchemaFile& row : kContractSchemas) if (row.File == file) return row.Identifier;
    for (const SchemaFile& row : kHTTPSchemas) if (row.File == file) return row.Identifier;
    return std::nullopt;
  };
  auto files = embedded::List(kEmbeddedSchemaPrefix);
  ASSERT_FALSE(files.empty());
  for (std::string_view path : files) {
    std::string_view file = path.substr(kEmbeddedSchemaPrefix.size());
    if (auto id = registered(file)) {
      auto schema = CompileSchema("", *id);
      EXPECT_TRUE(schema.has_value()) << file << ": " << schema.error().Message();
      continue;
    }
    auto doc = jsonschema::ParseJSON(*embedded::Find(path));
    ASSERT_TRUE(doc.has_value()) << file << ": " << doc.error().Message();
    std::string address = std::string(kHTTPBaseAddress) + std::string(file);
    ASSERT_TRUE(compiler->AddResource(address, *doc).has_value()) << file;
    auto schema = compiler->Compile(address);
    EXPECT_TRUE(schema.has_value()) << file << ": " << schema.error().Message();
  }
  for (const SchemaFile& row : kRequestBodySchemas) {
    auto schema = CompileSchema("", row.Identifier);
    EXPECT_TRUE(schema.has_value()) << row.Identifier << ": " << schema.error().Message();
  }
}

// The process-wide compiler registers only the documents a schema reaches; each
// identifier still compiles, refuses and accepts exactly as with the whole registry.
TEST(SchemaRegistry, CompiledSchemasMatchTheWholeRegistry) {
  auto whole = NewCompiler("");
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  const std::vector<Document> samples = {
      Document(), decode("{}"), decode("[]"), decode(R"("x")"), decode("1"),
      decode(R"({"schema": "zar.plugin.registry/v1", "etag": "W/\"1\"", "plugins": [{"id": "a.b",
        "grants": {"grants": [{"capability": 5}]}, "releases": [{"version": 1}]}]})"),
      decode(R"({"schema": "zar.plugin.grants/v1", "grants": [{"capability": "x", "extra": true}]})"),
      decode(R"({"schema": "zar.plugin.jobs/v1", "jobs": [{"id": 1}], "error": {"code": 3}})"),
      decode(R"({"schema": "zar.plugin.http.common/v1", "ok": false, "error": {"code": "", "message": 1}})")};
  auto check = [&](std::string_view identifier, const std::string& reference) {
    auto ours = CompileSchema("", identifier);
    auto theirs = whole->Compile(reference);
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << identifier;
    if (!ours) {
      EXPECT_EQ(ours.error().Message(), theirs.error().Message()) << identifier;
      return;
    }
    for (const Document& sample : samples) {
      auto a = ours->Validate(sample);
      auto b = theirs->Validate(sample);
      ASSERT_EQ(a.has_value(), b.has_value()) << identifier;
      if (!a) {
        EXPECT_EQ(a.error().Message(), b.error().Message()) << identifier;
      }
    }
  };
  // The registry first, as a command that opens a project compiles it before any other.
  check("zar.plugin.registry/v1", "zar.plugin.registry/v1");
  for (const SchemaFile& row : kContractSchemas) check(row.Identifier, std::string(row.Identifier));
  for (const SchemaFile& row : kHTTPSchemas) check(row.Identifier, std::string(kHTTPBaseAddress) + std::string(row.File));
  for (const SchemaFile& row : kRequestBodySchemas) {
    check(row.Identifier, std::string(kHTTPBaseAddress) + std::string(row.File) + "#/$defs/requestBody");
  }
}

// The registry tables and the embedded tree agree: every file a table names is carried.
TEST(SchemaRegistry, EveryRegisteredFileIsEmbedded) {
  for (const auto& table : {std::span<const SchemaFile>(kContractSchemas), std::span<const SchemaFile>(kHTTPSchemas),
                            std::span<const SchemaFile>(kRequestBodySchemas)}) {
    for (const SchemaFile& row : table) {
      EXPECT_TRUE(embedded::Find(std::string(kEmbeddedSchemaPrefix) + std::string(row.File))) << row.File;
    }
  }
  for (std::string_view file : kUnregisteredSchemaFiles) {
    EXPECT_TRUE(embedded::Find(std::string(kEmbeddedSchemaPrefix) + std::string(file))) << file;
  }
}

TEST(JSONDocuments, TrailingContentIsAParseError) {
  for (std::string_view text : {"1 2", "{} ,", "[1] x", "{\"a\": 1}{\"b\": 2}", ""}) {
    auto doc = DecodeJSONDocument(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_TRUE(doc.error().Message().starts_with("parse JSON: ")) << doc.error().Message();
  }
}

TEST(JSONDocuments, NumbersNormaliseToIntegersWhereWhole) {
  struct Case {
    std::string_view json;
    Document want;
  };
  const Case cases[] = {
      {"3", int64_t{3}},
      {"3.0", int64_t{3}},
      {"1e0", int64_t{1}},
      {"-0.0", int64_t{0}},
      {"1.5", 1.5},
      {"9223372036854775807", int64_t{9223372036854775807}},
      // Past the integer range the float is no integer any more.
      {"9223372036854775808", 9223372036854775808.0},
      {"1e19", 1e19},
      // Beyond a float's range the text is kept; a vanishing number is a value.
      {"1e400", NumberText{"1e400"}},
      {"-1e400", NumberText{"-1e400"}},
      {"1e-400", int64_t{0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.json).variant(), c.want.variant()) << c.json;
  }
  Document nested = decode(R"({"a": [1.0, {"b": 2e1}], "c": "3.0", "d": true, "e": null})");
  EXPECT_EQ(*nested.Get("a")->AsList()->at(0).AsInt(), 1);
  EXPECT_EQ(*nested.Get("a")->AsList()->at(1).Get("b")->AsInt(), 20);
  EXPECT_EQ(*nested.Get("c")->AsText(), "3.0");
  EXPECT_TRUE(nested.Get("e")->IsNull());
}

TEST(JSONDocuments, TOMLAndJSONNumbersCompareEqual) {
  auto toml = DecodeTOMLDocument("three = 3\ntwo = 2.0\nhalf = 0.5\nwhen = 1979-05-27T07:32:00Z\n[t]\nlist = [1, 2]\n");
  ASSERT_TRUE(toml.has_value()) << toml.error().Message();
  Document normal = NormalizeDocument(*toml);
  EXPECT_EQ(normal.Get("three")->variant(), decode("3.0").variant());
  EXPECT_EQ(normal.Get("two")->variant(), Document(int64_t{2}).variant());
  EXPECT_EQ(normal.Get("half")->variant(), Document(0.5).variant());
  ASSERT_NE(normal.Get("when")->AsDateTime(), nullptr);
  EXPECT_EQ(normal.Get("when")->AsDateTime()->text, "1979-05-27T07:32:00Z");
  EXPECT_EQ(normal.Get("t")->Get("list")->AsList()->size(), 2u);

  auto bad = DecodeTOMLDocument("a = = 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("toml: line 1")) << bad.error().Message();
}

TEST(JSONDocuments, LoadingFilesAndTheInventory) {
  testing::TempDir dir;
  dir.Write("doc.json", "{\"n\": 2.0}");
  dir.Write("bad.json", "[1,]");
  dir.Write("list/META-INF/inventory.json", "[]");
  dir.Write("tree/META-INF/inventory.json", kInventory);

  EXPECT_EQ(*LoadJSONDocument(dir / "doc.json")->Get("n")->AsInt(), 2);
  auto bad = LoadJSONDocument(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse JSON " + (dir / "bad.json") + ": "));
  auto missing = LoadJSONDocument(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("read JSON " + (dir / "missing.json") + ": "));

  auto list = LoadInventoryJSON(dir / "list");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "inventory root must be object");
  auto inventory = LoadInventoryJSON(dir / "tree");
  ASSERT_TRUE(inventory.has_value()) << inventory.error().Message();
  EXPECT_EQ(*inventory->Get("members")->AsList()->at(0).Get("bytes")->AsInt(), 10);
}

}  // namespace
}  // namespace zar::plugincontract::schema
