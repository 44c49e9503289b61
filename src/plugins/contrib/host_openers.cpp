// Desktop programs that contributing plugins declare for opening project files or
// folders on the server's machine, for the desktop opener catalogue. The catalogue
// starts the one named program with an argument vector, never through a shell.
#include <algorithm>
#include <mutex>
#include <tuple>

#include "base/strings.h"
#include "plugins/contrib/manifest_fields.h"
#include "plugins/contrib/release.h"
#include "plugins/contrib/widgets.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::contrib {

using plugincontract::schema::Document;

std::optional<zar::host::PluginOpener> hostOpenerFromManifestItem(std::string_view plugin_id, const Document& item) {
  std::string id = manifestText(&item, "id");
  const Document* accept = item.Get("accept");
  if (id.empty() || !accept || !accept->AsObject()) return std::nullopt;
  zar::host::PluginOpener o;
  o.Names = manifestTexts(&item, "names");
  for (std::string& e : manifestTexts(accept, "extensions")) o.Exts.push_back(base::ToLowerAscii(e));
  if (o.Names.empty() || o.Exts.empty()) return std::nullopt;
  o.ID = "plugin:" + std::string(plugin_id) + ":host:" + id;
  o.Name = manifestText(&item, "title");
  if (o.Name.empty()) o.Name = id;
  o.Note = manifestText(&item, "note");
  if (o.Note.empty()) o.Note = manifestText(&item, "description");
  o.PluginID = std::string(plugin_id);
  o.Args = manifestTexts(&item, "args");
  if (const Document* f = item.Get("folders"); f && f->AsBool()) o.Folders = *f->AsBool();
  return o;
}

std::vector<zar::host::PluginOpener> hostOpenersFromManifest(std::string_view plugin_id, const Document& manifest) {
  std::vector<zar::host::PluginOpener> out;
  if (const auto* list = contributionItems(manifest, "host_openers")) {
    for (const Document& item : *list) {
      if (auto o = hostOpenerFromManifestItem(plugin_id, item)) out.push_back(std::move(*o));
    }
  }
  return out;
}

bool grantAllowsHostOpen(const RegistryPlugin& entry, std::string_view content_digest) {
  if (!entry.Grants || entry.Grants->ContentDigest != content_digest) return false;
  for (const RegistryGrant& g : entry.Grants->Grants) {
    if (g.Capability != "browser.bridge") continue;
    auto ops = g.Scope.find("operations");
    if (ops == g.Scope.end() || !ops->second.IsArray()) return true;
    for (const json::Value& v : ops->second.Elements()) {
      if (v.IsString() && v.AsString() == "host.open-file") return true;
    }
    return false;
  }
  return false;
}

Result<std::vector<zar::host::PluginOpener>> HostOpenerDecls(RegistryReader* host) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(host->ReloadRegistryLocked());
  std::vector<zar::host::PluginOpener> out;
  for (const RegistryPlugin& entry : host->RegistryLocked().Plugins) {
    auto release = eligibleReleaseLocked(*host, entry);
    // A program on the operator's machine is started only for a plugin the operator let
    // open files through its bridge.
    if (!release || !grantAllowsHostOpen(entry, release->ContentDigest)) continue;
    for (zar::host::PluginOpener& o : hostOpenersFromManifest(entry.ID, release->Manifest)) {
      bool taken = std::any_of(out.begin(), out.end(), [&](const zar::host::PluginOpener& k) { return k.ID == o.ID; });
      if (!taken) out.push_back(std::move(o));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const zar::host::PluginOpener& a, const zar::host::PluginOpener& b) {
    return std::tie(a.PluginID, a.ID) < std::tie(b.PluginID, b.ID);
  });
  return out;
}

}  // namespace zar::plugins::contrib
