#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "plugincontract/schema/jsonschema/compiled.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"
#include "plugincontract/schema/jsonschema/number.h"
#include "plugincontract/schema/jsonschema/uri.h"

namespace zar::plugincontract::jsonschema {

namespace {

// A reference cycle that never moves into the value ({"$ref": "#"}) would recurse for
// ever; this bounds it well inside a thread's stack.
constexpr int kMaxEvalDepth = 2000;

struct Segment {
  std::string_view key;
  size_t index = 0;
  bool is_index = false;
};

// The members and items that the keywords applied to one value looked at, which is
// what "unevaluatedProperties" and "unevaluatedItems" exclude.
struct Evaluated {
  bool all_properties = false;
  std::vector<std::string_view> properties;
  bool all_items = false;
  size_t prefix = 0;
  std::vector<size_t> items;

  void Merge(const Evaluated& o) {
    all_properties |= o.all_properties;
    properties.insert(properties.end(), o.properties.begin(), o.properties.end());
    all_items |= o.all_items;
    prefix = std::max(prefix, o.prefix);
    items.insert(items.end(), o.items.begin(), o.items.end());
  }
  bool HasProperty(std::string_view k) const {
    return all_properties || std::find(properties.begin(), properties.end(), k) != properties.end();
  }
  bool HasItem(size_t i) const {
    return all_items || i < prefix || std::find(items.begin(), items.end(), i) != items.end();
  }
};

// A short rendering of a value for error texts.
void Render(const Document& v, std::string& out, size_t budget) {
  if (out.size() > budget) return;
  const auto& x = v.variant();
  if (v.IsNull()) {
    out += "null";
  } else if (const bool* b = v.AsBool()) {
    out += *b ? "true" : "false";
  } else if (const int64_t* i = v.AsInt()) {
    out += std::to_string(*i);
  } else if (const double* f = v.AsFloat()) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *f);
    out.append(buf, ec == std::errc() ? size_t(p - buf) : 0);
  } else if (const NumberText* n = v.AsNumberText()) {
    out += n->text;
  } else if (const std::string* s = v.AsText()) {
    json::AppendQuoted(out, s->size() > budget ? std::string_view(*s).substr(0, budget) : std::string_view(*s));
  } else if (const DateTime* t = v.AsDateTime()) {
    out += t->text;
  } else if (const List* l = v.AsList()) {
    out += "[";
    for (size_t k = 0; k < l->size() && out.size() <= budget; ++k) {
      if (k) out += ",";
      Render((*l)[k], out, budget);
    }
    out += "]";
  } else if (const Object* o = v.AsObject()) {
    out += "{";
    bool first = true;
    for (const auto& [k, m] : *o) {
      if (out.size() > budget) break;
      if (!first) out += ",";
      first = false;
      json::AppendQuoted(out, k);
      out += ":";
      Render(m, out, budget);
    }
    out += "}";
  }
  (void)x;
}

