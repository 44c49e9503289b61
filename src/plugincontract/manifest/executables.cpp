#include "plugincontract/manifest/executables.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "base/strings.h"
#include "base/unicode.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

namespace executable_rules {

using reading::MemberOf;
using reading::TableAt;
using reading::TableIn;
using reading::TextOf;

inline constexpr std::string_view kOpaqueWasm = "opaque-wasm";
inline constexpr std::string_view kOperatorPlayer = "operator-player";
inline constexpr std::string_view kPackageRuntime = "package-runtime";

// Operator dumps are installed under this folder of a project; a package holding
// anything there would ship what the operator must supply.
inline constexpr std::string_view kOperatorDumpPrefix = "_zar/players/";

bool sessionInstance(const jsonschema::Document& manifest) {
  return TextOf(TableAt(&manifest, "runtime"), "instance") == "session";
}

bool grantedAnyCase(const std::vector<std::string>& granted, std::string_view ext) {
  return std::any_of(granted.begin(), granted.end(), [&](const std::string& g) { return base::EqualFold(g, ext); });
}

// The value with backslashes read as slashes and white space trimmed, or "" when it is
// not a relative path inside the package (".", a leading "/", any "..").
std::string normalisedPackagePath(std::string_view value) {
  std::string slashed(value);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string out(base::TrimUnicodeSpace(slashed));
  if (out.empty() || out == "." || out.front() == '/' || out.find("..") != std::string::npos) return "";
  return out;
}

}  // namespace executable_rules

Status validateExecutableAcceptExtensions(std::string_view kind, std::string_view id,
                                          const jsonschema::Document* accept, const std::vector<std::string>& granted) {
  const jsonschema::Object* rule = accept ? accept->AsObject() : nullptr;
  if (!rule) return {};
  for (std::string_view ext : reading::NonEmptyTextsOf(rule, "extensions")) {
    if (!executable_rules::grantedAnyCase(granted, ext)) {
      return manifestInvalid(Sprintf(
          "%s contribution %q accept extension %q is not covered by project.files.read-selected scope.extensions", kind,
          id, ext));
    }
  }
  return {};
}

Status validateExecutableInventoryPath(std::string_view id, std::string_view member, std::string_view value) {
  if (executable_rules::normalisedPackagePath(value).empty()) {
    return manifestInvalid(Sprintf("executable contribution %q %s %q is invalid", id, member, value));
  }
  return {};
}

Status validatePlayerGrantScope(const jsonschema::Object* request, std::string_view player_id) {
  std::string_view granted = reading::TextOf(reading::TableIn(request, "scope"), "player_id");
  if (granted.empty()) {
    return manifestInvalid("project.players.read scope.player_id is required for operator-player executable contributions");
  }
  if (granted != player_id) {
    return manifestInvalid("project.players.read scope.player_id must match executable contribution player_id");
  }
  return {};
}

Status validateRuntimeRootInventory(std::string_view id, std::string_view root, const InventorySet& inventory) {
  std::string folder = executable_rules::normalisedPackagePath(root);
  if (folder.empty()) return manifestInvalid(Sprintf("executable contribution %q runtime_root %q is invalid", id, root));
  if (folder.back() != '/') folder += '/';
  std::string_view bare(folder.data(), folder.size() - 1);
  // Every member that can match begins with the bare name, and those sit together in
  // the sorted set.
  for (auto it = inventory.lower_bound(bare); it != inventory.end() && base::HasPrefix(*it, bare); ++it) {
    if (*it == bare || base::HasPrefix(*it, folder)) return {};
  }
  return manifestInvalid(Sprintf("executable contribution %q runtime_root %q has no inventory members", id, root));
}

Status validatePlayerChecklistNotInInventory(std::string_view id, const jsonschema::Object* checklist,
                                             const InventorySet& inventory) {
  for (std::string_view file : reading::NonEmptyTextsOf(checklist, "files")) {
    std::string nested = "/" + std::string(file);
    for (const std::string& member : inventory) {
      if (member == file || base::HasSuffix(member, nested)) {
        return manifestInvalid(Sprintf(
            "executable contribution %q player_checklist file %q must not be an inventory member (operator dumps "
            "stay outside the package)",
            id, file));
      }
    }
  }
  auto dump = inventory.lower_bound(executable_rules::kOperatorDumpPrefix);
  if (dump != inventory.end() && base::HasPrefix(*dump, executable_rules::kOperatorDumpPrefix)) {
    return manifestInvalid(Sprintf("executable contribution %q inventory must not include operator dump path %q", id, *dump));
  }
  return {};
}

