#include "plugins/contrib/manifest_fields.h"

#include <cmath>
#include <cstdlib>

namespace zar::plugins::contrib {

using plugincontract::schema::Document;

std::string manifestText(const Document* item, std::string_view member) {
  const Document* v = item ? item->Get(member) : nullptr;
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

int64_t manifestWholeNumber(const Document* item, std::string_view member) {
  const Document* v = item ? item->Get(member) : nullptr;
  if (!v) return 0;
  if (const int64_t* i = v->AsInt()) return *i;
  double d = 0;
  if (const double* f = v->AsFloat()) {
    d = *f;
  } else if (const auto* n = v->AsNumberText()) {
    d = std::strtod(n->text.c_str(), nullptr);
  } else {
    return 0;
  }
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

std::vector<std::string> manifestTexts(const Document* item, std::string_view member, bool keep_empty) {
  std::vector<std::string> out;
  const Document* v = item ? item->Get(member) : nullptr;
  const auto* list = v ? v->AsList() : nullptr;
  if (!list) return out;
  for (const Document& d : *list) {
    if (const std::string* t = d.AsText(); t && (keep_empty || !t->empty())) out.push_back(*t);
  }
  return out;
}

const plugincontract::jsonschema::List* contributionItems(const Document& manifest, std::string_view kind) {
  const Document* contributions = manifest.Get("contributions");
  const Document* items = contributions && contributions->AsObject() ? contributions->Get(kind) : nullptr;
  return items ? items->AsList() : nullptr;
}

}  // namespace zar::plugins::contrib
