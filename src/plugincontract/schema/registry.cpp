#include "plugincontract/schema/registry.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "plugincontract/schema/jsonschema/uri.h"

namespace zar::plugincontract::schema {

namespace schemaregistry {
namespace {

using jsonschema::NormalizeId;
using jsonschema::ResolveReference;
using jsonschema::SplitFragment;

// A schema document is a few kilobytes; this only stops a runaway file in a checkout.
constexpr size_t kSchemaReadLimit = 16 << 20;

bool hasMarker(const std::filesystem::path& dir) {
  return base::Exists((dir / kDevelopmentTreeMarker).string());
}

#ifdef ZAR_DEVELOPMENT_BUILD
// A development build walks up from the folder its own source was compiled in, so a
// checkout's edited schemas take effect without rebuilding.
std::string developmentBuildRoot() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path(), ec);
  if (ec) return "";
  for (;;) {
    if (hasMarker(dir)) return dir.string();
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return "";
    dir = parent;
  }
}
#endif

// The document's bytes: the development tree's copy of file when root names one and it
// holds the file, else the embedded copy.
Result<std::string> readSchemaBytes(std::string_view root, std::string_view file) {
  std::optional<Error> tree_error;
  if (!root.empty()) {
    std::string path = std::string(root) + "/" + std::string(kSchemaFolder) + "/" + std::string(file);
    auto bytes = base::ReadFileLimited(path, kSchemaReadLimit);
    if (bytes) return std::move(*bytes);
    if (!bytes.error().Is(base::ErrNotExist)) tree_error = bytes.error();
  }
  std::string embedded_path = std::string(kEmbeddedSchemaPrefix) + std::string(file);
  if (auto embedded = embedded::Find(embedded_path)) return std::string(*embedded);
  if (tree_error) return Fail(*tree_error);
  return Fail(base::OsErr("open", embedded_path, ENOENT));
}

Result<Document> readSchemaDocument(std::string_view root, std::string_view file) {
  auto bytes = readSchemaBytes(root, file);
  if (!bytes) return Fail(Errorf("read schema %s: %w", file, bytes.error()));
  auto doc = jsonschema::ParseJSON(*bytes);
  if (!doc) return Fail(Errorf("parse schema %s: %w", file, doc.error()));
  return std::move(*doc);
}

std::string ownID(const Document& doc) {
  const Document* id = doc.Get("$id");
  if (id == nullptr || id->AsText() == nullptr) return "";
  return std::string(base::TrimSpace(*id->AsText()));
}

const SchemaFile* findRow(std::span<const SchemaFile> table, std::string_view identifier) {
  for (const SchemaFile& row : table) {
    if (row.Identifier == identifier) return &row;
  }
  return nullptr;
}

// The reference an identifier compiles: a contract identifier itself, an HTTP document's
// address, or a request body's definition inside its HTTP document.
std::optional<std::string> referenceOf(std::string_view identifier) {
  if (findRow(kContractSchemas, identifier) != nullptr) return std::string(identifier);
  if (const SchemaFile* row = findRow(kHTTPSchemas, identifier)) {
    return std::string(kHTTPBaseAddress) + std::string(row->File);
  }
  if (const SchemaFile* row = findRow(kRequestBodySchemas, identifier)) {
    return std::string(kHTTPBaseAddress) + std::string(row->File) + "#/$defs/requestBody";
  }
  return std::nullopt;
}

// The embedded documents cannot change while the program runs, so without a development
// tree one compiler and its compiled schemas serve the whole process; the registry would
// otherwise be read, parsed and compiled again by every check of every host call, state
// write and bridge message. The lock covers the compiler, which is single-threaded;
// compiled schemas are immutable and validate outside it.
//
// The compiler holds only the documents the compiled schemas reach: a command that checks
// the plugin registry alone parses two small documents instead of every contract and
// HTTP document. A document whose references cannot be told from the tables (an inner
// "$id", a reference outside the schema address) registers all of them, as does any
// compile that fails, so the answers and errors are those of the whole registry.
struct EmbeddedCache {
  std::mutex mu;
  jsonschema::Compiler compiler;
  std::array<bool, kContractSchemas.size()> contract_loaded{};
  std::array<bool, kHTTPSchemas.size()> http_loaded{};
  bool all = false;
  std::map<std::string, jsonschema::Schema, std::less<>> compiled;
};

EmbeddedCache& embeddedCache() {
  // Never destroyed: the process gives the memory back at exit faster than freeing the
  // documents and compiled schemas one by one would.
  static EmbeddedCache* cache = new EmbeddedCache;
  return *cache;
}

// A row of kContractSchemas (contract) or of kHTTPSchemas, and the "$id" its document
// must carry when it was reached by its address rather than by its identifier.
struct TableRow {
  bool contract = false;
  size_t index = 0;
  std::string expected_id;
};

std::optional<TableRow> rowNamed(std::string_view body, const std::string& base) {
  const std::string bare = NormalizeId(body);
  const std::string resolved = NormalizeId(SplitFragment(ResolveReference(base, body)).first);
  for (size_t i = 0; i < kContractSchemas.size(); ++i) {
    if (kContractSchemas[i].Identifier == bare || kContractSchemas[i].Identifier == resolved) {
      return TableRow{true, i, ""};
    }
  }
  if (!resolved.starts_with(kHTTPBaseAddress)) return std::nullopt;
  const std::string_view file = std::string_view(resolved).substr(kHTTPBaseAddress.size());
  for (size_t i = 0; i < kHTTPSchemas.size(); ++i) {
    if (kHTTPSchemas[i].File == file) return TableRow{false, i, ""};
  }
  for (size_t i = 0; i < kContractSchemas.size(); ++i) {
    if (kContractSchemas[i].File == file) return TableRow{true, i, resolved};
  }
  return std::nullopt;
}

// The reference texts under d, skipping data members as the compiler does; false when a
// schema below the root names its own "$id".
bool collectReferences(const Document& d, bool root, std::vector<std::string>& refs) {
  if (const jsonschema::Object* o = d.AsObject()) {
    if (!root && d.Get("$id") != nullptr) return false;
    for (const auto& [k, v] : *o) {
      if (k == "enum" || k == "const" || k == "default" || k == "examples") continue;
      if ((k == "$ref" || k == "$dynamicRef") && v.AsText()) refs.push_back(*v.AsText());
      if (!collectReferences(v, false, refs)) return false;
    }
  } else if (const jsonschema::List* l = d.AsList()) {
    for (const Document& v : *l) {
      if (!collectReferences(v, false, refs)) return false;
    }
  }
  return true;
}

// Registers one row's document as NewCompiler does.
Status registerRow(EmbeddedCache& cache, bool contract, size_t index, Document doc) {
  if (contract) {
    const SchemaFile& row = kContractSchemas[index];
    std::string id = ownID(doc);
    if (auto added = cache.compiler.AddResource(row.Identifier, doc); !added) {
      return Fail(Errorf("add schema %s: %w", row.File, added.error()));
    }
    if (!id.empty() && id != row.Identifier) {
      if (auto added = cache.compiler.AddResource(id, std::move(doc)); !added) {
        return Fail(Errorf("add schema url id %s: %w", id, added.error()));
      }
    }
    cache.contract_loaded[index] = true;
    return {};
  }
  const SchemaFile& row = kHTTPSchemas[index];
  if (auto added = cache.compiler.AddResource(std::string(kHTTPBaseAddress) + std::string(row.File), std::move(doc));
      !added) {
    return Fail(Errorf("add schema %s: %w", row.File, added.error()));
  }
  cache.http_loaded[index] = true;
  return {};
}

Status registerAll(EmbeddedCache& cache) {
  if (cache.all) return {};
  for (size_t i = 0; i < kContractSchemas.size(); ++i) {
    if (cache.contract_loaded[i]) continue;
    Document doc = ZAR_TRY(readSchemaDocument("", kContractSchemas[i].File));
    ZAR_CHECK(registerRow(cache, true, i, std::move(doc)));
  }
  for (size_t i = 0; i < kHTTPSchemas.size(); ++i) {
    if (cache.http_loaded[i]) continue;
    Document doc = ZAR_TRY(readSchemaDocument("", kHTTPSchemas[i].File));
    ZAR_CHECK(registerRow(cache, false, i, std::move(doc)));
  }
  cache.all = true;
  return {};
}

// Registers the documents reference reaches, following references from row to row.
Status registerReachable(EmbeddedCache& cache, const std::string& reference) {
  if (cache.all) return {};
  std::optional<TableRow> first = rowNamed(SplitFragment(reference).first, "");
  if (!first) return registerAll(cache);
  std::vector<TableRow> pending{std::move(*first)};
  while (!pending.empty()) {
    TableRow at = std::move(pending.back());
    pending.pop_back();
    if (at.contract ? cache.contract_loaded[at.index] : cache.http_loaded[at.index]) continue;
    const SchemaFile& row = at.contract ? kContractSchemas[at.index] : kHTTPSchemas[at.index];
    Document doc = ZAR_TRY(readSchemaDocument("", row.File));
    std::string base = at.contract ? std::string(row.Identifier) : std::string(kHTTPBaseAddress) + std::string(row.File);
    if (const Document* id = doc.Get("$id"); id && id->AsText()) {
      base = NormalizeId(SplitFragment(ResolveReference(base, *id->AsText())).first);
    }
    std::vector<std::string> refs;
    if ((!at.expected_id.empty() && ownID(doc) != at.expected_id) || !collectReferences(doc, true, refs)) {
      return registerAll(cache);
    }
    for (const std::string& ref : refs) {
      const std::string body = SplitFragment(ref).first;
      if (body.empty()) continue;
      std::optional<TableRow> next = rowNamed(body, base);
      if (!next) return registerAll(cache);
      pending.push_back(std::move(*next));
    }
    ZAR_CHECK(registerRow(cache, at.contract, at.index, std::move(doc)));
  }
  return {};
}

}  // namespace
}  // namespace schemaregistry

