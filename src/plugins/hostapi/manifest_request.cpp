#include "plugins/hostapi/manifest_request.h"

#include <utility>

namespace zar::plugins::hostapi {

namespace js = zar::plugincontract::jsonschema;

json::Value documentValue(const js::Document& doc) {
  if (const bool* b = doc.AsBool()) return json::Value(*b);
  if (const int64_t* i = doc.AsInt()) return json::Value(static_cast<long long>(*i));
  if (const double* d = doc.AsFloat()) return json::Value(*d);
  if (const js::NumberText* n = doc.AsNumberText()) {
    if (auto parsed = json::Parse(n->text); parsed && parsed->IsNumber()) return *parsed;
    return json::Value(n->text);
  }
  if (const std::string* s = doc.AsText()) return json::Value(*s);
  if (const js::DateTime* t = doc.AsDateTime()) return json::Value(t->text);
  if (const js::List* list = doc.AsList()) {
    json::Value::Array out;
    out.reserve(list->size());
    for (const js::Document& e : *list) out.push_back(documentValue(e));
    return json::Value::MakeArray(std::move(out));
  }
  if (const js::Object* obj = doc.AsObject()) {
    json::Value::Object out;
    for (const auto& [k, v] : *obj) out.emplace_back(k, documentValue(v));
    return json::Value::MakeObject(std::move(out));
  }
  return json::Value();
}

std::optional<json::Value> manifestRequestScope(const js::Document& manifest, std::string_view capability) {
  const js::Document* requests = manifest.Get("requests");
  const js::List* list = requests ? requests->AsList() : nullptr;
  if (!list) return std::nullopt;
  for (const js::Document& r : *list) {
    if (!r.AsObject()) continue;
    const js::Document* cap = r.Get("capability");
    if (!cap || !cap->AsText() || *cap->AsText() != capability) continue;
    const js::Document* scope = r.Get("scope");
    return scope ? documentValue(*scope) : json::Value();
  }
  return std::nullopt;
}

}  // namespace zar::plugins::hostapi
