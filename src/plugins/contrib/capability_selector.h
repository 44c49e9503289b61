// The operator's choice per capability slot and accept key, kept in
// ".zevarizov/plugins/capability-selector.json". Every function here expects the host
// lock `mu` held; the loaded document replaces the host's `capabilitySelector` whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "plugins/host/contributions_host.h"

namespace zar::plugins {

class ContributionsHost;  // plugins/host/contributions_host.h

inline constexpr std::string_view kCapabilitySelectorSchema = "zar.plugin.capability-selector/v1";

struct CapabilitySelection {
  std::string Slot;
  std::string AcceptKey;
  std::string PluginID;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("slot", &CapabilitySelection::Slot),
                        json::Field("accept_key", &CapabilitySelection::AcceptKey),
                        json::Field("plugin_id", &CapabilitySelection::PluginID));
  }
};

struct CapabilitySelectorFile {
  std::string Schema;
  std::vector<CapabilitySelection> Selections;  // in the order first made
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &CapabilitySelectorFile::Schema),
                        json::Field("selections", &CapabilitySelectorFile::Selections));
  }
};

}  // namespace zar::plugins

namespace zar::plugins::contrib {

// Whether slot is one of the host's capability slots.
bool knownCapabilitySlot(std::string_view slot);

std::string capabilitySelectorPath(std::string_view root);
// Reads the file into the host: missing is the empty document; content that does not
// decode fails "capability selector: " and the decoder's message.
Status loadCapabilitySelectorLocked(ContributionsHost& host) REQUIRES(host.Mutex());
// Writes the host's selector through a temporary file and a rename, so a reader never
// meets a torn document.
Status saveCapabilitySelectorLocked(ContributionsHost& host) REQUIRES(host.Mutex());
// Points the first selection of (slot, accept key) at plugin id, or appends one, then
// saves. The in-memory change stays when the save fails.
Status setCapabilitySelection(ContributionsHost& host, std::string_view slot, std::string_view accept_key,
                              std::string_view plugin_id) REQUIRES(host.Mutex());

}  // namespace zar::plugins::contrib
