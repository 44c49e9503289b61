#include "plugincontract/manifest/catalog_extractors.h"

#include <set>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "base/strings.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"
#include "plugincontract/schema/tables.h"

namespace zar::plugincontract::manifest {

namespace catalog_extractor_rules {

using FoldedSet = std::set<std::string, std::less<>>;

const base::Regex& extractorEntrypointShape() {
  static const base::Regex re = base::Regex::MustCompile(schema::kSimpleIdentifierPattern);
  return re;
}

// The non-empty texts of a grant's scope member, each turned by fold.
template <class Fold>
FoldedSet grantedSet(const jsonschema::Object* request, std::string_view key, Fold fold) {
  FoldedSet out;
  for (std::string_view text : reading::NonEmptyTextsOf(reading::TableIn(request, "scope"), key)) {
    out.insert(fold(text));
  }
  return out;
}

}  // namespace catalog_extractor_rules

Status validateCatalogExtractorContributions(const jsonschema::Document& manifest) {
  using namespace catalog_extractor_rules;
  using reading::TextOf;
  auto extractors = reading::ContributionEntries(manifest, "catalog_extractors");
  if (extractors.empty()) return {};
  // An extractor is called once per file; a session instance would carry one file's
  // state into the next.
  std::string_view instance = TextOf(reading::TableAt(&manifest, "runtime"), "instance");
  if (!instance.empty() && instance != "call") {
    return manifestInvalid("catalog extractor contributions require runtime.instance = call");
  }
  const jsonschema::Object* read_selected = reading::RequestFor(manifest, "project.files.read-selected");
  if (!read_selected) {
    return manifestInvalid("project.files.read-selected must be requested for catalog extractor contributions");
  }
  const jsonschema::Object* provide = reading::RequestFor(manifest, "project.catalogs.provide");
  if (!provide) return manifestInvalid("project.catalogs.provide must be requested for catalog extractor contributions");
  FoldedSet allowed_ids = grantedSet(provide, "extractor_ids", [](std::string_view t) { return asciiFold(t); });
  FoldedSet allowed_exts = grantedSet(read_selected, "extensions", [](std::string_view t) { return base::ToLowerAscii(t); });

  FoldedSet seen_ids;
  for (const jsonschema::Object* extractor : extractors) {
    std::string_view id = TextOf(extractor, "id");
    if (id.empty()) continue;
    std::string folded = asciiFold(id);
    if (!seen_ids.insert(folded).second) return manifestInvalid(Sprintf("duplicate catalog extractor id %q", id));
    if (!allowed_ids.contains(folded)) {
      return manifestInvalid(Sprintf("catalog extractor %q is outside project.catalogs.provide scope.extractor_ids", id));
    }
    auto accepted = reading::NonEmptyTextsOf(reading::TableIn(extractor, "accept"), "extensions");
    if (accepted.empty()) {
      return manifestInvalid(
          Sprintf("catalog extractor %q must declare accepted extensions so read-selected scope can be checked", id));
    }
    for (std::string_view extension : accepted) {
      if (!allowed_exts.contains(base::ToLowerAscii(extension))) {
        return manifestInvalid(
            Sprintf("catalog extractor %q accepts %s outside project.files.read-selected scope", id, extension));
      }
    }
    const jsonschema::Document* emits_items = reading::MemberOf(extractor, "emits_items");
    const bool* emits = emits_items ? emits_items->AsBool() : nullptr;
    if (!emits || !*emits) {
      return manifestInvalid(Sprintf("catalog extractor %q must emit items; passages must belong to an item", id));
    }
    if (!extractorEntrypointShape().Match(TextOf(extractor, "entrypoint"))) {
      return manifestInvalid(Sprintf("catalog extractor %q has an invalid entrypoint", id));
    }
    FoldedSet field_ids;
    for (const jsonschema::Object* field : reading::TablesOf(extractor, "display_fields")) {
      std::string_view field_id = TextOf(field, "id");
      if (!field_ids.insert(asciiFold(field_id)).second) {
        return manifestInvalid(Sprintf("catalog extractor %q has duplicate display field %q", id, field_id));
      }
    }
  }
  return {};
}

Status stepCatalogExtractors(const Document& manifest, const InventorySet&) {
  return validateCatalogExtractorContributions(manifest);
}

}  // namespace zar::plugincontract::manifest
