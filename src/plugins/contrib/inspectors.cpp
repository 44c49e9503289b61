// The inspectors of the eligible plugins, one inspector resolved with its refusal, and
// the public view of a file that plugin calls receive.
#include "plugins/contrib/inspectors.h"

#include <mutex>
#include <utility>

#include "base/timefmt.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/release.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
using pc::schema::Document;

namespace {

std::string inspectorItemText(const Document& item, std::string_view member) {
  const Document* v = item.Get(member);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

// A flag that only an explicit boolean turns off.
bool inspectorItemFlag(const Document& item, std::string_view member) {
  const Document* v = item.Get(member);
  const bool* b = v ? v->AsBool() : nullptr;
  return b ? *b : true;
}

InspectorContribution inspectorFromItem(std::string_view plugin_id, std::string_view content_digest,
                                        const Document& item, std::string id) {
  InspectorContribution c;
  c.PluginID = std::string(plugin_id);
  c.ContributionID = std::move(id);
  c.Title = inspectorItemText(item, "title");
  if (c.Title.empty()) c.Title = c.ContributionID;
  c.Entrypoint = inspectorItemText(item, "entrypoint");
  const Document* accept = item.Get("accept");
  c.Accept = accept && accept->AsObject() ? *accept : Document(pc::jsonschema::Object{});
  c.ContentDigest = std::string(content_digest);
  c.ReadOnly = inspectorItemFlag(item, "read_only");
  c.Idempotent = inspectorItemFlag(item, "idempotent");
  if (const Document* caps = item.Get("capabilities"); caps && caps->AsList()) {
    for (const Document& d : *caps->AsList()) {
      if (const std::string* t = d.AsText(); t && !t->empty()) c.Capabilities.push_back(*t);
    }
  }
  if (const Document* fields = item.Get("record_fields"); fields && fields->AsObject()) {
    for (const auto& [name, source] : *fields->AsObject()) {
      if (const std::string* t = source.AsText()) c.RecordFields.emplace(name, *t);
    }
  }
  return c;
}

const pc::jsonschema::List* inspectorItems(const Document& manifest) {
  const Document* contributions = manifest.Get("contributions");
  const Document* items = contributions && contributions->AsObject() ? contributions->Get("inspectors") : nullptr;
  return items ? items->AsList() : nullptr;
}

std::string metadataTime(const base::Time& t) { return base::FormatRfc3339(t); }

}  // namespace

std::vector<InspectorContribution> inspectorsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                          const Document& manifest) {
  std::vector<InspectorContribution> out;
  const auto* list = inspectorItems(manifest);
  if (!list) return out;
  for (const Document& item : *list) {
    if (!item.AsObject()) continue;
    std::string id = inspectorItemText(item, "id");
    if (!id.empty()) out.push_back(inspectorFromItem(plugin_id, content_digest, item, std::move(id)));
  }
  return out;
}

std::optional<InspectorContribution> inspectorFromManifest(std::string_view plugin_id,
                                                           std::string_view content_digest, const Document& manifest,
                                                           std::string_view inspector_id) {
  const auto* list = inspectorItems(manifest);
  if (!list) return std::nullopt;
  for (const Document& item : *list) {
    if (!item.AsObject()) continue;
    std::string id = inspectorItemText(item, "id");
    if (!id.empty() && id == inspector_id) return inspectorFromItem(plugin_id, content_digest, item, std::move(id));
  }
  return std::nullopt;
}

Result<std::vector<InspectorContribution>> inspectorContributions(RegistryReader* host) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(host->ReloadRegistryLocked());
  std::vector<InspectorContribution> out;
  for (const RegistryPlugin& p : host->RegistryLocked().Plugins) {
    std::optional<ActiveRelease> release = eligibleReleaseLocked(*host, p);
    if (!release) continue;
    for (InspectorContribution& c : inspectorsFromManifest(p.ID, release->ContentDigest, release->Manifest)) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

Result<InspectorContribution> resolveInspectorContributionLocked(RegistryReader& host, std::string_view plugin_id,
                                                                 std::string_view inspector_id) REQUIRES(host.Mutex()) {
  plugin_id = base::TrimUnicodeSpace(plugin_id);
  inspector_id = base::TrimUnicodeSpace(inspector_id);
  if (plugin_id.empty()) return pc::FailIssue("plugin.not_found", "unknown plugin");
  if (inspector_id.empty()) return pc::FailIssue("plugin.not_found", "unknown inspector");
  ActiveRelease release = ZAR_TRY(resolveActiveReleaseLocked(host, plugin_id));
  auto inspector = inspectorFromManifest(plugin_id, release.ContentDigest, release.Manifest, inspector_id);
  if (!inspector) return pc::FailIssue("plugin.not_found", "unknown inspector " + std::string(inspector_id));
  return *inspector;
}

Result<InspectorContribution> ResolveInspectorContribution(RegistryReader* host, std::string_view plugin_id,
                                                           std::string_view inspector_id) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  return resolveInspectorContributionLocked(*host, plugin_id, inspector_id);
}

json::Value publicFileMetadata(const files::Record& file) {
  json::Value::Object m;
  m.emplace_back("path", file.Path);
  m.emplace_back("name", file.Name);
  m.emplace_back("extension", file.Extension);
  m.emplace_back("size", file.Size);
  m.emplace_back("modified", metadataTime(file.Modified));
  m.emplace_back("kind", file.Kind.empty() ? std::string(files::KindUnknown) : file.Kind);
  if (!file.Volume.empty()) m.emplace_back("volume", file.Volume);
  if (!file.Permissions.empty()) m.emplace_back("permissions", file.Permissions);
  if (!file.Mime.empty()) m.emplace_back("mime", file.Mime);
  if (file.Lines != 0) m.emplace_back("lines", static_cast<unsigned long long>(file.Lines));
  if (file.Symlink) m.emplace_back("symlink", true);
  if (file.Width > 0) m.emplace_back("width", file.Width);
  if (file.Height > 0) m.emplace_back("height", file.Height);
  if (file.Duration > 0) m.emplace_back("duration", file.Duration);
  if (!file.Hash.empty()) m.emplace_back("hash", file.Hash);
  if (file.Created) m.emplace_back("created", metadataTime(*file.Created));
  if (!file.FirstSeen.IsZero()) m.emplace_back("first_seen", metadataTime(file.FirstSeen));
  return json::Value::MakeObject(std::move(m));
}

}  // namespace zar::plugins::contrib