using namespace schemaregistry;

Result<std::string> SourceRoot() {
  if (const char* named = std::getenv(std::string(kDevelopmentTreeVariable).c_str()); named && *named) {
    if (hasMarker(named)) return std::string(named);
  }
#ifdef ZAR_DEVELOPMENT_BUILD
  return developmentBuildRoot();
#else
  return std::string();
#endif
}

Result<jsonschema::Compiler> NewCompiler(std::string_view root) {
  jsonschema::Compiler compiler;
  for (const SchemaFile& row : kContractSchemas) {
    Document doc = ZAR_TRY(readSchemaDocument(root, row.File));
    std::string id = ownID(doc);
    if (auto added = compiler.AddResource(row.Identifier, doc); !added) {
      return Fail(Errorf("add schema %s: %w", row.File, added.error()));
    }
    if (!id.empty() && id != row.Identifier) {
      if (auto added = compiler.AddResource(id, std::move(doc)); !added) {
        return Fail(Errorf("add schema url id %s: %w", id, added.error()));
      }
    }
  }
  for (const SchemaFile& row : kHTTPSchemas) {
    Document doc = ZAR_TRY(readSchemaDocument(root, row.File));
    if (auto added = compiler.AddResource(std::string(kHTTPBaseAddress) + std::string(row.File), std::move(doc));
        !added) {
      return Fail(Errorf("add schema %s: %w", row.File, added.error()));
    }
  }
  return compiler;
}

