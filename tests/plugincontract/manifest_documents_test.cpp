// The manifest document and its schema, operator grants against manifest requests, grant
// coverage, version comparison and state compatibility.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugincontract/manifest/grants.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/versions.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/registry.h"
#include "../support/tempdir.h"

namespace zar::plugincontract::manifest {
namespace {

Document manifestOf(std::string_view toml) {
  auto doc = DecodeManifestTOML(toml);
  EXPECT_TRUE(doc.has_value()) << toml << ": " << doc.error().Message();
  return doc ? *doc : Document();
}

Document grantsOf(std::string_view grants_json) {
  std::string json = R"({"schema":"zar.plugin.grants/v1","plugin_id":"acme.tool","content_digest":"sha256:)" +
                     std::string(64, 'a') + R"(","grants":)" + std::string(grants_json) + "}";
  // Not normalised: numbers stay as a JSON client wrote them (2000.0), as a grants
  // document may reach the check.
  auto doc = jsonschema::ParseJSON(json);
  EXPECT_TRUE(doc.has_value()) << json << ": " << doc.error().Message();
  return doc ? *doc : Document();
}

// The smallest manifest the schema admits, then the contribution members it bounds.
TEST(ManifestSchema, ContributionLists) {
  const std::string base = R"(schema = "zar.plugin/v1"
id = "acme.tool"
name = "Tool"
version = "1.0.0"
icon = "icon.svg"
tagline = "A tool"
description = "A tool."
[publisher]
name = "Acme"
[license]
expression = "MIT"
files = ["LICENSE"]
[compatibility]
zar = ">=1.0"
)";
  std::string many_actions;
  for (int i = 0; i < 257; ++i) many_actions += "[[contributions.actions]]\nid = \"a" + std::to_string(i) + "\"\n";
  struct Case {
    const char* name;
    std::string extra;
    bool valid;
  } cases[] = {
      {"bare manifest", "", true},
      {"viewer with accept rule and operations",
       "[[contributions.viewers]]\nid = \"pal\"\nbridge_operations = [\"file.read\"]\n"
       "accept = { extensions = [\".pal\"], host_viewer = \"hex\" }\noccupies_host_viewer = \"hex\"\n",
       true},
      {"entry without id", "[[contributions.panels]]\ntitle = \"Side\"\n", false},
      {"id not an identifier", "[[contributions.offers]]\nid = \"Side\"\n", false},
      {"257 actions", many_actions, false},
      {"33 offers", [] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += "[[contributions.offers]]\nid = \"o" + std::to_string(i) + "\"\n";
         return s;
       }(), false},
      {"empty accept rule", "[[contributions.viewers]]\nid = \"pal\"\naccept = {}\n", false},
      {"accept extension without dot", "[[contributions.viewers]]\nid = \"pal\"\naccept = { extensions = [\"pal\"] }\n",
       false},
      {"unknown host viewer", "[[contributions.viewers]]\nid = \"pal\"\noccupies_host_viewer = \"text\"\n", false},
      {"unknown bridge operation", "[[contributions.panels]]\nid = \"side\"\nbridge_operations = [\"file.write\"]\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document manifest = manifestOf(base + c.extra);
    auto st = schema::Validate("", "zar.plugin/v1", manifest);
    EXPECT_EQ(st.has_value(), c.valid) << (st ? "" : st.error().Message());
  }
}