Status ValidateExecutableContributions(const jsonschema::Document& manifest, const InventorySet& inventory) {
  using namespace executable_rules;
  auto executables = reading::ContributionEntries(manifest, "executable");
  if (executables.empty()) return {};
  const jsonschema::Object* read_selected = reading::RequestFor(manifest, "project.files.read-selected");
  if (!read_selected) {
    return manifestInvalid(
        "project.files.read-selected capability must be requested when executable contributions are declared");
  }
  // The shared grant reading works on the document form of the same request.
  std::vector<std::string> granted =
      ZAR_TRY(manifestGrantExtensions(requestFor(manifest, "project.files.read-selected"), "project.files.read-selected"));
  if (sessionInstance(manifest)) {
    return manifestInvalid("runtime.instance must be call when executable contributions are declared");
  }
  const jsonschema::Object* players_read = reading::RequestFor(manifest, "project.players.read");

  std::set<std::string, std::less<>> seen;
  for (const jsonschema::Object* exe : executables) {
    std::string_view id = TextOf(exe, "id");
    if (id.empty()) continue;
    if (!seen.insert(asciiFold(id)).second) {
      return manifestInvalid(Sprintf("duplicate contribution id %q (executable and %s)", id, "executable"));
    }
    const jsonschema::Document* accept = MemberOf(exe, "accept");
    ZAR_CHECK(validateAcceptRule("executable", id, accept));
    ZAR_CHECK(validateExecutableAcceptExtensions("executable", id, accept, granted));

    std::string_view profile = TextOf(exe, "runtime_profile");
    if (profile != kOpaqueWasm && profile != kOperatorPlayer && profile != kPackageRuntime) {
      return manifestInvalid(Sprintf("executable contribution %q has unknown runtime_profile %q", id, profile));
    }
    std::string_view transport = TextOf(exe, "runtime_transport");
    if (!transport.empty() && profile != kPackageRuntime) {
      return manifestInvalid(Sprintf("executable contribution %q requires package-runtime for runtime_transport", id));
    }
    std::string_view player_id = TextOf(exe, "player_id");
    const jsonschema::Object* checklist = TableIn(exe, "player_checklist");
    std::string_view runtime_root = TextOf(exe, "runtime_root");
    if (profile == kOpaqueWasm) {
      if (!player_id.empty()) {
        return manifestInvalid(
            Sprintf("executable contribution %q must not declare player_id when runtime_profile is opaque-wasm", id));
      }
      if (checklist) {
        return manifestInvalid(Sprintf(
            "executable contribution %q must not declare player_checklist when runtime_profile is opaque-wasm", id));
      }
      if (!runtime_root.empty()) {
        return manifestInvalid(
            Sprintf("executable contribution %q must not declare runtime_root when runtime_profile is opaque-wasm", id));
      }
      if (players_read) {
        return manifestInvalid("project.players.read must not be requested for opaque-wasm executable contributions");
      }
    } else if (profile == kOperatorPlayer) {
      if (player_id.empty()) {
        return manifestInvalid(
            Sprintf("executable contribution %q requires player_id when runtime_profile is operator-player", id));
      }
      if (!checklist) {
        return manifestInvalid(
            Sprintf("executable contribution %q requires player_checklist when runtime_profile is operator-player", id));
      }
      if (!players_read) {
        return manifestInvalid(
            "project.players.read capability must be requested when operator-player executable contributions are "
            "declared");
      }
      ZAR_CHECK(validatePlayerGrantScope(players_read, player_id));
      ZAR_CHECK(validatePlayerChecklistNotInInventory(id, checklist, inventory));
    } else {
      if (!player_id.empty()) {
        return manifestInvalid(
            Sprintf("executable contribution %q must not declare player_id when runtime_profile is package-runtime", id));
      }
      if (checklist) {
        return manifestInvalid(Sprintf(
            "executable contribution %q must not declare player_checklist when runtime_profile is package-runtime", id));
      }
      if (!TextOf(exe, "dump_install_hint").empty()) {
        return manifestInvalid(Sprintf(
            "executable contribution %q must not declare dump_install_hint when runtime_profile is package-runtime", id));
      }
      if (players_read) {
        return manifestInvalid("project.players.read must not be requested for package-runtime executable contributions");
      }
      if (runtime_root.empty()) {
        return manifestInvalid(
            Sprintf("executable contribution %q requires runtime_root when runtime_profile is package-runtime", id));
      }
      ZAR_CHECK(validateRuntimeRootInventory(id, runtime_root, inventory));
    }

    std::string_view browser_entry = TextOf(exe, "browser_entry");
    if (!browser_entry.empty() && !inventory.contains(browser_entry)) {
      return manifestInvalid(
          Sprintf("executable contribution %q browser_entry %q is not an inventory member", id, browser_entry));
    }
    std::string_view focus = TextOf(exe, "focus_document");
    if (!focus.empty()) {
      if (profile != kPackageRuntime) {
        return manifestInvalid(Sprintf(
            "executable contribution %q must not declare focus_document unless runtime_profile is package-runtime", id));
      }
      ZAR_CHECK(validateExecutableInventoryPath(id, "focus_document", focus));
      // Looked up as written: the path test reads backslashes as slashes, the inventory
      // does not.
      if (!inventory.contains(focus)) {
        return manifestInvalid(Sprintf("executable contribution %q focus_document %q is not an inventory member", id, focus));
      }
    }
    std::string_view preview = TextOf(exe, "preview_document");
    if (transport == "bundle-channel" && preview.empty()) {
      return manifestInvalid(Sprintf("executable contribution %q requires preview_document for bundle-channel", id));
    }
    if (!preview.empty()) {
      if (profile != kPackageRuntime) {
        return manifestInvalid(Sprintf(
            "executable contribution %q must not declare preview_document unless runtime_profile is package-runtime",
            id));
      }
      ZAR_CHECK(validateExecutableInventoryPath(id, "preview_document", preview));
      if (!inventory.contains(preview)) {
        return manifestInvalid(
            Sprintf("executable contribution %q preview_document %q is not an inventory member", id, preview));
      }
    }
    const jsonschema::Document* autostart = MemberOf(exe, "preview_autostart");
    if (autostart && preview.empty()) {
      return manifestInvalid(Sprintf("executable contribution %q preview_autostart requires preview_document", id));
    }
    if (TextOf(exe, "preview_controls") == "none") {
      if (profile != kPackageRuntime || preview.empty()) {
        return manifestInvalid(
            Sprintf("executable contribution %q preview_controls none requires a package-runtime preview_document", id));
      }
      // Without controls nothing could start the preview, so it must start by itself.
      const bool* starts = autostart ? autostart->AsBool() : nullptr;
      if (starts && !*starts) {
        return manifestInvalid(Sprintf("executable contribution %q preview_controls none requires preview_autostart", id));
      }
    }
  }
  return {};
}

