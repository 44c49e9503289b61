#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugincontract/schema/jsonschema/compiled.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"
#include "plugincontract/schema/jsonschema/number.h"
#include "plugincontract/schema/jsonschema/pattern.h"
#include "plugincontract/schema/jsonschema/uri.h"

namespace zar::plugincontract::jsonschema {

namespace {

// Where a value sits among the registered documents.
struct Place {
  std::string base;     // the base URI in force there (its resource)
  std::string doc_id;   // the identifier of the document that holds it
  std::string pointer;  // JSON pointer from that document's root
};

// Members whose values are data, never schemas, so an "$id" inside them names nothing.
bool IsDataKeyword(std::string_view k) { return k == "enum" || k == "const" || k == "default" || k == "examples"; }

// Objects are told apart by their shared storage, so the same document registered
// under two identifiers is one set of schemas; other values by their address.
const void* Identity(const Document& d) {
  if (const Object* o = d.AsObject()) return o;
  if (const List* l = d.AsList()) return l;
  return &d;
}

}  // namespace

// Everything registered with a compiler and the index over it.
struct Registry {
  // Registered documents in registration order; addresses stay put.
  std::deque<std::pair<std::string, Document>> registered;
  std::map<std::string, const Document*, std::less<>> by_id;

  // The index over every registered document, rebuilt when a document is added.
  bool indexed = false;
  std::map<std::string, const Document*, std::less<>> ids;      // resource URI to its root
  std::map<std::string, const Document*, std::less<>> anchors;  // "uri#name" to its schema
  std::map<std::string, std::vector<std::pair<std::string, const Document*>>, std::less<>> dynamic_anchors;
  std::unordered_map<const void*, Place> places;

  Status Index();
  Status Walk(const Document& d, std::string base, const std::string& doc_id, const std::string& pointer);
};

struct Compiler::State : Registry {};

Status Registry::Walk(const Document& d, std::string base, const std::string& doc_id,
                             const std::string& pointer) {
  const void* key = Identity(d);
  if (places.contains(key)) return {};
  if (const Object* o = d.AsObject()) {
    if (const Document* id = d.Get("$id"); id && id->AsText()) {
      std::string uri = NormalizeId(SplitFragment(ResolveReference(base, *id->AsText())).first);
      if (!uri.empty()) {
        auto [it, fresh] = ids.emplace(uri, &d);
        if (!fresh && Identity(*it->second) != key) {
          return Fail(Errorf("schema %s#%s: \"$id\" %q is already used by another schema", doc_id, pointer, uri));
        }
        base = uri;
      }
    }
    if (const Document* a = d.Get("$anchor"); a && a->AsText()) anchors.emplace(base + "#" + *a->AsText(), &d);
    if (const Document* a = d.Get("$dynamicAnchor"); a && a->AsText()) {
      anchors.emplace(base + "#" + *a->AsText(), &d);
      dynamic_anchors[base].emplace_back(*a->AsText(), &d);
    }
    places.emplace(key, Place{base, doc_id, pointer});
    for (const auto& [k, v] : *o) {
      if (IsDataKeyword(k)) continue;
      ZAR_CHECK(Walk(v, base, doc_id, pointer + "/" + EscapePointerToken(k)));
    }
    return {};
  }
  places.emplace(key, Place{base, doc_id, pointer});
  if (const List* l = d.AsList()) {
    for (size_t i = 0; i < l->size(); ++i) ZAR_CHECK(Walk((*l)[i], base, doc_id, pointer + "/" + std::to_string(i)));
  }
  return {};
}

Status Registry::Index() {
  if (indexed) return {};
  ids.clear();
  anchors.clear();
  dynamic_anchors.clear();
  places.clear();
  for (const auto& [id, doc] : registered) {
    auto [it, fresh] = ids.emplace(id, &doc);
    if (!fresh && Identity(*it->second) != Identity(doc)) {
      return Fail(Errorf("schema %q: its identifier is also the \"$id\" of another schema", id));
    }
    ZAR_CHECK(Walk(doc, id, id, ""));
  }
  indexed = true;
  return {};
}

namespace {

// Compiles the schemas reachable from one root into a CompiledSchema.
class SchemaBuilder {
 public:
  SchemaBuilder(const Registry& s, CompiledSchema& out, std::string root_doc)
      : s_(s), out_(out), root_doc_(std::move(root_doc)) {}

