#include "plugincontract/manifest/preview.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

namespace preview_rules {

using reading::TextOf;

using ById = std::map<std::string_view, const jsonschema::Object*, std::less<>>;

// Entries by id, empty ids left out; of two with one id the later one is kept.
ById indexById(const std::vector<const jsonschema::Object*>& entries) {
  ById out;
  for (const jsonschema::Object* entry : entries) {
    std::string_view id = TextOf(entry, "id");
    if (!id.empty()) out[id] = entry;
  }
  return out;
}

bool occupiesPreview(const jsonschema::Object* viewer) {
  const jsonschema::Document* member = reading::MemberOf(viewer, "occupies_preview");
  const bool* flag = member ? member->AsBool() : nullptr;
  return flag && *flag;
}

bool sameMultiset(const jsonschema::Object* a, const jsonschema::Object* b, std::string_view key) {
  auto left = reading::NonEmptyTextsOf(a, key);
  auto right = reading::NonEmptyTextsOf(b, key);
  if (left.size() != right.size()) return false;
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  return left == right;
}

}  // namespace preview_rules

bool acceptRulesEqual(const jsonschema::Document* a, const jsonschema::Document* b) {
  const jsonschema::Object* left = a ? a->AsObject() : nullptr;
  const jsonschema::Object* right = b ? b->AsObject() : nullptr;
  if (!left || !right) return false;
  return reading::TextOf(left, "host_viewer") == reading::TextOf(right, "host_viewer") &&
         preview_rules::sameMultiset(left, right, "extensions") &&
         preview_rules::sameMultiset(left, right, "media_types");
}

Status validatePreviewReplaceContributions(const jsonschema::Document& manifest) {
  using namespace preview_rules;
  auto viewer_entries = reading::ContributionEntries(manifest, "viewers");
  auto offer_entries = reading::ContributionEntries(manifest, "offers");
  if (viewer_entries.empty() && offer_entries.empty()) return {};
  ById viewers = indexById(viewer_entries);
  ById offers = indexById(offer_entries);

  for (const auto& [id, viewer] : viewers) {
    if (!occupiesPreview(viewer)) continue;
    const jsonschema::Document* accept = reading::MemberOf(viewer, "accept");
    const jsonschema::Object* rule = accept ? accept->AsObject() : nullptr;
    // The preview is chosen per file; a built-in viewer's name says nothing about
    // which files those are.
    if (!TextOf(rule, "host_viewer").empty()) {
      return manifestInvalid(Sprintf("viewer contribution %q occupies_preview cannot use accept.host_viewer", id));
    }
    if (reading::NonEmptyTextsOf(rule, "extensions").empty() && reading::NonEmptyTextsOf(rule, "media_types").empty()) {
      return manifestInvalid(
          Sprintf("viewer contribution %q occupies_preview requires accept.extensions or accept.media_types", id));
    }
    auto offer = offers.find(id);
    if (offer == offers.end()) {
      return manifestInvalid(Sprintf(
          "viewer contribution %q occupies_preview requires paired contributions.offers[] entry with the same id", id));
    }
    if (TextOf(offer->second, "slot") != kPreviewSlot) {
      return manifestInvalid(Sprintf("viewer contribution %q occupies_preview requires paired offer slot files.preview", id));
    }
    // The host picks the provider by the offer's rule and shows the viewer: the two
    // must match the same files, or a file would be offered to a viewer that refuses it.
    if (!acceptRulesEqual(accept, reading::MemberOf(offer->second, "accept"))) {
      return manifestInvalid(
          Sprintf("viewer contribution %q occupies_preview accept rule must match paired offer accept rule", id));
    }
  }
  for (const auto& [id, offer] : offers) {
    if (TextOf(offer, "slot") != kPreviewSlot) continue;
    auto viewer = viewers.find(id);
    if (viewer == viewers.end() || !occupiesPreview(viewer->second)) {
      return manifestInvalid(Sprintf(
          "offer contribution %q with slot files.preview requires paired viewer with occupies_preview and the same id",
          id));
    }
  }
  return {};
}

Status stepPreview(const Document& manifest, const InventorySet&) {
  return validatePreviewReplaceContributions(manifest);
}

}  // namespace zar::plugincontract::manifest
