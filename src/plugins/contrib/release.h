// The release a file contribution runs from: the active release of an enabled,
// unquarantined, approved plugin whose grants cover every capability its manifest
// requests. Actions, inspectors and the other worker-run contributions resolve their
// plugin through here, so they refuse in one order with one set of codes. Every
// function expects the host lock `mu` held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins {
class RegistryReader;  // plugins/host/registry_reader.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

// The active release of one plugin as its contributions read it.
struct ActiveRelease {
  const RegistryPlugin* Entry = nullptr;  // inside the host's registry copy
  std::string ContentDigest;
  std::string Archive;
  plugincontract::schema::Document Manifest;
};

// Whether the grants recorded for exactly the entry's active digest cover every
// capability the manifest requests; the refusal is GrantsCoverRequests' own.
Status activeGrantsCoverRequests(const RegistryPlugin& entry, const plugincontract::schema::Document& manifest);

// Reloads the registry into the host and resolves plugin_id (already trimmed, not
// empty): "unknown plugin <id>", then quarantine, enablement, the active release, its
// approval, its archive and manifest, and the grants, each with its own refusal.
Result<ActiveRelease> resolveActiveReleaseLocked(RegistryReader& host, std::string_view plugin_id)
    REQUIRES(host.Mutex());
// The same tests over one entry of the host's registry copy (not reloaded), answering
// none for a plugin that fails any of them.
std::optional<ActiveRelease> eligibleReleaseLocked(RegistryReader& host, const RegistryPlugin& entry)
    REQUIRES(host.Mutex());

}  // namespace zar::plugins::contrib
