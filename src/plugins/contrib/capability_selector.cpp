#include "plugins/contrib/capability_selector.h"

#include <filesystem>
#include <memory>
#include <string>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/tables.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/paths.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {
constexpr size_t kMaxSelectorBytes = 16 << 20;
}  // namespace

bool knownCapabilitySlot(std::string_view slot) {
  for (std::string_view s : pc::schema::kCapabilitySlots) {
    if (s == slot) return true;
  }
  return false;
}

std::string capabilitySelectorPath(std::string_view root) {
  return (std::filesystem::path(RegistryPath(root)).parent_path() / "capability-selector.json").string();
}

Status loadCapabilitySelectorLocked(ContributionsHost& host) REQUIRES(host.Mutex()) {
  auto sel = std::make_shared<CapabilitySelectorFile>();
  auto text = base::ReadFileLimited(capabilitySelectorPath(host.ProjectRoot()), kMaxSelectorBytes);
  if (!text) {
    if (!text.error().Is(base::ErrNotExist)) return Fail(text.error());
  } else if (auto decoded = json::Decode(*text, *sel); !decoded) {
    return Fail(Wrap(decoded.error(), "capability selector"));
  }
  if (sel->Schema.empty()) sel->Schema = std::string(kCapabilitySelectorSchema);
  host.Contributions().capabilitySelector = std::move(sel);
  return {};
}

Status saveCapabilitySelectorLocked(ContributionsHost& host) REQUIRES(host.Mutex()) {
  CapabilitySelectorFile doc = host.Contributions().capabilitySelector ? *host.Contributions().capabilitySelector : CapabilitySelectorFile{};
  if (doc.Schema.empty()) doc.Schema = std::string(kCapabilitySelectorSchema);
  std::string text = ZAR_TRY(json::EncodeIndentedLine(doc));
  std::string path = capabilitySelectorPath(host.ProjectRoot());
  ZAR_CHECK(base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
  return base::WriteFileAtomic(path, text, 0644);
}

Status setCapabilitySelection(ContributionsHost& host, std::string_view slot, std::string_view accept_key,
                              std::string_view plugin_id) {
  slot = base::TrimUnicodeSpace(slot);
  accept_key = base::TrimUnicodeSpace(accept_key);
  plugin_id = base::TrimUnicodeSpace(plugin_id);
  if (slot.empty() || accept_key.empty() || plugin_id.empty()) {
    return pc::FailIssue("plugin.invalid_input", "slot, accept_key, and plugin_id are required");
  }
  if (!knownCapabilitySlot(slot)) return pc::FailIssue("plugin.invalid_input", "unknown capability slot");
  if (!host.Contributions().capabilitySelector) {
    host.Contributions().capabilitySelector = std::make_shared<CapabilitySelectorFile>();
    host.Contributions().capabilitySelector->Schema = std::string(kCapabilitySelectorSchema);
  }
  bool found = false;
  for (CapabilitySelection& s : host.Contributions().capabilitySelector->Selections) {
    if (s.Slot == slot && s.AcceptKey == accept_key) {
      s.PluginID = std::string(plugin_id);
      found = true;
      break;
    }
  }
  if (!found) {
    host.Contributions().capabilitySelector->Selections.push_back(
        {std::string(slot), std::string(accept_key), std::string(plugin_id)});
  }
  return saveCapabilitySelectorLocked(host);
}

}  // namespace zar::plugins::contrib