namespace schemaregistry {
namespace {

// Compiles reference against the registry: a fresh compiler for a development tree, else
// the process-wide compiler with its compiled schemas kept by reference.
Result<jsonschema::Schema> compileReference(std::string_view root, const std::string& reference) {
  if (!root.empty()) {
    // A development tree may change between calls: a fresh compiler sees every edit.
    jsonschema::Compiler compiler = ZAR_TRY(NewCompiler(root));
    return compiler.Compile(reference);
  }
  EmbeddedCache& cache = embeddedCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.compiled.find(reference); it != cache.compiled.end()) return it->second;
  ZAR_CHECK(registerReachable(cache, reference));
  Result<jsonschema::Schema> schema = cache.compiler.Compile(reference);
  if (!schema && !cache.all) {
    ZAR_CHECK(registerAll(cache));
    schema = cache.compiler.Compile(reference);
  }
  if (!schema) return Fail(schema.error());
  cache.compiled.emplace(reference, *schema);
  return *schema;
}

}  // namespace
}  // namespace schemaregistry

Result<jsonschema::Schema> CompileSchema(std::string_view root, std::string_view identifier) {
  auto reference = referenceOf(identifier);
  if (!reference) {
    // A broken development tree is reported before the name, as a compile would.
    if (!root.empty()) ZAR_TRY(NewCompiler(root));
    return Fail(Errorf("unknown schema id %q", identifier));
  }
  return compileReference(root, *reference);
}

Result<jsonschema::Schema> CompileSchemaDefinition(std::string_view root, std::string_view identifier,
                                                   std::string_view definition) {
  if (findRow(kContractSchemas, identifier) == nullptr) return Fail(Errorf("unknown schema id %q", identifier));
  return compileReference(root, std::string(identifier) + "#/$defs/" + std::string(definition));
}

Status Validate(std::string_view root, std::string_view identifier, const Document& value) {
  jsonschema::Schema schema = ZAR_TRY(CompileSchema(root, identifier));
  return schema.Validate(value);
}

}  // namespace zar::plugincontract::schema