TEST(OperatorGrants, AgainstRequests) {
  struct Case {
    const char* name;
    const char* requests;  // TOML
    const char* grants;    // JSON list
    const char* code;      // "" when accepted
    const char* detail;
  } cases[] = {
      {"unrequested capability without scope", R"([[requests]]
capability = "plugin.state")",
       R"([{"capability":"http.client"}])", "plugin.grant_widened",
       R"(grant capability "http.client" not requested in manifest)"},
      {"no requests at all", "", R"([{"capability":"plugin.log"}])", "plugin.grant_widened",
       R"(grant capability "plugin.log" not requested in manifest)"},
      {"no scope against a scoped request", R"([[requests]]
capability = "project.files.read-selected"
scope = { extensions = [".png"] })",
       R"([{"capability":"project.files.read-selected"}])", "", ""},
      {"empty scope against an unscoped request", R"([[requests]]
capability = "plugin.log")",
       R"([{"capability":"plugin.log","scope":{}}])", "plugin.grant_widened",
       R"(grant scope for "plugin.log" exceeds manifest request)"},
      {"list entries dropped and reordered", R"([[requests]]
capability = "project.files.read-selected"
scope = { extensions = [".png", ".jpg", ".gif"] })",
       R"([{"capability":"project.files.read-selected","scope":{"extensions":[".gif",".png"]}}])", "", ""},
      {"list entry added", R"([[requests]]
capability = "project.files.read-selected"
scope = { extensions = [".png", ".jpg"] })",
       R"([{"capability":"project.files.read-selected","scope":{"extensions":[".jpg",".gif"]}}])",
       "plugin.grant_widened", R"(grant scope for "project.files.read-selected" exceeds manifest request)"},
      // hosts sorts before methods: the superset is met first in one case and last in the other.
      {"superset list met first", R"([[requests]]
capability = "http.client"
scope = { hosts = ["a.example"], methods = ["GET", "POST"] })",
       R"([{"capability":"http.client","scope":{"hosts":["a.example","b.example"],"methods":["GET"]}}])",
       "plugin.grant_widened", R"(grant scope for "http.client" exceeds manifest request)"},
      {"superset list met last", R"([[requests]]
capability = "http.client"
scope = { hosts = ["a.example", "b.example"], methods = ["GET"] })",
       R"([{"capability":"http.client","scope":{"hosts":["a.example"],"methods":["GET","POST"]}}])",
       "plugin.grant_widened", R"(grant scope for "http.client" exceeds manifest request)"},
      {"member the request lacks", R"([[requests]]
capability = "http.client"
scope = { hosts = ["a.example"] })",
       R"([{"capability":"http.client","scope":{"hosts":["a.example"],"timeout_ms":100}}])", "plugin.grant_widened",
       R"(grant scope for "http.client" exceeds manifest request)"},
      {"float limit equal to the integer", R"([[requests]]
capability = "plugin.state"
scope = { max_bytes = 2000 })",
       R"([{"capability":"plugin.state","scope":{"max_bytes":2000.0}}])", "", ""},
      {"smaller limit is still a change", R"([[requests]]
capability = "plugin.state"
scope = { max_bytes = 2000 })",
       R"([{"capability":"plugin.state","scope":{"max_bytes":1000}}])", "plugin.grant_widened",
       R"(grant scope for "plugin.state" exceeds manifest request)"},
      {"only the first request of a capability counts", R"([[requests]]
capability = "plugin.state"
scope = { max_bytes = 100 }
[[requests]]
capability = "plugin.state"
scope = { max_bytes = 2000 })",
       R"([{"capability":"plugin.state","scope":{"max_bytes":2000}}])", "plugin.grant_widened",
       R"(grant scope for "plugin.state" exceeds manifest request)"},
      {"the first offending grant decides", R"([[requests]]
capability = "plugin.log")",
       R"([{"capability":"plugin.log"},{"capability":"plugin.state"},{"capability":"http.client"}])",
       "plugin.grant_widened", R"(grant capability "plugin.state" not requested in manifest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document manifest = manifestOf(c.requests);
    auto st = ValidateOperatorGrants("", manifest, grantsOf(c.grants));
    if (!*c.code) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const auto* issue = st.error().As<PackageIssue>();
    ASSERT_NE(issue, nullptr) << st.error().Message();
    EXPECT_EQ(issue->Code, c.code);
    EXPECT_EQ(issue->Detail, c.detail);
  }
}

// A document the schema refuses is a plain error: the grants operation gives it the
// code "plugin.grant_invalid" with this text, so no issue code may be attached here.
TEST(OperatorGrants, SchemaFailureIsAPlainError) {
  Document manifest = manifestOf(R"([[requests]]
capability = "browser.bridge"
scope = { operations = ["file.read"] })");
  const char* refused[] = {
      R"([{"capability":"file.write"}])",                                            // not a capability
      R"([{"capability":"browser.bridge","scope":{"operations":["file.read"]}}])",  // requests-only shape
      R"([{"capability":"browser.bridge","extra":1}])",
  };
  for (const char* grants : refused) {
    SCOPED_TRACE(grants);
    auto st = ValidateOperatorGrants("", manifest, grantsOf(grants));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().As<PackageIssue>(), nullptr) << st.error().Message();
    EXPECT_FALSE(st.error().Message().empty());
  }
}

