// Validation of many documents against one compiled JSON Schema. Run by
// bench/jsonschema.sh beside the second validator the tests compare with; alone it
// uses its own manifest-like schema and generated documents.
//   ZAR_BENCH_SCHEMA  a schema file (default: the built-in one)
//   ZAR_BENCH_CONTRACT  a contract identifier ("zar.plugin/v1"): its embedded document,
//                     compiled by the schema registry, in place of the schema file; the
//                     generated documents are then manifests of that contract
//   ZAR_BENCH_DOCS    a file of one JSON document a line (default: 10,000 generated)
//   ZAR_BENCH_DUMP    a folder: write the built-in schema.json and docs.jsonl there and stop
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"
#include "plugincontract/schema/registry.h"

namespace {

using namespace zar::plugincontract::jsonschema;

constexpr const char* kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "zar.bench.manifest/v1",
  "type": "object",
  "required": ["schema", "id", "version", "name", "entry", "capabilities"],
  "additionalProperties": false,
  "properties": {
    "schema": {"const": "zar.plugin/v1"},
    "id": {"type": "string", "pattern": "^[a-z][a-z0-9._-]*$", "maxLength": 128},
    "version": {"type": "string", "pattern": "^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$"},
    "name": {"type": "string", "minLength": 1, "maxLength": 80},
    "description": {"type": "string", "maxLength": 2000},
    "entry": {"type": "string", "pattern": "^[a-zA-Z0-9._/-]+\\.wasm$"},
    "capabilities": {"type": "array", "uniqueItems": true, "maxItems": 32, "items": {"$ref": "#/$defs/capability"}},
    "limits": {
      "type": "object", "additionalProperties": false,
      "properties": {"memoryBytes": {"type": "integer", "minimum": 65536, "maximum": 4294967296},
                     "timeoutMs": {"type": "integer", "exclusiveMinimum": 0, "maximum": 600000}}},
    "contributes": {"type": "object", "propertyNames": {"pattern": "^[a-z][a-z0-9-]*$"},
                    "additionalProperties": {"type": "array", "items": {"$ref": "#/$defs/contribution"}}}
  },
  "$defs": {
    "capability": {"enum": ["files.read", "files.write", "http.client", "plugin.state", "media.page", "media.video"]},
    "contribution": {"type": "object", "required": ["id", "title"],
                     "properties": {"id": {"type": "string", "pattern": "^[a-zA-Z0-9._-]+$"},
                                    "title": {"type": "string", "minLength": 1},
                                    "extensions": {"type": "array", "items": {"type": "string", "pattern": "^\\.[a-zA-Z0-9._-]+$"}}},
                     "unevaluatedProperties": false}
  }
})";

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> GeneratedDocs(int n) {
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) {
    std::string d = R"({"schema":"zar.plugin/v1","id":"vendor.plugin-)" + std::to_string(i) + R"(","version":"1.)" +
                    std::to_string(i % 50) + R"(.0","name":"Plugin )" + std::to_string(i) +
                    R"(","description":"A plugin that does one thing well.","entry":"bin/plugin.wasm",)"
                    R"("capabilities":["files.read","media.page"],"limits":{"memoryBytes":16777216,"timeoutMs":)" +
                    std::to_string(1000 + i) +
                    R"(},"contributes":{"inspectors":[{"id":"insp.a","title":"Inspector","extensions":[".txt",".md"]}],)"
                    R"("converters":[{"id":"conv.b","title":"Converter"}]}})";
    // Every tenth document breaks one rule, so refusals are measured too.
    if (i % 10 == 9) d.replace(d.find("\"files.read\""), 12, "\"files.exec\"");
    docs.push_back(std::move(d));
  }
  return docs;
}

