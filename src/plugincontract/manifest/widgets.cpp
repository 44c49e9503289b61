#include "plugincontract/manifest/widgets.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "base/strings.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"
#include "plugincontract/schema/tables.h"

namespace zar::plugincontract::manifest {

namespace widget_rules {

using reading::MemberOf;
using reading::NonEmptyTextsOf;
using reading::TableAt;
using reading::TextOf;

inline constexpr std::array<std::string_view, 4> kFieldKinds{"string", "text", "enum", "string-list"};

bool knownSlot(std::string_view slot) {
  return std::find(schema::kCapabilitySlots.begin(), schema::kCapabilitySlots.end(), slot) !=
         schema::kCapabilitySlots.end();
}

bool hasPathSeparator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

}  // namespace widget_rules

Status validateOfferContributions(const jsonschema::Document& manifest) {
  using namespace widget_rules;
  auto offers = reading::ContributionEntries(manifest, "offers");
  if (offers.empty()) return {};
  // The bound is the schema's too; it is repeated because this pass trusts no earlier one.
  if (offers.size() > size_t(kMaxOffersPerPlugin)) {
    return manifestInvalid(Sprintf("contributions.offers[] exceeds max_offers_per_plugin (%d)", kMaxOffersPerPlugin));
  }
  std::set<std::string, std::less<>> seen;
  for (const jsonschema::Object* offer : offers) {
    std::string_view id = TextOf(offer, "id");
    // Offers are paired with viewers by id, so an offer without one is refused rather
    // than skipped.
    if (id.empty()) return manifestInvalid("contributions.offers[] entries require id");
    if (!seen.emplace(id).second) return manifestInvalid(Sprintf("duplicate offer contribution id %q", id));
    std::string_view slot = TextOf(offer, "slot");
    if (slot.empty()) return manifestInvalid(Sprintf("offer contribution %q requires slot", id));
    if (!knownSlot(base::TrimSpace(slot))) {
      return manifestInvalid(Sprintf("offer contribution %q slot %q is not a known host capability slot", id, slot));
    }
    ZAR_CHECK(validateAcceptRule("offer", id, MemberOf(offer, "accept")));
  }
  return {};
}

Result<std::vector<std::string_view>> manifestGrantWidgetIDs(const jsonschema::Object* request) {
  auto ids = reading::NonEmptyTextsOf(reading::TableIn(request, "scope"), "widget_ids");
  if (ids.empty()) {
    return manifestInvalid(
        "project.widgets.use scope.widget_ids must list at least one widget id when widget contributions are "
        "declared");
  }
  return ids;
}

Status validateWidgetContributions(const jsonschema::Document& manifest) {
  using namespace widget_rules;
  auto widgets = reading::ContributionEntries(manifest, "widgets");
  if (widgets.empty()) return {};
  if (widgets.size() > size_t(kMaxWidgetsPerPlugin)) {
    return manifestInvalid(Sprintf("contributions.widgets[] exceeds max_widgets_per_plugin (%d)", kMaxWidgetsPerPlugin));
  }
  const jsonschema::Object* widgets_use = reading::RequestFor(manifest, "project.widgets.use");
  if (!widgets_use) {
    return manifestInvalid("project.widgets.use capability must be requested when widget contributions are declared");
  }
  auto granted = ZAR_TRY(manifestGrantWidgetIDs(widgets_use));
  const jsonschema::Object* browser = TableAt(&manifest, "browser");
  if (!browser) return manifestInvalid("browser metadata required when widget contributions are declared");
  // Widgets are loaded by id through the plugin's browser module, which is looked up in
  // the inventory with the viewers; here only its declaration is required.
  if (TextOf(browser, "entry").empty() || TextOf(browser, "bridge").empty()) {
    return manifestInvalid("browser.entry and browser.bridge are required for widget contributions");
  }
  if (!reading::RequestFor(manifest, "browser.bridge")) {
    return manifestInvalid("browser.bridge capability must be requested when widget contributions are declared");
  }
  if (TextOf(TableAt(&manifest, "compatibility"), "browser_bridge").empty()) {
    return manifestInvalid("compatibility.browser_bridge is required for widget contributions");
  }
  std::set<std::string, std::less<>> folded_ids;
  for (const jsonschema::Object* widget : widgets) {
    std::string_view id = TextOf(widget, "id");
    if (id.empty()) continue;
    if (!folded_ids.insert(asciiFold(id)).second) {
      return manifestInvalid(Sprintf("duplicate contribution id %q (widget and %s)", id, "widget"));
    }
    if (TextOf(widget, "browser_entry").empty()) {
      return manifestInvalid(Sprintf("widget contribution %q requires browser_entry", id));
    }
    std::string_view field_kind = TextOf(widget, "field_kind");
    if (field_kind.empty()) return manifestInvalid(Sprintf("widget contribution %q requires field_kind", id));
    if (std::find(kFieldKinds.begin(), kFieldKinds.end(), field_kind) == kFieldKinds.end()) {
      return manifestInvalid(Sprintf("widget contribution %q field_kind %q is not supported", id, field_kind));
    }
    // The grant names widgets exactly as written; folding here would let one id stand
    // in for another at run time.
    if (std::find(granted.begin(), granted.end(), id) == granted.end()) {
      return manifestInvalid(Sprintf("widget contribution %q is not covered by project.widgets.use scope.widget_ids", id));
    }
  }
  return {};
}

Status validateHostOpenerContributions(const jsonschema::Document& manifest) {
  using namespace widget_rules;
  auto openers = reading::ContributionEntries(manifest, "host_openers");
  std::set<std::string, std::less<>> seen;
  for (const jsonschema::Object* opener : openers) {
    std::string_view id = TextOf(opener, "id");
    if (id.empty()) continue;
    if (!seen.emplace(id).second) return manifestInvalid(Sprintf("duplicate host_opener id %q", id));
    auto names = NonEmptyTextsOf(opener, "names");
    if (names.empty()) return manifestInvalid(Sprintf("host_opener %q requires names", id));
    // Names are looked up on the system path; one with a separator would start
    // whatever program a path points at.
    for (std::string_view name : names) {
      if (hasPathSeparator(name)) {
        return manifestInvalid(Sprintf("host_opener %q name %q must not contain path separators", id, name));
      }
    }
    const jsonschema::Document* accept = MemberOf(opener, "accept");
    const jsonschema::Object* rule = accept ? accept->AsObject() : nullptr;
    if (!rule) return manifestInvalid(Sprintf("host_opener %q requires accept", id));
    // An opener is chosen by file extension alone; media types or a host viewer cannot
    // stand in for it.
    if (NonEmptyTextsOf(rule, "extensions").empty()) {
      return manifestInvalid(Sprintf("host_opener %q accept.extensions is required", id));
    }
    for (std::string_view arg : NonEmptyTextsOf(opener, "args")) {
      if (hasPathSeparator(arg)) {
        return manifestInvalid(Sprintf("host_opener %q arg %q must not contain path separators", id, arg));
      }
    }
  }
  return {};
}

Status stepOffers(const Document& manifest, const InventorySet&) { return validateOfferContributions(manifest); }
Status stepWidgets(const Document& manifest, const InventorySet&) { return validateWidgetContributions(manifest); }
Status stepHostOpeners(const Document& manifest, const InventorySet&) {
  return validateHostOpenerContributions(manifest);
}

}  // namespace zar::plugincontract::manifest
