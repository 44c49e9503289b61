// Host-call input checks: operations looked up by exact name, inputs validated against
// their host-document definitions, refusals coded for the guest, and a broken contract
// document reported as a plain error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugincontract/hostcall/hostcall.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "../support/tempdir.h"

namespace zar::plugincontract::hostcall {
namespace {

using jsonschema::Document;

enum class HostCapability { HTTPClient, PluginState };

Status runHostCheck(HostCapability capability, std::string_view root, std::string_view operation,
                    const Document* input) {
  return capability == HostCapability::HTTPClient ? ValidateHttpClientHostOperation(root, operation, input)
                                                  : ValidatePluginStateHostOperation(root, operation, input);
}

struct HostCallCase {
  HostCapability capability;
  std::string operation;
  std::optional<std::string> input;  // nullopt: no input at all
  std::string code;                  // empty: accepted
  std::string detail;                // for refusals by the validator, its definition
};

TEST(HostCallInputs, OperationsAndInputs) {
  const auto http = HostCapability::HTTPClient;
  const auto state = HostCapability::PluginState;
  const std::vector<HostCallCase> cases = {
      // Operation names match exactly.
      {http, "Fetch", R"({"url":"https://example.com/"})", "plugin.unsupported",
       R"(unknown http.client operation "Fetch")"},
      {state, "transaction", std::nullopt, "plugin.unsupported", R"(unknown plugin.state operation "transaction")"},
      {state, "fetch", R"({"url":"https://example.com/"})", "plugin.unsupported",
       R"(unknown plugin.state operation "fetch")"},
      {http, "fetch", R"({"url":"https://example.com/","method":"POST","body":"aGk="})", "", ""},
      {http, "fetch", R"({"url":"http://example.com/"})", "plugin.invalid_input", "fetchInput"},
      {http, "fetch", R"({"url":"https://example.com/","headers":{"X-Trace%":"1"}})", "plugin.invalid_input",
       "fetchInput"},
      // An absent input is an empty object, which lacks the url.
      {http, "fetch", std::nullopt, "plugin.invalid_input", "fetchInput"},
      {http, "download", R"({"url":"https://example.com/f","path":"@home/f","mode":"replace","method":"GET"})", "",
       ""},
      {http, "download", R"({"url":"https://example.com/f","path":"@home/f","mode":"create","method":"POST"})",
       "plugin.invalid_input", "downloadInput"},
      {http, "download", R"({"url":"https://example.com/f","path":"@home/f"})", "plugin.invalid_input",
       "downloadInput"},
      {state, "list", std::nullopt, "", ""},
      {state, "list", R"({"limit":257})", "plugin.invalid_input", "listInput"},
      // Base64 is not asserted: the host fails on decoding later.
      {state, "put", R"({"key":"k","media_type":"text/plain","bytes":"not base64"})", "", ""},
      {state, "put", R"({"key":"a/b","media_type":"text/plain","bytes":""})", "plugin.invalid_input", "putInput"},
      {state, "transaction_begin", R"({"purpose":"migrate"})", "", ""},
      {state, "transaction_begin", R"({"purpose":"cleanup"})", "plugin.invalid_input", "transactionBeginInput"},
      {state, "transaction_commit", std::nullopt, "plugin.invalid_input", "transactionCommitInput"},
  };
  auto compiler = schema::NewCompiler("");
  ASSERT_TRUE(compiler.has_value()) << compiler.error().Message();
  for (const HostCallCase& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.input.value_or("(absent)"));
    std::optional<Document> input;
    if (c.input) {
      auto decoded = schema::DecodeJSONDocument(*c.input);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      input = std::move(*decoded);
    }
    auto st = runHostCheck(c.capability, "", c.operation, input ? &*input : nullptr);
    if (c.code.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const PackageIssue* issue = st.error().As<PackageIssue>();
    ASSERT_NE(issue, nullptr) << st.error().Message();
    EXPECT_EQ(issue->Code, c.code);
    if (c.code == "plugin.unsupported") {
      EXPECT_EQ(issue->Detail, c.detail);
      continue;
    }
    // The detail is the validator's own text for the operation's definition.
    std::string document = c.capability == http ? "zar.plugin.host.http/v1" : "zar.plugin.host.state/v1";
    auto definition = compiler->Compile(document + "#/$defs/" + c.detail);
    ASSERT_TRUE(definition.has_value()) << definition.error().Message();
    auto direct = definition->Validate(input ? *input : Document(jsonschema::Object{}));
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(issue->Detail, direct.error().Message());
  }
}

// A development tree whose host document lost a definition: the compile failure is a
// plain error naming the definition, not a refusal of the guest's input.
TEST(HostCallInputs, BrokenHostDocumentIsAPlainError) {
  testing::TempDir tree{"zar-hostcall-tree-"};
  tree.Write(std::string(schema::kSchemaFolder) + "/http-client-host.schema.json",
             R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "$id": "zar.plugin.host.http/v1",
                 "$defs": {"downloadInput": {}}})");
  auto input = schema::DecodeJSONDocument(R"({"url":"https://example.com/"})");
  ASSERT_TRUE(input.has_value());
  auto st = ValidateHttpClientHostOperation(tree.Path(), "fetch", &*input);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<PackageIssue>(), nullptr) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("compile http.client input fetchInput: ")) << st.error().Message();
  // The tree's edit is read at each call; the state document still comes embedded.
  EXPECT_TRUE(ValidateHttpClientHostOperation(tree.Path(), "download", &*input).has_value());
  EXPECT_TRUE(ValidatePluginStateHostOperation(tree.Path(), "list", nullptr).has_value());
  EXPECT_FALSE(ValidateHttpClientHostOperation("", "download", &*input).has_value());
}

TEST(HostCallInputs, DefinitionsOnlyOfContractDocuments) {
  auto compiled = schema::CompileSchemaDefinition("", "zar.plugin.http.common/v1", "fetchInput");
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().Message(), R"(unknown schema id "zar.plugin.http.common/v1")");
}

}  // namespace
}  // namespace zar::plugincontract::hostcall