// Manifests of the plugin contract, each with its own id and version; every tenth has a
// version with a leading zero, which the contract refuses.
std::vector<std::string> GeneratedManifests(int n) {
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) {
    std::string version = (i % 10 == 9 ? "01." : "1.") + std::to_string(i % 50) + ".0";
    docs.push_back(R"({"schema":"zar.plugin/v1","id":"acme.tool-)" + std::to_string(i) + R"(","name":"Tool )" +
                   std::to_string(i) + R"(","version":")" + version +
                   R"(","icon":"icons/tool.svg","tagline":"Does one thing well.",)"
                   R"("description":"A plugin that reads text files and says what is in them.",)"
                   R"("publisher":{"name":"Acme"},"license":{"expression":"MIT","files":["LICENSE"]},)"
                   R"("compatibility":{"zar":">=1.0","guest_abi":"1.0"}})");
  }
  return docs;
}

std::vector<std::string> Generated(int n) {
  return std::getenv("ZAR_BENCH_CONTRACT") ? GeneratedManifests(n) : GeneratedDocs(n);
}

struct Fixture {
  Schema schema;
  std::vector<Document> docs;
};

// The built-in inputs for the peer: bench/jsonschema.sh hands both validators the same files.
const bool kDumped = [] {
  const char* dir = std::getenv("ZAR_BENCH_DUMP");
  if (!dir) return false;
  std::ofstream(std::string(dir) + "/schema.json") << kSchema;
  std::ofstream docs(std::string(dir) + "/docs.jsonl");
  for (const auto& d : Generated(10000)) docs << d << "\n";
  docs.close();
  std::exit(0);
}();

const Fixture& Load() {
  static Fixture f = [] {
    Fixture x;
    auto s = [&]() -> zar::Result<Schema> {
      if (const char* contract = std::getenv("ZAR_BENCH_CONTRACT")) {
        return zar::plugincontract::schema::CompileSchema("", contract);
      }
      const char* schema_path = std::getenv("ZAR_BENCH_SCHEMA");
      auto schema_doc = ParseJSON(schema_path ? ReadFile(schema_path) : std::string(kSchema));
      if (!schema_doc) std::abort();
      Compiler c;
      if (!c.AddResource("urn:zar:bench", *schema_doc)) std::abort();
      return c.Compile("urn:zar:bench");
    }();
    if (!s) {
      fprintf(stderr, "%s\n", s.error().Message().c_str());
      std::abort();
    }
    x.schema = *s;
    std::vector<std::string> lines;
    if (const char* docs_path = std::getenv("ZAR_BENCH_DOCS")) {
      std::istringstream in(ReadFile(docs_path));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
      }
    } else {
      lines = Generated(10000);
    }
    for (const auto& l : lines) {
      auto d = ParseJSON(l);
      if (!d) std::abort();
      x.docs.push_back(*d);
    }
    return x;
  }();
  return f;
}

// All documents once per iteration, as parsed (numbers as decimal text).
void BM_ValidateDocuments(benchmark::State& state) {
  const Fixture& f = Load();
  int64_t refused = 0;
  for (auto _ : state) {
    refused = 0;
    for (const auto& d : f.docs) refused += f.schema.Validate(d).has_value() ? 0 : 1;
    benchmark::DoNotOptimize(refused);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.docs.size()));
  state.counters["documents"] = double(f.docs.size());
  state.counters["refused"] = double(refused);
}
BENCHMARK(BM_ValidateDocuments)->Unit(benchmark::kMillisecond);

void BM_CompileSchema(benchmark::State& state) {
  const char* schema_path = std::getenv("ZAR_BENCH_SCHEMA");
  auto schema_doc = ParseJSON(schema_path ? ReadFile(schema_path) : std::string(kSchema));
  for (auto _ : state) {
    Compiler c;
    (void)c.AddResource("urn:zar:bench", *schema_doc);
    benchmark::DoNotOptimize(c.Compile("urn:zar:bench"));
  }
}
BENCHMARK(BM_CompileSchema)->Unit(benchmark::kMicrosecond);

}  // namespace