std::string Show(const Document& v) {
  constexpr size_t kBudget = 60;
  std::string out;
  Render(v, out, kBudget);
  if (out.size() > kBudget) {
    // Cut on a character boundary.
    size_t cut = kBudget;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

uint8_t KindOf(const Document& v) {
  switch (v.variant().index()) {
    case 0: return kNull;
    case 1: return kBoolean;
    case 2:
    case 3:
    case 4: return kNumber;
    case 5:
    case 6: return kString;  // a TOML date or time is text to a schema
    case 7: return kArray;
    default: return kObject;
  }
}

bool Equal(const Document& a, const Document& b);

bool EqualText(const Document& a, const Document& b) {
  auto text = [](const Document& d) -> const std::string& {
    if (const std::string* s = d.AsText()) return *s;
    return d.AsDateTime()->text;
  };
  return text(a) == text(b);
}

bool Equal(const Document& a, const Document& b) {
  uint8_t ka = KindOf(a), kb = KindOf(b);
  if (ka != kb) return false;
  switch (ka) {
    case kNull: return true;
    case kBoolean: return *a.AsBool() == *b.AsBool();
    case kNumber: return Compare(*NumberOf(a), *NumberOf(b)) == 0;
    case kString: return EqualText(a, b);
    case kArray: {
      const List &x = *a.AsList(), &y = *b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    default: {
      const Object &x = *a.AsObject(), &y = *b.AsObject();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !Equal(i->second, j->second)) return false;
      }
      return true;
    }
  }
}

std::string TypeNames(uint8_t types) {
  static constexpr std::pair<uint8_t, const char*> kNames[] = {
      {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"}, {kArray, "array"},
      {kNumber, "number"}, {kString, "string"},   {kInteger, "integer"},
  };
  std::vector<std::string> names;
  for (auto [bit, name] : kNames) {
    if (types & bit) names.push_back(Quoted(name));
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::string ShowNumber(const Document& d) { return Show(d); }

class Evaluator {
 public:
  bool Eval(const Node* n, const Document& v, Evaluated* ev);

  // The first failure: its text is built only once, when it happens.
  bool failed = false;
  std::string message;

 private:
  template <class F>
  bool Fail(const Node* n, std::string_view keyword, F describe) {
    if (record_ && !failed) {
      failed = true;
      std::string at;
      for (const auto& s : path_) at += "/" + (s.is_index ? std::to_string(s.index) : EscapePointerToken(s.key));
      std::string where = n->location;
      if (!keyword.empty()) where += "/" + std::string(keyword);
      message = "at " + Quoted(at) + ": " + describe() + " (schema " + where + ")";
    }
    return false;
  }

  // Runs f with failures below it not reported: the keyword that called it reports.
  template <class F>
  bool Quiet(F f) {
    bool saved = record_;
    record_ = false;
    bool ok = f();
    record_ = saved;
    return ok;
  }

  bool Child(const Node* n, const Document& v, std::string_view key, Evaluated* ev = nullptr) {
    path_.push_back(Segment{key, 0, false});
    bool ok = Eval(n, v, ev);
    path_.pop_back();
    return ok;
  }
  bool Item(const Node* n, const Document& v, size_t i) {
    path_.push_back(Segment{{}, i, true});
    bool ok = Eval(n, v, nullptr);
    path_.pop_back();
    return ok;
  }

  bool Body(const Node* n, const Document& v, Evaluated* col);
  bool Numbers(const Node* n, const Document& v);
  bool Array(const Node* n, const Document& v, const List& l, Evaluated* col);
  bool ObjectKeywords(const Node* n, const Document& v, const Object& o, Evaluated* col);
  bool Applicators(const Node* n, const Document& v, Evaluated* col);

  std::vector<const Resource*> scope_;
  std::vector<Segment> path_;
  bool record_ = true;
  int depth_ = 0;
};

bool Evaluator::Eval(const Node* n, const Document& v, Evaluated* ev) {
  if (n->is_bool) {
    if (n->bool_value) return true;
    return Fail(n, "", [] { return std::string("no value is allowed here"); });
  }
  if (depth_ >= kMaxEvalDepth) {
    return Fail(n, "", [] { return "schema nesting deeper than " + std::to_string(kMaxEvalDepth) + " levels"; });
  }
  ++depth_;
  bool pushed = scope_.empty() || scope_.back() != n->resource;
  if (pushed) scope_.push_back(n->resource);
  bool ok;
  if (n->needs_annotations) {
    Evaluated local;
    ok = Body(n, v, &local);
    if (ok && ev) ev->Merge(local);
  } else {
    ok = Body(n, v, ev);
  }
  if (pushed) scope_.pop_back();
  --depth_;
  return ok;
}

bool Evaluator::Body(const Node* n, const Document& v, Evaluated* col) {
  if (n->ref && !Eval(n->ref, v, col)) return false;
  if (n->dynamic_ref) {
    const Node* target = n->dynamic_ref;
    if (!n->dynamic_name.empty()) {
      // The outermost resource in the dynamic scope that declares the anchor wins.
      for (const Resource* r : scope_) {
        auto it = r->dynamic_anchors.find(n->dynamic_name);
        if (it != r->dynamic_anchors.end()) {
          target = it->second;
          break;
        }
      }
    }
    if (!Eval(target, v, col)) return false;
  }
  uint8_t kind = KindOf(v);
  if (n->types) {
    bool ok = (n->types & kind) != 0;
    if (!ok && kind == kNumber && (n->types & kInteger)) ok = IsInteger(*NumberOf(v));
    if (!ok) {
      return Fail(n, "type", [&] { return Show(v) + " is not of type " + TypeNames(n->types); });
    }
  }
  if (n->enum_values) {
    bool found = std::any_of(n->enum_values->begin(), n->enum_values->end(),
                             [&](const Document& e) { return Equal(e, v); });
    if (!found) return Fail(n, "enum", [&] { return Show(v) + " is not one of " + Show(Document(*n->enum_values)); });
  }
  if (n->const_value && !Equal(*n->const_value, v)) {
    return Fail(n, "const", [&] { return Show(v) + " is not " + Show(*n->const_value); });
  }
  switch (kind) {
    case kNumber:
      if (!Numbers(n, v)) return false;
      break;
    case kString: {
      const std::string& s = v.AsText() ? *v.AsText() : v.AsDateTime()->text;
      if (n->max_length || n->min_length) {
        size_t len = base::RuneCount(s);
        if (n->max_length && len > *n->max_length) {
          return Fail(n, "maxLength", [&] {
            return Show(v) + " is longer than " + std::to_string(*n->max_length) + " characters";
          });
        }
        if (n->min_length && len < *n->min_length) {
          return Fail(n, "minLength", [&] {
            return Show(v) + " is shorter than " + std::to_string(*n->min_length) + " characters";
          });
        }
      }
      if (n->pattern && !n->pattern->Match(s)) {
        return Fail(n, "pattern", [&] { return Show(v) + " does not match pattern " + Quoted(n->pattern_text); });
      }
      break;
    }
    case kArray:
      if (!Array(n, v, *v.AsList(), col)) return false;
      break;
    case kObject:
      if (!ObjectKeywords(n, v, *v.AsObject(), col)) return false;
      break;
    default: break;
  }
  if (!Applicators(n, v, col)) return false;
  // Last, once every other keyword has said what it looked at.
  if (const List* l = v.AsList(); l && n->unevaluated_items) {
    for (size_t i = 0; i < l->size(); ++i) {
      if (col->HasItem(i)) continue;
      bool was = failed;
      if (!Item(n->unevaluated_items, (*l)[i], i)) {
        if (n->unevaluated_items->is_bool) {
          failed = was;  // the false schema's text gives way to this clearer one
          path_.push_back(Segment{{}, i, true});
          Fail(n, "unevaluatedItems", [&] { return "item " + std::to_string(i) + " is not allowed"; });
          path_.pop_back();
        }
        return false;
      }
    }
    col->all_items = true;
  }
  if (const Object* o = v.AsObject(); o && n->unevaluated_properties) {
    for (const auto& [k, m] : *o) {
      if (col->HasProperty(k)) continue;
      bool was = failed;
      if (!Child(n->unevaluated_properties, m, k)) {
        if (n->unevaluated_properties->is_bool) {
          failed = was;
          path_.push_back(Segment{k, 0, false});
          Fail(n, "unevaluatedProperties", [&] { return "property " + Quoted(k) + " is not allowed"; });
          path_.pop_back();
        }
        return false;
      }
    }
    col->all_properties = true;
  }
  return true;
}

bool Evaluator::Numbers(const Node* n, const Document& v) {
  Number x = *NumberOf(v);
  auto cmp = [&](const Document& bound) { return Compare(x, *NumberOf(bound)); };
  if (n->maximum && cmp(*n->maximum) > 0) {
    return Fail(n, "maximum", [&] { return Show(v) + " is greater than " + ShowNumber(*n->maximum); });
  }
  if (n->exclusive_maximum && cmp(*n->exclusive_maximum) >= 0) {
    return Fail(n, "exclusiveMaximum",
                [&] { return Show(v) + " is not less than " + ShowNumber(*n->exclusive_maximum); });
  }
  if (n->minimum && cmp(*n->minimum) < 0) {
    return Fail(n, "minimum", [&] { return Show(v) + " is less than " + ShowNumber(*n->minimum); });
  }
  if (n->exclusive_minimum && cmp(*n->exclusive_minimum) <= 0) {
    return Fail(n, "exclusiveMinimum",
                [&] { return Show(v) + " is not greater than " + ShowNumber(*n->exclusive_minimum); });
  }
  if (n->multiple_of && !IsMultipleOf(x, *NumberOf(*n->multiple_of))) {
    return Fail(n, "multipleOf", [&] { return Show(v) + " is not a multiple of " + ShowNumber(*n->multiple_of); });
  }
  return true;
}

bool Evaluator::Array(const Node* n, const Document& v, const List& l, Evaluated* col) {
  if (n->max_items && l.size() > *n->max_items) {
    return Fail(n, "maxItems", [&] {
      return "array of " + std::to_string(l.size()) + " items has more than " + std::to_string(*n->max_items);
    });
  }
  if (n->min_items && l.size() < *n->min_items) {
    return Fail(n, "minItems", [&] {
      return "array of " + std::to_string(l.size()) + " items has fewer than " + std::to_string(*n->min_items);
    });
  }
  size_t prefix = std::min(l.size(), n->prefix_items.size());
  for (size_t i = 0; i < prefix; ++i) {
    if (!Item(n->prefix_items[i], l[i], i)) return false;
  }
  if (col) col->prefix = std::max(col->prefix, prefix);
  if (n->items) {
    for (size_t i = n->prefix_items.size(); i < l.size(); ++i) {
      if (!Item(n->items, l[i], i)) return false;
    }
    if (col) col->all_items = true;
  }
  if (n->contains) {
    uint64_t min = n->min_contains.value_or(1);
    uint64_t found = 0;
    bool need_all = col || n->max_contains;
    for (size_t i = 0; i < l.size(); ++i) {
      if (Quiet([&] { return Item(n->contains, l[i], i); })) {
        ++found;
        if (col) col->items.push_back(i);
        if (!need_all && found >= min) break;
      }
    }
    if (found < min) {
      return Fail(n, "contains", [&] {
        return min == 1 ? std::string("no item matches the schema of \"contains\"")
                        : std::to_string(found) + " items match the schema of \"contains\", fewer than " +
                              std::to_string(min);
      });
    }
    if (n->max_contains && found > *n->max_contains) {
      return Fail(n, "maxContains", [&] {
        return std::to_string(found) + " items match the schema of \"contains\", more than " +
               std::to_string(*n->max_contains);
      });
    }
  }
  if (n->unique_items) {
    for (size_t i = 1; i < l.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (Equal(l[i], l[j])) {
          return Fail(n, "uniqueItems", [&] {
            return "items " + std::to_string(j) + " and " + std::to_string(i) + " are equal";
          });
        }
      }
    }
  }
  (void)v;
  return true;
}

bool Evaluator::ObjectKeywords(const Node* n, const Document& v, const Object& o, Evaluated* col) {
  if (n->max_properties && o.size() > *n->max_properties) {
    return Fail(n, "maxProperties", [&] {
      return "object of " + std::to_string(o.size()) + " properties has more than " +
             std::to_string(*n->max_properties);
    });
  }
  if (n->min_properties && o.size() < *n->min_properties) {
    return Fail(n, "minProperties", [&] {
      return "object of " + std::to_string(o.size()) + " properties has fewer than " +
             std::to_string(*n->min_properties);
    });
  }
  if (!n->required_sorted.empty()) {
    // Members and names are both sorted: one walk side by side finds whether any is missing.
    auto m = o.begin();
    bool all = true;
    for (const auto& r : n->required_sorted) {
      while (m != o.end() && m->first < r) ++m;
      if (m == o.end() || m->first != r) {
        all = false;
        break;
      }
    }
    if (!all) {
      for (const auto& r : n->required) {
        if (!o.contains(r)) return Fail(n, "required", [&] { return "missing property " + Quoted(r); });
      }
    }
  }
  for (const auto& [name, needs] : n->dependent_required) {
    if (!o.contains(name)) continue;
    for (const auto& r : needs) {
      if (!o.contains(r)) {
        return Fail(n, "dependentRequired", [&] { return "property " + Quoted(name) + " needs property " + Quoted(r); });
      }
    }
  }
  bool additional = n->additional_properties != nullptr;
  if (!n->properties.empty() || !n->pattern_properties.empty() || additional) {
    // Both the members and "properties" are sorted by name: walk them side by side.
    auto p = n->properties.begin();
    for (const auto& [k, m] : o) {
      while (p != n->properties.end() && p->first < k) ++p;
      bool matched = false;
      if (p != n->properties.end() && p->first == k) {
        matched = true;
        if (!Child(p->second, m, k)) return false;
      }
      for (const auto& [re, sub] : n->pattern_properties) {
        if (re.Match(k)) {
          matched = true;
          if (!Child(sub, m, k)) return false;
        }
      }
      if (matched) {
        if (col && !additional) col->properties.push_back(k);
      } else if (additional) {
        bool was = failed;
        if (!Child(n->additional_properties, m, k)) {
          if (n->additional_properties->is_bool) {
            failed = was;
            path_.push_back(Segment{k, 0, false});
            Fail(n, "additionalProperties", [&] { return "property " + Quoted(k) + " is not allowed"; });
            path_.pop_back();
          }
          return false;
        }
      }
    }
    if (col && additional) col->all_properties = true;
  }
  if (n->property_names) {
    for (const auto& [k, m] : o) {
      Document name(k);
      if (!Quiet([&] { return Eval(n->property_names, name, nullptr); })) {
        return Fail(n, "propertyNames",
                    [&] { return "property name " + Quoted(k) + " does not match the schema of \"propertyNames\""; });
      }
    }
  }
  for (const auto& [name, sub] : n->dependent_schemas) {
    if (o.contains(name) && !Eval(sub, v, col)) return false;
  }
  return true;
}

bool Evaluator::Applicators(const Node* n, const Document& v, Evaluated* col) {
  for (const Node* sub : n->all_of) {
    if (!Eval(sub, v, col)) return false;
  }
  if (!n->any_of.empty()) {
    bool any = false;
    for (const Node* sub : n->any_of) {
      Evaluated tmp;
      if (Quiet([&] { return Eval(sub, v, col ? &tmp : nullptr); })) {
        any = true;
        if (!col) break;
        col->Merge(tmp);
      }
    }
    if (!any) return Fail(n, "anyOf", [&] { return Show(v) + " matches none of the schemas of \"anyOf\""; });
  }
  if (!n->one_of.empty()) {
    size_t first = 0, matches = 0, second = 0;
    Evaluated kept;
    for (size_t i = 0; i < n->one_of.size() && matches < 2; ++i) {
      Evaluated tmp;
      if (Quiet([&] { return Eval(n->one_of[i], v, col ? &tmp : nullptr); })) {
        if (matches++ == 0) {
          first = i;
          kept = std::move(tmp);
        } else {
          second = i;
        }
      }
    }
    if (matches == 0) return Fail(n, "oneOf", [&] { return Show(v) + " matches none of the schemas of \"oneOf\""; });
    if (matches > 1) {
      return Fail(n, "oneOf", [&] {
        return Show(v) + " matches both schema " + std::to_string(first) + " and schema " + std::to_string(second) +
               " of \"oneOf\"";
      });
    }
    if (col) col->Merge(kept);
  }
  if (n->not_ && Quiet([&] { return Eval(n->not_, v, nullptr); })) {
    return Fail(n, "not", [&] { return Show(v) + " matches the schema of \"not\""; });
  }
  if (n->if_) {
    Evaluated tmp;
    if (Quiet([&] { return Eval(n->if_, v, col ? &tmp : nullptr); })) {
      if (col) col->Merge(tmp);
      if (n->then_ && !Eval(n->then_, v, col)) return false;
    } else if (n->else_ && !Eval(n->else_, v, col)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status Schema::Validate(const Document& value) const {
  if (!compiled_) return zar::Fail("validate: the schema was never compiled");
  Evaluator e;
  if (e.Eval(compiled_->root, value, nullptr)) return {};
  return zar::Fail(Error(e.message));
}

}  // namespace zar::plugincontract::jsonschema
