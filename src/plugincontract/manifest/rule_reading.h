// Table-typed readers over a decoded manifest for the rules that walk tables rather than
// documents; the same reading as reading.h: a member of another type than the one a
// rule reads counts as absent. Pure functions over read-only trees, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest::reading {

using jsonschema::Document;
using jsonschema::Object;

// The member key of value when value is a table and the member is one, else null.
inline const Object* TableAt(const Document* value, std::string_view key) {
  if (!value) return nullptr;
  const Document* member = value->Get(key);
  return member ? member->AsObject() : nullptr;
}

// The member key of a table, or null when there is no table or no such member.
inline const Document* MemberOf(const Object* table, std::string_view key) {
  if (!table) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

// The member key of a table when it is a table itself, else null.
inline const Object* TableIn(const Object* table, std::string_view key) {
  const Document* member = MemberOf(table, key);
  return member ? member->AsObject() : nullptr;
}

// The text member key of a table; absent or of another type gives the empty text.
inline std::string_view TextOf(const Object* table, std::string_view key) {
  const Document* member = MemberOf(table, key);
  const std::string* text = member ? member->AsText() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

// The table elements of the list member key, in document order; other elements are
// skipped.
inline std::vector<const Object*> TablesOf(const Object* table, std::string_view key) {
  std::vector<const Object*> out;
  const Document* member = MemberOf(table, key);
  const jsonschema::List* list = member ? member->AsList() : nullptr;
  if (!list) return out;
  for (const Document& element : *list) {
    if (const Object* entry = element.AsObject()) out.push_back(entry);
  }
  return out;
}

// The non-empty text elements of the list member key, in order.
inline std::vector<std::string_view> NonEmptyTextsOf(const Object* table, std::string_view key) {
  std::vector<std::string_view> out;
  const Document* member = MemberOf(table, key);
  const jsonschema::List* list = member ? member->AsList() : nullptr;
  if (!list) return out;
  for (const Document& element : *list) {
    const std::string* text = element.AsText();
    if (text && !text->empty()) out.emplace_back(*text);
  }
  return out;
}

// The entries of contributions.<kind> of a manifest.
inline std::vector<const Object*> ContributionEntries(const Document& manifest, std::string_view kind) {
  return TablesOf(TableAt(&manifest, "contributions"), kind);
}

// Every table of the top-level requests list whose capability is exactly name, in
// document order.
inline std::vector<const Object*> RequestsFor(const Document& manifest, std::string_view name) {
  std::vector<const Object*> out;
  for (const Object* request : TablesOf(manifest.AsObject(), "requests")) {
    if (TextOf(request, "capability") == name) out.push_back(request);
  }
  return out;
}

// The request for a capability: the first one naming it; later ones are not looked at.
inline const Object* RequestFor(const Document& manifest, std::string_view name) {
  for (const Object* request : TablesOf(manifest.AsObject(), "requests")) {
    if (TextOf(request, "capability") == name) return request;
  }
  return nullptr;
}

}  // namespace zar::plugincontract::manifest::reading