  Result<const Node*> Compile(const Document& d, const Place& fallback);
  // The schema a reference names, seen from the resource base.
  Result<const Document*> Resolve(const std::string& base, std::string_view ref, std::string& uri_out) const;
  Result<const Document*> Locate(const std::string& uri, const std::string& fragment) const;

 private:
  Status Fill(Node& n, const Object& o, const Place& at);
  Result<const Node*> Sub(const Document& d, const Place& parent, std::string_view key);
  const Resource* ResourceOf(const std::string& base);
  Error Bad(const Node& n, std::string_view keyword, std::string_view what) const {
    return Errorf("schema %s: %q %s", n.location + "/" + std::string(keyword), keyword, what);
  }

  const Registry& s_;
  CompiledSchema& out_;
  std::string root_doc_;
  std::unordered_map<const void*, Node*> nodes_;
  std::map<std::string, Resource*, std::less<>> resources_;
  std::vector<std::pair<Resource*, std::string>> pending_resources_;
};

Result<const Document*> SchemaBuilder::Locate(const std::string& uri, const std::string& fragment) const {
  auto it = s_.ids.find(uri);
  if (it == s_.ids.end()) return Fail(Errorf("unknown schema %q", uri));
  const Document* d = it->second;
  if (fragment.empty()) return d;
  if (fragment[0] != '/') {
    // A plain name: an anchor of that resource (its base is where the root sits).
    auto p = s_.places.find(Identity(*d));
    std::string base = p == s_.places.end() ? uri : p->second.base;
    auto a = s_.anchors.find(base + "#" + fragment);
    if (a == s_.anchors.end()) return Fail(Errorf("no anchor %q in schema %q", fragment, uri));
    return a->second;
  }
  std::vector<std::string> tokens;
  SplitPointer(fragment, tokens);
  for (const auto& t : tokens) {
    if (d->AsObject()) {
      d = d->Get(t);
    } else if (const List* l = d->AsList()) {
      size_t i = 0;
      bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                    (t.size() == 1 || t[0] != '0');
      if (digits) i = std::stoull(t.size() > 18 ? std::string("999999999999999999") : t);
      d = digits && i < l->size() ? &(*l)[i] : nullptr;
    } else {
      d = nullptr;
    }
    if (!d) return Fail(Errorf("no schema at %q in schema %q", fragment, uri));
  }
  return d;
}

Result<const Document*> SchemaBuilder::Resolve(const std::string& base, std::string_view ref, std::string& uri_out) const {
  auto [body, fragment] = SplitFragment(ref);
  std::string uri;
  // A reference that names a registered identifier exactly means that document, even
  // when the identifier is a bare name that URI resolution would graft onto the base.
  if (!body.empty() && s_.ids.contains(NormalizeId(body))) {
    uri = NormalizeId(body);
  } else {
    uri = SplitFragment(ResolveReference(base, body)).first;
  }
  uri_out = uri;
  auto d = Locate(uri, fragment);
  if (!d) return Fail(Errorf("reference %q: %s", ref, d.error().Message()));
  return d;
}

const Resource* SchemaBuilder::ResourceOf(const std::string& base) {
  auto it = resources_.find(base);
  if (it != resources_.end()) return it->second;
  Resource& r = out_.resources.emplace_back();
  r.uri = base;
  resources_.emplace(base, &r);
  pending_resources_.emplace_back(&r, base);
  return &r;
}

Result<const Node*> SchemaBuilder::Sub(const Document& d, const Place& parent, std::string_view key) {
  Place at{parent.base, parent.doc_id, parent.pointer + "/" + EscapePointerToken(key)};
  return Compile(d, at);
}

Result<const Node*> SchemaBuilder::Compile(const Document& d, const Place& fallback) {
  const void* key = Identity(d);
  if (auto it = nodes_.find(key); it != nodes_.end()) return it->second;
  auto p = s_.places.find(key);
  const Place& at = p == s_.places.end() ? fallback : p->second;
  Node& n = out_.nodes.emplace_back();
  nodes_.emplace(key, &n);
  n.location = (at.doc_id == root_doc_ ? std::string() : at.doc_id) + "#" + at.pointer;
  n.resource = ResourceOf(at.base);
  if (const bool* b = d.AsBool()) {
    n.is_bool = true;
    n.bool_value = *b;
  } else if (const Object* o = d.AsObject()) {
    ZAR_CHECK(Fill(n, *o, at));
  } else {
    return Fail(Errorf("schema %s: a schema must be an object or a boolean", n.location));
  }
  // Every "$dynamicAnchor" of a resource the evaluation may pass through must be ready
  // for "$dynamicRef" to land on.
  while (!pending_resources_.empty()) {
    auto [r, base] = pending_resources_.back();
    pending_resources_.pop_back();
    auto da = s_.dynamic_anchors.find(base);
    if (da == s_.dynamic_anchors.end()) continue;
    for (const auto& [name, doc] : da->second) {
      const Node* target = ZAR_TRY(Compile(*doc, at));
      r->dynamic_anchors.emplace(name, target);
    }
  }
  return &n;
}

Status SchemaBuilder::Fill(Node& n, const Object& o, const Place& at) {
  auto get = [&](std::string_view k) -> const Document* {
    auto it = o.find(k);
    return it == o.end() ? nullptr : &it->second;
  };
  auto schema = [&](std::string_view k, const Node*& slot) -> Status {
    if (const Document* d = get(k)) slot = ZAR_TRY(Sub(*d, at, k));
    return {};
  };
  auto schemaList = [&](std::string_view k, std::vector<const Node*>& slot, bool nonEmpty) -> Status {
    const Document* d = get(k);
    if (!d) return {};
    const List* l = d->AsList();
    if (!l || (nonEmpty && l->empty())) return Fail(Bad(n, k, nonEmpty ? "must be a non-empty array of schemas" : "must be an array of schemas"));
    Place list_at{at.base, at.doc_id, at.pointer + "/" + std::string(k)};
    for (size_t i = 0; i < l->size(); ++i) slot.push_back(ZAR_TRY(Sub((*l)[i], list_at, std::to_string(i))));
    return {};
  };
  auto schemaMap = [&](std::string_view k, std::vector<std::pair<std::string, const Node*>>& slot) -> Status {
    const Document* d = get(k);
    if (!d) return {};
    const Object* m = d->AsObject();
    if (!m) return Fail(Bad(n, k, "must be an object of schemas"));
    Place map_at{at.base, at.doc_id, at.pointer + "/" + EscapePointerToken(k)};
    for (const auto& [name, sub] : *m) slot.emplace_back(name, ZAR_TRY(Sub(sub, map_at, name)));
    return {};
  };
  auto number = [&](std::string_view k, std::optional<Document>& slot, bool positive) -> Status {
    const Document* d = get(k);
    if (!d) return {};
    auto num = NumberOf(*d);
    if (!num || !ToDecimal(*num).has_value()) return Fail(Bad(n, k, "must be a number"));
    if (positive && Compare(*num, Number{}) <= 0) return Fail(Bad(n, k, "must be greater than 0"));
    slot = *d;
    return {};
  };
  auto count = [&](std::string_view k, std::optional<uint64_t>& slot) -> Status {
    const Document* d = get(k);
    if (!d) return {};
    auto num = NumberOf(*d);
    auto c = num ? CountOf(*num) : std::nullopt;
    if (!c) return Fail(Bad(n, k, "must be a non-negative integer"));
    slot = c;
    return {};
  };
  auto texts = [&](std::string_view k, const Document& d, std::vector<std::string>& slot) -> Status {
    const List* l = d.AsList();
    if (!l) return Fail(Bad(n, k, "must be an array of strings"));
    for (const auto& e : *l) {
      if (!e.AsText()) return Fail(Bad(n, k, "must be an array of strings"));
      slot.push_back(*e.AsText());
    }
    return {};
  };

  for (std::string_view k : {"$id", "$anchor", "$dynamicAnchor", "$ref", "$dynamicRef", "$schema", "$comment"}) {
    if (const Document* d = get(k); d && !d->AsText()) return Fail(Bad(n, k, "must be a string"));
  }
  if (const Document* d = get("$ref")) {
    std::string uri;
    auto resolved = Resolve(at.base, *d->AsText(), uri);
    if (!resolved) return Fail(Errorf("schema %s/$ref: %s", n.location, resolved.error().Message()));
    const Document* target = *resolved;
    Place fallback{uri, uri, SplitFragment(*d->AsText()).second};
    n.ref = ZAR_TRY(Compile(*target, fallback));
  }
  if (const Document* d = get("$dynamicRef")) {
    std::string uri;
    auto resolved = Resolve(at.base, *d->AsText(), uri);
    if (!resolved) return Fail(Errorf("schema %s/$dynamicRef: %s", n.location, resolved.error().Message()));
    const Document* target = *resolved;
    std::string fragment = SplitFragment(*d->AsText()).second;
    n.dynamic_ref = ZAR_TRY(Compile(*target, Place{uri, uri, fragment}));
    // Only a reference to a plain-name fragment whose first target itself declares
    // that "$dynamicAnchor" looks through the dynamic scope; any other behaves as "$ref".
    if (!fragment.empty() && fragment[0] != '/') {
      const Document* anchor = target->Get("$dynamicAnchor");
      if (anchor && anchor->AsText() && *anchor->AsText() == fragment) n.dynamic_name = fragment;
    }
  }

  if (const Document* d = get("type")) {
    auto bit = [](std::string_view t) -> uint8_t {
      if (t == "null") return kNull;
      if (t == "boolean") return kBoolean;
      if (t == "object") return kObject;
      if (t == "array") return kArray;
      if (t == "number") return kNumber;
      if (t == "string") return kString;
      if (t == "integer") return kInteger;
      return 0;
    };
    auto add = [&](const Document& e) -> Status {
      uint8_t b = e.AsText() ? bit(*e.AsText()) : 0;
      if (!b) return Fail(Bad(n, "type", "must name JSON types (null, boolean, object, array, number, string, integer)"));
      n.types |= b;
      return {};
    };
    if (const List* l = d->AsList()) {
      if (l->empty()) return Fail(Bad(n, "type", "must not be an empty array"));
      for (const auto& e : *l) ZAR_CHECK(add(e));
    } else {
      ZAR_CHECK(add(*d));
    }
  }
  if (const Document* d = get("enum")) {
    if (!d->AsList()) return Fail(Bad(n, "enum", "must be an array"));
    n.enum_values = *d->AsList();
  }
  if (const Document* d = get("const")) n.const_value = *d;

  ZAR_CHECK(number("multipleOf", n.multiple_of, true));
  ZAR_CHECK(number("maximum", n.maximum, false));
  ZAR_CHECK(number("exclusiveMaximum", n.exclusive_maximum, false));
  ZAR_CHECK(number("minimum", n.minimum, false));
  ZAR_CHECK(number("exclusiveMinimum", n.exclusive_minimum, false));
  ZAR_CHECK(count("maxLength", n.max_length));
  ZAR_CHECK(count("minLength", n.min_length));
  if (const Document* d = get("pattern")) {
    if (!d->AsText()) return Fail(Bad(n, "pattern", "must be a string"));
    auto re = CompilePattern(*d->AsText());
    if (!re) return Fail(Errorf("schema %s/pattern: %s", n.location, re.error().Message()));
    n.pattern = *re;
    n.pattern_text = *d->AsText();
  }

  ZAR_CHECK(count("maxItems", n.max_items));
  ZAR_CHECK(count("minItems", n.min_items));
  ZAR_CHECK(count("minContains", n.min_contains));
  ZAR_CHECK(count("maxContains", n.max_contains));
  if (const Document* d = get("uniqueItems")) {
    if (!d->AsBool()) return Fail(Bad(n, "uniqueItems", "must be a boolean"));
    n.unique_items = *d->AsBool();
  }
  ZAR_CHECK(schemaList("prefixItems", n.prefix_items, true));
  if (const Document* d = get("items")) {
    if (d->AsList()) return Fail(Bad(n, "items", "must be a schema (an array of schemas is \"prefixItems\")"));
    ZAR_CHECK(schema("items", n.items));
  }
  ZAR_CHECK(schema("contains", n.contains));
  ZAR_CHECK(schema("unevaluatedItems", n.unevaluated_items));

  ZAR_CHECK(count("maxProperties", n.max_properties));
  ZAR_CHECK(count("minProperties", n.min_properties));
  if (const Document* d = get("required")) {
    ZAR_CHECK(texts("required", *d, n.required));
    n.required_sorted = n.required;
    std::sort(n.required_sorted.begin(), n.required_sorted.end());
    n.required_sorted.erase(std::unique(n.required_sorted.begin(), n.required_sorted.end()), n.required_sorted.end());
  }
  if (const Document* d = get("dependentRequired")) {
    const Object* m = d->AsObject();
    if (!m) return Fail(Bad(n, "dependentRequired", "must be an object of string arrays"));
    for (const auto& [name, list] : *m) {
      std::vector<std::string> names;
      ZAR_CHECK(texts("dependentRequired", list, names));
      n.dependent_required.emplace_back(name, std::move(names));
    }
  }
  ZAR_CHECK(schemaMap("properties", n.properties));
  if (const Document* d = get("patternProperties")) {
    const Object* m = d->AsObject();
    if (!m) return Fail(Bad(n, "patternProperties", "must be an object of schemas"));
    Place map_at{at.base, at.doc_id, at.pointer + "/patternProperties"};
    for (const auto& [text, sub] : *m) {
      auto re = CompilePattern(text);
      if (!re) return Fail(Errorf("schema %s/patternProperties: %s", n.location, re.error().Message()));
      n.pattern_properties.emplace_back(*re, ZAR_TRY(Sub(sub, map_at, text)));
      n.pattern_property_texts.push_back(text);
    }
  }
  ZAR_CHECK(schema("additionalProperties", n.additional_properties));
  ZAR_CHECK(schema("propertyNames", n.property_names));
  ZAR_CHECK(schemaMap("dependentSchemas", n.dependent_schemas));
  ZAR_CHECK(schema("unevaluatedProperties", n.unevaluated_properties));

  ZAR_CHECK(schemaList("allOf", n.all_of, true));
  ZAR_CHECK(schemaList("anyOf", n.any_of, true));
  ZAR_CHECK(schemaList("oneOf", n.one_of, true));
  ZAR_CHECK(schema("not", n.not_));
  ZAR_CHECK(schema("if", n.if_));
  ZAR_CHECK(schema("then", n.then_));
  ZAR_CHECK(schema("else", n.else_));

  // Definitions are compiled even when nothing refers to them, so a malformed one is
  // found when its document is compiled rather than when a reference first reaches it.
  std::vector<std::pair<std::string, const Node*>> defs;
  ZAR_CHECK(schemaMap("$defs", defs));

  n.needs_annotations = n.unevaluated_items || n.unevaluated_properties;
  return {};
}

}  // namespace

Compiler::Compiler() : s_(std::make_unique<State>()) {}
Compiler::~Compiler() = default;
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;

Status Compiler::AddResource(std::string_view id, Document document) {
  std::string key = NormalizeId(id);
  if (key.empty()) return Fail("add schema: empty identifier");
  if (key.find('#') != std::string::npos) return Fail(Errorf("add schema %q: an identifier has no fragment", id));
  if (s_->by_id.contains(key)) return Fail(Errorf("add schema %q: already registered", key));
  auto& entry = s_->registered.emplace_back(key, std::move(document));
  s_->by_id.emplace(key, &entry.second);
  s_->indexed = false;
  return {};
}

Result<Schema> Compiler::Compile(std::string_view id) {
  ZAR_CHECK(s_->Index());
  auto [body, fragment] = SplitFragment(id);
  std::string uri = NormalizeId(body);
  auto compiled = std::make_shared<CompiledSchema>();
  auto root_place = s_->ids.find(uri);
  std::string root_doc = uri;
  if (root_place != s_->ids.end()) {
    if (auto p = s_->places.find(Identity(*root_place->second)); p != s_->places.end()) root_doc = p->second.doc_id;
  }
  SchemaBuilder b(*s_, *compiled, root_doc);
  const Document* target = ZAR_TRY(b.Locate(uri, fragment));
  compiled->root = ZAR_TRY(b.Compile(*target, Place{uri, uri, fragment}));
  Schema s;
  s.compiled_ = std::move(compiled);
  return s;
}

}  // namespace zar::plugincontract::jsonschema
