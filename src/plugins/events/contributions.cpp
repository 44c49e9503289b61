#include "plugins/events/contributions.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "base/unicode.h"
#include "plugincontract/archive/member_json.h"
#include "plugincontract/manifest/grants.h"
#include "plugins/events/project_event.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::events {
namespace {

using plugincontract::schema::Document;

std::string textOf(const Document* d) {
  const std::string* t = d ? d->AsText() : nullptr;
  return t ? *t : std::string();
}

std::vector<std::string> nonEmptyTexts(const Document* d) {
  std::vector<std::string> out;
  const auto* list = d ? d->AsList() : nullptr;
  if (!list) return out;
  for (const Document& m : *list) {
    const std::string* t = m.AsText();
    if (t && !t->empty()) out.push_back(*t);
  }
  return out;
}


bool candidate(const RegistryPlugin& p) {
  return p.Enabled && p.DurableState == "enabled" && !p.Quarantine && !p.ActiveContentDigest.empty() &&
         p.Approval && p.Approval->ContentDigest == p.ActiveContentDigest;
}

}  // namespace

std::optional<EventContribution> eventContributionFromManifestItem(std::string_view plugin_id,
                                                                   std::string_view content_digest,
                                                                   const Document& item) {
  EventContribution c;
  c.ContributionID = textOf(item.Get("id"));
  c.EventClasses = nonEmptyTexts(item.Get("event_classes"));
  if (c.ContributionID.empty() || c.EventClasses.empty()) return std::nullopt;
  c.Title = textOf(item.Get("title"));
  if (c.Title.empty()) c.Title = c.ContributionID;
  c.Capabilities = nonEmptyTexts(item.Get("capabilities"));
  c.Entrypoint = textOf(item.Get("entrypoint"));
  c.FilterSchema = textOf(item.Get("filter_schema"));
  c.PluginID = std::string(plugin_id);
  c.ContentDigest = std::string(content_digest);
  return c;
}

std::vector<EventContribution> eventsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                  const Document& manifest) {
  std::vector<EventContribution> out;
  const Document* contributions = manifest.Get("contributions");
  if (!contributions || !contributions->AsObject()) return out;
  const Document* items = contributions->Get("events");
  const auto* list = items ? items->AsList() : nullptr;
  if (!list) return out;
  for (const Document& item : *list) {
    if (!item.AsObject() || textOf(item.Get("id")).empty()) continue;
    if (auto c = eventContributionFromManifestItem(plugin_id, content_digest, item)) out.push_back(std::move(*c));
  }
  return out;
}

bool grantCoversEventClass(std::string_view content_digest, std::string_view cls, const RegistryPlugin& plugin) {
  if (!plugin.Grants || plugin.Grants->ContentDigest != content_digest) return false;
  for (const RegistryGrant& g : plugin.Grants->Grants) {
    if (g.Capability != "project.events.subscribe") continue;
    auto it = g.Scope.find("event_classes");
    if (it == g.Scope.end()) return false;
    for (const json::Value& v : it->second.Elements()) {
      if (v.IsString() && !v.AsString().empty() && v.AsString() == cls) return true;
    }
    return false;
  }
  return false;
}

bool eventPayloadMatchesFilter(const std::string& archive_path, const std::optional<AnyMap>& payload,
                               const EventContribution& contribution) {
  std::string_view member = base::TrimUnicodeSpace(contribution.FilterSchema);
  if (member.empty()) return true;
  json::Value object = json::Value::MakeObject();
  if (payload) {
    for (const auto& [name, value] : *payload) object.Set(name, value);
  }
  Result<std::string> text = json::Encode(object);
  if (!text) return false;
  return plugincontract::ValidatePackageMemberJSON(archive_path, member, *text).has_value();
}

Result<std::vector<EventContribution>> EventContributionsForEvent(RegistryReader* registry, const ProjectEvent& event) {
  if (!registry) return std::unexpected(PluginsNotLoaded());
  std::vector<EventContribution> out;
  if (!isProjectEventClass(event.Class)) return out;
  base::MutexLock lock(registry->Mutex());
  ZAR_CHECK(registry->ReloadRegistryLocked());
  for (const RegistryPlugin& p : registry->RegistryLocked().Plugins) {
    if (out.size() >= kMaxEventReceivers) break;
    if (!candidate(p)) continue;
    const std::string& digest = p.ActiveContentDigest;
    if (!grantCoversEventClass(digest, event.Class, p)) continue;
    Result<std::string> archive = registry->archivePathFor(digest, p);
    if (!archive) continue;
    Result<Document> manifest = readInstalledManifest(*archive);
    if (!manifest) continue;
    std::vector<plugincontract::manifest::GrantEntry> granted;
    if (p.Grants && p.Grants->ContentDigest == digest) {
      for (const RegistryGrant& g : p.Grants->Grants) granted.push_back({g.Capability});
    }
    if (!plugincontract::manifest::GrantsCoverRequests(manifestRequestedCapabilities(*manifest), granted)) continue;
    for (EventContribution& c : eventsFromManifest(p.ID, digest, *manifest)) {
      if (std::find(c.EventClasses.begin(), c.EventClasses.end(), event.Class) == c.EventClasses.end()) continue;
      if (!eventPayloadMatchesFilter(*archive, event.Payload, c)) continue;
      out.push_back(std::move(c));
      if (out.size() >= kMaxEventReceivers) break;
    }
  }
  std::sort(out.begin(), out.end(), [](const EventContribution& a, const EventContribution& b) {
    return std::tie(a.PluginID, a.ContributionID) < std::tie(b.PluginID, b.ContributionID);
  });
  return out;
}

}  // namespace zar::plugins::events
