#include "plugincontract/manifest/grants.h"

#include <algorithm>
#include <set>

#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugincontract::manifest {

namespace {

using jsonschema::List;
using jsonschema::Object;

// Deep equality of normalised values: lists in order, objects member by member.
bool grantValueEqual(const Document& a, const Document& b) {
  const auto* la = a.AsList();
  const auto* lb = b.AsList();
  if (la || lb) {
    if (!la || !lb || la->size() != lb->size()) return false;
    for (size_t i = 0; i < la->size(); ++i) {
      if (!grantValueEqual((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  const auto* oa = a.AsObject();
  const auto* ob = b.AsObject();
  if (oa || ob) {
    if (!oa || !ob || oa->size() != ob->size()) return false;
    for (auto ia = oa->begin(), ib = ob->begin(); ia != oa->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !grantValueEqual(ia->second, ib->second)) return false;
    }
    return true;
  }
  return a.variant() == b.variant();
}

bool allTextElements(const List& list) {
  return std::all_of(list.begin(), list.end(), [](const Document& d) { return d.AsText() != nullptr; });
}

// A granted list within the requested one: only texts, each of them requested.
bool grantListWithin(const List& granted, const List& requested) {
  if (!allTextElements(granted) || !allTextElements(requested)) return false;
  return std::all_of(granted.begin(), granted.end(), [&](const Document& g) {
    return std::any_of(requested.begin(), requested.end(),
                       [&](const Document& r) { return *r.AsText() == *g.AsText(); });
  });
}

}  // namespace

bool scopeWidens(const Document* granted_scope, const Document* requested_scope) {
  const Object* granted = granted_scope ? granted_scope->AsObject() : nullptr;
  if (!granted) return false;
  const Object* requested = requested_scope ? requested_scope->AsObject() : nullptr;
  if (!requested) return true;
  for (const auto& [key, value] : *granted) {
    auto at = requested->find(key);
    if (at == requested->end()) return true;
    // Both sides are normalised first, so a JSON client's 2000.0 equals the manifest's 2000.
    Document g = schema::NormalizeDocument(value);
    Document r = schema::NormalizeDocument(at->second);
    if (grantValueEqual(g, r)) continue;
    if (g.AsList() && r.AsList() && grantListWithin(*g.AsList(), *r.AsList())) continue;
    return true;
  }
  return false;
}

Status ValidateOperatorGrants(std::string_view root, const Document& manifest, const Document& grants) {
  if (auto st = schema::Validate(root, "zar.plugin.grants/v1", grants); !st) return st;

  const List* requests = manifest.Get("requests") ? manifest.Get("requests")->AsList() : nullptr;
  const List* granted = grants.Get("grants") ? grants.Get("grants")->AsList() : nullptr;
  if (!granted) return {};
  for (const Document& grant : *granted) {
    if (!grant.AsObject()) continue;
    const Document* cap = grant.Get("capability");
    std::string capability = cap && cap->AsText() ? *cap->AsText() : std::string();
    const Document* request = nullptr;
    if (requests) {
      for (const Document& r : *requests) {
        const Document* rc = r.Get("capability");
        if (r.AsObject() && rc && rc->AsText() && *rc->AsText() == capability) {
          request = &r;
          break;
        }
      }
    }
    if (!request) {
      return FailIssue("plugin.grant_widened", Sprintf("grant capability %q not requested in manifest", capability));
    }
    if (scopeWidens(grant.Get("scope"), request->Get("scope"))) {
      return FailIssue("plugin.grant_widened", Sprintf("grant scope for %q exceeds manifest request", capability));
    }
  }
  return {};
}

Status GrantsCoverRequests(const std::vector<std::string>& requested, const std::vector<GrantEntry>& grants) {
  std::set<std::string_view> granted;
  for (const auto& g : grants) granted.insert(g.Capability);
  for (const auto& capability : requested) {
    if (!granted.contains(capability)) {
      return FailIssue("plugin.capability_denied", Sprintf("missing grant for %q", capability));
    }
  }
  return {};
}

}  // namespace zar::plugincontract::manifest