TEST(GrantCoverage, EveryRequestNeedsAGrant) {
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> granted;
    const char* detail;  // "" when covered
  } cases[] = {
      {{"plugin.state", "http.client"}, {"plugin.state"}, R"(missing grant for "http.client")"},
      {{"http.client", "plugin.state"}, {}, R"(missing grant for "http.client")"},
      {{"plugin.state"}, {"plugin.state", "http.client", "plugin.log"}, ""},
      {{}, {"plugin.state"}, ""},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<GrantEntry> grants;
    for (const auto& g : c.granted) grants.push_back({g});
    auto st = GrantsCoverRequests(c.requested, grants);
    if (!*c.detail) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const auto* issue = st.error().As<PackageIssue>();
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(issue->Code, "plugin.capability_denied");
    EXPECT_EQ(issue->Detail, c.detail);
  }
}

TEST(Versions, CompareSemver) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"1.9.0", "1.10.0", -1},
      {"2.0.0", "2.0.0", 0},
      {"1.2", "1.2.0", 0},
      {"1.0.0-alpha", "1.0.0", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {" 1.2.3\t", "1.2.3", 0},
      {"v1.2.3", "0.2.3", 0},
      {"1.2.3.9", "1.2.3", 0},
      {"1.x.5", "1.0.5", 0},
      {"", "0.0.0", 0},
      {"0.0.1", "0.0.0", 1},
      {"99999999999999999999.0.0", "9223372036854775807.0.0", 0},
      {"99999999999999999999.0.0", "9223372036854775806.9.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Versions, StateSchemaCompatible) {
  struct Case {
    StateSchemaVersion stored, next;
    bool want;
  } cases[] = {
      {{"2.0.0", "", ""}, {"2.0.0", "1.0.0", "1.9.9"}, false},
      {{"0.9.0", "", ""}, {"2.0.0", "1.0.0", "1.9.9"}, false},
      {{"1.10.0", "", ""}, {"2.0.0", "1.0.0", "1.9.9"}, false},
      {{"1.9.9", "", ""}, {"2.0.0", "1.0.0", "1.9.9"}, true},
      {{"1.0.0", "", ""}, {"2.0.0", "1.0.0", "1.9.9"}, true},
      {{"", "", ""}, {"2.0.0", "1.0.0", "1.9.9"}, true},
      {{"2.0.0", "", ""}, {"", "1.0.0", "1.9.9"}, true},
      {{"9.0.0", "", ""}, {"2.0.0", "1.0.0", ""}, true},
      {{"0.1.0", "", ""}, {"2.0.0", "", "3.0.0"}, true},
      // The stored side's reader range is never consulted.
      {{"1.5.0", "9.0.0", "9.9.9"}, {"1.5.0", "1.0.0", "2.0.0"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateSchemaCompatible(c.stored, c.next), c.want)
        << c.stored.Writer << " against " << c.next.ReaderMin << ".." << c.next.ReaderMax;
  }
}

TEST(ManifestFile, DecodeAndLoad) {
  auto doc = DecodeManifestTOML("id = \"acme.tool\"\n[runtime]\nmemory_mib = 2.0\ntimeout_ms = 2.5\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const Document* runtime = doc->Get("runtime");
  ASSERT_NE(runtime, nullptr);
  ASSERT_NE(runtime->Get("memory_mib")->AsInt(), nullptr);
  EXPECT_EQ(*runtime->Get("memory_mib")->AsInt(), 2);
  ASSERT_NE(runtime->Get("timeout_ms")->AsFloat(), nullptr);

  auto bad = DecodeManifestTOML("id = \n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode manifest TOML: ")) << bad.error().Message();

  testing::TempDir dir;
  auto missing = LoadManifestTOML(dir.Path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("read manifest: ")) << missing.error().Message();

  testing::WriteFile(dir.Path() + "/zar-plugin.toml", "schema = \"zar.plugin/v1\"\n");
  auto loaded = LoadManifestTOML(dir.Path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded->Get("schema")->AsText(), "zar.plugin/v1");
}

}  // namespace
}  // namespace zar::plugincontract::manifest