Status ValidateVirtualVolumeContributions(const jsonschema::Document& manifest) {
  using namespace executable_rules;
  auto volumes = reading::ContributionEntries(manifest, "virtual_volumes");
  if (volumes.empty()) return {};
  if (volumes.size() != 1 || TextOf(volumes.front(), "id") != "default") {
    return manifestInvalid("virtual_volumes must declare one contribution with id default");
  }
  if (!reading::RequestFor(manifest, "project.files.read-selected")) {
    return manifestInvalid("virtual_volumes require project.files.read-selected");
  }
  std::vector<std::string> granted =
      ZAR_TRY(manifestGrantExtensions(requestFor(manifest, "project.files.read-selected"), "project.files.read-selected"));
  if (sessionInstance(manifest)) {
    return manifestInvalid("runtime.instance must be call when virtual_volumes contributions are declared");
  }
  const jsonschema::Object* volume = volumes.front();
  std::string_view id = TextOf(volume, "id");
  if (TextOf(volume, "list_entrypoint").empty()) {
    return manifestInvalid(Sprintf("virtual_volumes contribution %q requires list_entrypoint", id));
  }
  if (TextOf(volume, "read_entrypoint").empty()) {
    return manifestInvalid(Sprintf("virtual_volumes contribution %q requires read_entrypoint", id));
  }
  for (std::string_view ext : reading::NonEmptyTextsOf(volume, "extensions")) {
    bool shaped = ext.front() == '.' && ext.find_first_of("/\\* ") == std::string_view::npos;
    if (!shaped || !grantedAnyCase(granted, ext)) {
      return manifestInvalid(
          Sprintf("virtual_volumes extension %q is invalid or outside project.files.read-selected scope", ext));
    }
  }
  return {};
}

Status stepExecutables(const Document& manifest, const InventorySet& inventory) {
  return ValidateExecutableContributions(manifest, inventory);
}
Status stepVirtualVolumes(const Document& manifest, const InventorySet&) {
  return ValidateVirtualVolumeContributions(manifest);
}

}  // namespace zar::plugincontract::manifest
