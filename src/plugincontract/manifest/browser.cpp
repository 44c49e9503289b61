// The browser-side contributions the frame checks itself: viewers and panels with their
// browser frame, and the admin module.
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

namespace {

bool isAdminScript(std::string_view path, const InventorySet& inventory) {
  return base::HasPrefix(path, "browser/admin/") && base::HasSuffix(path, ".js") && inventory.contains(path);
}

}  // namespace

Status validateViewerContribution(std::string_view id, const Document* viewer) {
  std::string_view occupied = textOf(viewer, "occupies_host_viewer");
  if (occupied.empty()) return {};
  std::string_view accepted = textOf(tableOf(viewer, "accept"), "host_viewer");
  if (accepted.empty()) {
    return manifestInvalid(Sprintf("viewer contribution %q occupies_host_viewer requires accept.host_viewer", id));
  }
  if (occupied != accepted) {
    return manifestInvalid(Sprintf("viewer contribution %q occupies_host_viewer %q must match accept.host_viewer %q",
                                   id, occupied, accepted));
  }
  return {};
}

Status validateAdminModule(const Document& manifest, const InventorySet& inventory) {
  const Document* admin = tableOf(&manifest, "admin");
  if (!admin) return {};

  std::string_view own_id = textOf(&manifest, "id");
  if (const auto* requires_list = memberOf(admin, "requires"); requires_list && requires_list->AsList()) {
    std::vector<std::string_view> seen;
    for (const auto& element : *requires_list->AsList()) {
      std::string_view id = textOf(&element, "id");
      // An element without a text id counts as the empty id.
      if (id == own_id) return manifestInvalid("admin module cannot require its own Plugin");
      for (auto earlier : seen) {
        if (earlier == id) return manifestInvalid(Sprintf("duplicate required Plugin id %q", id));
      }
      seen.push_back(id);
    }
  }

  if (!isAdminScript(textOf(admin, "entry"), inventory)) {
    return manifestInvalid("admin.entry must name an inventoried JavaScript file under browser/admin/");
  }
  if (!requestFor(manifest, "browser.admin")) {
    return manifestInvalid("browser.admin capability must be requested for an admin module");
  }

  InventorySet view_ids;
  for (const Document* view : entriesOf(admin, "views")) {
    std::string_view id = textOf(view, "id");
    if (!view_ids.insert(asciiFold(id)).second) return manifestInvalid(Sprintf("duplicate admin view id %q", id));
  }
  InventorySet viewer_ids;
  for (const Document* viewer : entriesOf(admin, "viewers")) {
    std::string_view id = textOf(viewer, "id");
    if (!viewer_ids.insert(asciiFold(id)).second) return manifestInvalid(Sprintf("duplicate admin viewer id %q", id));
    if (!isAdminScript(textOf(viewer, "entry"), inventory)) {
      return manifestInvalid(
          Sprintf("admin viewer %q entry must name an inventoried JavaScript file under browser/admin/", id));
    }
  }
  return {};
}

Status stepAdmin(const Document& manifest, const InventorySet& inventory) {
  return validateAdminModule(manifest, inventory);
}

Status stepViewersAndPanels(const Document& manifest, const InventorySet& inventory) {
  std::vector<const Document*> viewers = contributionEntries(manifest, "viewers");
  std::vector<const Document*> panels = contributionEntries(manifest, "panels");
  if (viewers.empty() && panels.empty()) return {};

  const Document* browser = tableOf(&manifest, "browser");
  if (!browser) return manifestInvalid("browser metadata required when viewer or panel contributions are declared");
  std::string_view entry = textOf(browser, "entry");
  if (entry.empty() || textOf(browser, "bridge").empty()) {
    return manifestInvalid("browser.entry and browser.bridge are required for viewer or panel contributions");
  }
  if (!inventory.contains(entry)) return manifestInvalid(Sprintf("browser.entry %q is not an inventory member", entry));
  if (textOf(tableOf(&manifest, "compatibility"), "browser_bridge").empty()) {
    return manifestInvalid("compatibility.browser_bridge is required for viewer or panel contributions");
  }
  if (!requestFor(manifest, "browser.bridge")) {
    return manifestInvalid("browser.bridge capability must be requested for viewer or panel contributions");
  }
  const OperationSet allowed = browserBridgeAllowedOps(memberOf(&manifest, "requests"));

  // One id space for both kinds: the browser addresses viewers and panels alike by id.
  std::map<std::string, std::string_view, std::less<>> kinds_by_id;
  auto check = [&](const Document* contribution, std::string_view kind) -> Status {
    std::string_view id = textOf(contribution, "id");
    if (id.empty()) return {};
    auto [at, fresh] = kinds_by_id.emplace(asciiFold(id), kind);
    if (!fresh) return manifestInvalid(Sprintf("duplicate contribution id %q (%s and %s)", id, at->second, kind));
    std::string_view path = textOf(contribution, "browser_entry");
    if (path.empty()) path = entry;
    if (!inventory.contains(path)) {
      return manifestInvalid(
          Sprintf("%s contribution %q browser_entry %q is not an inventory member", kind, id, path));
    }
    if (auto st = validateContributionBridgeOps(kind, id, nonEmptyStrings(memberOf(contribution, "bridge_operations")),
                                                allowed);
        !st) {
      return st;
    }
    if (kind == "viewer") return validateViewerContribution(id, contribution);
    return {};
  };
  for (const Document* v : viewers) {
    if (auto st = check(v, "viewer"); !st) return st;
  }
  for (const Document* p : panels) {
    if (auto st = check(p, "panel"); !st) return st;
  }
  return {};
}

}  // namespace zar::plugincontract::manifest
