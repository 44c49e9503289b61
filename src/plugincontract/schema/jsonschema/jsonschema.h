// A JSON Schema draft 2020-12 validator over in-memory documents registered under
// chosen identifiers. Default settings: "format" and "contentEncoding" are annotations,
// never asserted; "pattern" and "patternProperties" run in linear time. Knows nothing
// of plugins.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::jsonschema {

class CompiledSchema;

// A compiled schema; immutable, so any number of threads may validate with it at once.
class Schema {
 public:
  // No error when value satisfies the schema; otherwise an error describing the first
  // failing keywords (their locations in the schema and in the value).
  Status Validate(const Document& value) const;

 private:
  friend class Compiler;
  std::shared_ptr<const CompiledSchema> compiled_;
};

// Documents registered by identifier (an absolute URI or a bare name such as
// "zar.plugin/v1"), then compiled by identifier, optionally with a JSON-pointer
// fragment ("<id>#/$defs/requestBody"). References between registered documents
// resolve by their identifiers and their own "$id"s. One thread at a time.
class Compiler {
 public:
  Compiler();
  ~Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;

  // Registers document under id; a second document under the same id is an error.
  Status AddResource(std::string_view id, Document document);
  // The schema at id (and fragment); an unknown id, a bad reference or a malformed
  // schema is an error.
  Result<Schema> Compile(std::string_view id);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zar::plugincontract::jsonschema
