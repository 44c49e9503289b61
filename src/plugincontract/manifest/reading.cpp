#include "plugincontract/manifest/reading.h"

#include <algorithm>

#include "base/regex.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/tables.h"

namespace zar::plugincontract::manifest {

std::unexpected<Error> manifestInvalid(std::string detail) {
  return FailIssue(std::string(kManifestInvalid), std::move(detail));
}

const Document* memberOf(const Document* table, std::string_view key) {
  return table ? table->Get(key) : nullptr;
}

std::string_view textOf(const Document* table, std::string_view key) {
  const Document* v = memberOf(table, key);
  const std::string* s = v ? v->AsText() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

const Document* tableOf(const Document* table, std::string_view key) {
  const Document* v = memberOf(table, key);
  return v && v->AsObject() ? v : nullptr;
}

std::vector<const Document*> entriesOf(const Document* table, std::string_view key) {
  std::vector<const Document*> out;
  const Document* v = memberOf(table, key);
  if (const auto* list = v ? v->AsList() : nullptr) {
    for (const auto& e : *list) {
      if (e.AsObject()) out.push_back(&e);
    }
  }
  return out;
}

std::vector<std::string> nonEmptyStrings(const Document* list) {
  std::vector<std::string> out;
  if (const auto* l = list ? list->AsList() : nullptr) {
    for (const auto& e : *l) {
      if (const auto* s = e.AsText(); s && !s->empty()) out.push_back(*s);
    }
  }
  return out;
}

std::vector<const Document*> contributionEntries(const Document& manifest, std::string_view kind) {
  return entriesOf(tableOf(&manifest, "contributions"), kind);
}

const Document* requestFor(const Document& manifest, std::string_view capability) {
  for (const Document* r : entriesOf(&manifest, "requests")) {
    if (const auto* c = r->Get("capability"); c && c->AsText() && *c->AsText() == capability) return r;
  }
  return nullptr;
}

std::string asciiFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    char32_t cp = r.cp;
    if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    base::AppendRune(out, cp);
    text.remove_prefix(r.width);
  }
  return out;
}

Status validateAcceptRule(std::string_view kind, std::string_view id, const Document* accept) {
  const auto* rule = accept ? accept->AsObject() : nullptr;
  if (!rule || rule->empty()) return manifestInvalid(Sprintf("%s contribution %q requires accept rule", kind, id));
  if (nonEmptyStrings(accept->Get("media_types")).empty() && nonEmptyStrings(accept->Get("extensions")).empty() &&
      textOf(accept, "host_viewer").empty()) {
    return manifestInvalid(
        Sprintf("%s contribution %q accept rule must include media_types, extensions, or host_viewer", kind, id));
  }
  return {};
}

Result<std::vector<std::string>> manifestGrantExtensions(const Document* request, std::string_view capability) {
  std::vector<std::string> exts = nonEmptyStrings(memberOf(tableOf(request, "scope"), "extensions"));
  if (exts.empty()) {
    return manifestInvalid(std::string(capability) +
                           " scope.extensions must list at least one file extension when converter contributions "
                           "are declared");
  }
  static const base::Regex shape = base::Regex::MustCompile(schema::kFileExtensionPattern);
  for (const auto& e : exts) {
    if (e.find('*') != std::string::npos) {
      return manifestInvalid(std::string(capability) +
                             " scope.extensions must not use wildcards for converter contributions");
    }
    if (!shape.Match(e)) {
      return manifestInvalid(Sprintf("%s scope.extensions entry %q has invalid extension shape", capability, e));
    }
  }
  return exts;
}

OperationSet browserBridgeAllowedOps(const Document* requests) {
  const Document* request = nullptr;
  if (const auto* list = requests ? requests->AsList() : nullptr) {
    for (const auto& r : *list) {
      const auto* c = r.Get("capability");
      if (r.AsObject() && c && c->AsText() && *c->AsText() == "browser.bridge") {
        request = &r;
        break;
      }
    }
  }
  if (!request) return {};
  const Document* ops = memberOf(tableOf(request, "scope"), "operations");
  if (const auto* list = ops ? ops->AsList() : nullptr; list && !list->empty()) {
    std::vector<std::string> named = nonEmptyStrings(ops);
    return OperationSet(named.begin(), named.end());
  }
  return OperationSet(kKnownBridgeOperations.begin(), kKnownBridgeOperations.end());
}

Status validateContributionBridgeOps(std::string_view kind, std::string_view id,
                                     const std::vector<std::string>& declared, const OperationSet& allowed) {
  for (const auto& op : declared) {
    if (std::find(kKnownBridgeOperations.begin(), kKnownBridgeOperations.end(), op) == kKnownBridgeOperations.end()) {
      return manifestInvalid(Sprintf("%s contribution %q declares unknown bridge operation %q", kind, id, op));
    }
    if (!allowed.contains(op)) {
      return manifestInvalid(Sprintf("%s contribution %q bridge operation %q exceeds browser.bridge scope", kind, id, op));
    }
  }
  return {};
}

}  // namespace zar::plugincontract::manifest
