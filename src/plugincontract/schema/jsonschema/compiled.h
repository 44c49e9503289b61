// The compiled form of a schema: one Node per schema object or boolean reachable from
// the root, with every keyword's value decoded, every regular expression compiled and
// every reference resolved to its node. Immutable after compiling; internal to the
// validator.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

namespace zar::plugincontract::jsonschema {

struct Node;

// A schema resource (a document or a subschema with its own "$id"); the dynamic scope
// of an evaluation is the list of resources it passed through.
struct Resource {
  std::string uri;
  std::map<std::string, const Node*, std::less<>> dynamic_anchors;
};

enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct Node {
  // A boolean schema: true accepts everything, false nothing.
  bool is_bool = false;
  bool bool_value = true;
  const Resource* resource = nullptr;
  // Where this schema is, for error texts: "#/properties/a" in the compiled document,
  // "<id>#/..." in another one.
  std::string location;
  // Set when an evaluation below this node must report which members and items it
  // looked at (this node carries an "unevaluated..." keyword).
  bool needs_annotations = false;

  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;
  // The anchor name when "$dynamicRef" resolves through the dynamic scope.
  std::string dynamic_name;

  uint8_t types = 0;  // 0: no "type" keyword
  std::optional<std::vector<Document>> enum_values;
  std::optional<Document> const_value;

  std::optional<Document> multiple_of, maximum, exclusive_maximum, minimum, exclusive_minimum;
  std::optional<uint64_t> max_length, min_length;
  std::optional<base::Regex> pattern;
  std::string pattern_text;

  std::optional<uint64_t> max_items, min_items, min_contains, max_contains;
  bool unique_items = false;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  const Node* unevaluated_items = nullptr;

  std::optional<uint64_t> max_properties, min_properties;
  std::vector<std::string> required;         // as written, for the error text
  std::vector<std::string> required_sorted;  // by name, deduplicated, to walk beside the members
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, const Node*>> properties;  // sorted by name
  std::vector<std::pair<base::Regex, const Node*>> pattern_properties;
  std::vector<std::string> pattern_property_texts;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  const Node* unevaluated_properties = nullptr;

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
};

class CompiledSchema {
 public:
  const Node* root = nullptr;
  // Owners of every node and resource; the documents keep enum and const values alive.
  std::deque<Node> nodes;
  std::deque<Resource> resources;
  std::vector<Document> documents;
};

}  // namespace zar::plugincontract::jsonschema
