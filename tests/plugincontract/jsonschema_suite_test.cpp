// The shared-keyword cases of the draft 3 to 7 JSON Schema Test Suite, run as draft
// 2020-12. The cases whose keywords changed meaning or left the language, or that need
// asserted formats, are listed in jsonschema_suite_skips.txt with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

namespace zar::plugincontract::jsonschema {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = "/usr/share/json-schema-test-suite";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Entries "draft7/items.json" (the whole file) or "draft7/items.json | <group description>".
std::set<std::string> LoadSkips() {
  std::set<std::string> skips;
  std::ifstream in(fs::path(ZAR_SOURCE_DIR) / "tests/plugincontract/jsonschema_suite_skips.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find("  #"); hash != std::string::npos) line.resize(hash);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    skips.insert(line);
  }
  return skips;
}

TEST(JsonSchemaSuite, SharedKeywordCasesPassAsDraft2020) {
  if (!fs::exists(kSuite / "tests")) GTEST_SKIP() << "json-schema-test-suite is not installed";
  std::set<std::string> skips = LoadSkips();
  // The suite's remote documents, served by their addresses without a network.
  std::vector<std::pair<std::string, Document>> remotes;
  for (const auto& e : fs::recursive_directory_iterator(kSuite / "remotes")) {
    if (e.path().extension() != ".json") continue;
    auto doc = ParseJSON(ReadAll(e.path()));
    ASSERT_TRUE(doc) << e.path() << ": " << doc.error().Message();
    remotes.emplace_back("http://localhost:1234/" + fs::relative(e.path(), kSuite / "remotes").generic_string(),
                         *doc);
  }
  int cases = 0;
  for (std::string draft : {"draft3", "draft4", "draft6", "draft7"}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(kSuite / "tests" / draft)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::string name = draft + "/" + fs::relative(file, kSuite / "tests" / draft).generic_string();
      if (skips.contains(name)) continue;
      auto groups = ParseJSON(ReadAll(file));
      ASSERT_TRUE(groups) << name << ": " << groups.error().Message();
      for (const Document& group : *groups->AsList()) {
        std::string description = *group.Get("description")->AsText();
        if (skips.contains(name + " | " + description)) continue;
        Compiler c;
        for (const auto& [id, doc] : remotes) ASSERT_TRUE(c.AddResource(id, doc));
        ASSERT_TRUE(c.AddResource("urn:zar:suite", *group.Get("schema")));
        auto schema = c.Compile("urn:zar:suite");
        if (!schema) {
          ADD_FAILURE() << name << " | " << description << ": " << schema.error().Message();
          continue;
        }
        for (const Document& t : *group.Get("tests")->AsList()) {
          bool want = *t.Get("valid")->AsBool();
          auto got = schema->Validate(*t.Get("data"));
          ++cases;
          EXPECT_EQ(got.has_value(), want) << name << " | " << description << " | " << *t.Get("description")->AsText()
                                           << (got ? "" : ": " + got.error().Message());
        }
      }
    }
  }
  EXPECT_GT(cases, 500);
}

}  // namespace
}  // namespace zar::plugincontract::jsonschema
