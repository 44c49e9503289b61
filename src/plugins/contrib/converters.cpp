// The converter hop index of the eligible plugins, built for one lookup at a time.
#include "plugins/contrib/converters.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "convert/formats.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/accept.h"
#include "plugins/contrib/release.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
using pc::schema::Document;

namespace {

std::string converterItemText(const Document& item, std::string_view member) {
  const Document* v = item.Get(member);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

// A format id as the engine knows it: one of its formats unchanged, else read as an
// extension; empty when it names none.
std::string formatFromConverterID(std::string_view id) {
  if (convert::Format(id).Known()) return std::string(id);
  std::string ext = base::ToLowerAscii(id);
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  auto [format, found] = convert::FormatFor("x." + ext);
  return found ? format.str() : std::string();
}

// The first extension of the grant scope's list that covers the format.
std::string grantExtensionForFormat(const json::Value& scope, std::string_view format_id) {
  const json::Value* list = scope.Get("extensions");
  if (!list || !list->IsArray()) return {};
  for (const json::Value& e : list->Elements()) {
    if (e.IsString() && extensionCoversConverterFormat(e.AsString(), format_id)) return e.AsString();
  }
  return {};
}

std::string converterHopExtKey(std::string_view source_ext, std::string_view destination_ext) {
  std::string key = base::ToLowerAscii(source_ext);
  key.push_back('\0');
  key += base::ToLowerAscii(destination_ext);
  return key;
}

// The scope of the first grant of capability, none when the plugin lacks it.
std::optional<json::Value> converterGrantScope(const std::vector<RegistryGrant>& grants, std::string_view capability) {
  for (const RegistryGrant& g : grants) {
    if (g.Capability == capability) return anyMapObject(g.Scope);
  }
  return std::nullopt;
}

struct ConverterHopRegistry {
  std::map<std::string, ConverterContribution> byExtPair;
  std::map<std::string, std::vector<ConverterContribution>> bySource;
  // Format pairs two plugins declare: their lookups fail with the conflict, the others
  // keep working.
  std::map<std::string, Error> conflictByExtPair;
  std::map<std::string, Error> conflictBySource;
};

Result<ConverterHopRegistry> buildConverterHopRegistryLocked(RegistryReader& host) REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  std::vector<ConverterContribution> hops;
  for (const RegistryPlugin& p : host.RegistryLocked().Plugins) {
    std::optional<ActiveRelease> release = eligibleReleaseLocked(host, p);
    if (!release) continue;
    // Grants given to an earlier release count for nothing.
    const std::vector<RegistryGrant> none;
    const std::vector<RegistryGrant>& grants =
        p.Grants && p.Grants->ContentDigest == p.ActiveContentDigest ? p.Grants->Grants : none;
    std::optional<json::Value> read = converterGrantScope(grants, "project.files.read-selected");
    std::optional<json::Value> output = converterGrantScope(grants, "project.files.create-output");
    if (!read || !output) continue;
    for (ConverterContribution& c :
         convertersFromManifest(p.ID, release->ContentDigest, release->Manifest, *read, *output)) {
      hops.push_back(std::move(c));
    }
  }

  std::map<std::string, std::string> claims;  // format pair -> first plugin id
  std::map<std::string, Error> conflicts;
  for (const ConverterContribution& c : hops) {
    std::string key = c.SourceFormat + '\0' + c.DestinationFormat;
    auto [it, fresh] = claims.emplace(key, c.PluginID);
    if (fresh || it->second == c.PluginID || conflicts.count(key)) continue;
    conflicts.emplace(key, pc::IssueError("plugin.conflict", "conflicting converter hop " + c.SourceFormat + " -> " +
                                                            c.DestinationFormat + " (plugins " + it->second +
                                                            " and " + c.PluginID + ")"));
  }

  ConverterHopRegistry reg;
  for (ConverterContribution& c : hops) {
    auto conflict = conflicts.find(c.SourceFormat + '\0' + c.DestinationFormat);
    if (conflict != conflicts.end()) {
      reg.conflictByExtPair.emplace(converterHopExtKey(c.SourceExtension, c.DestinationExtension), conflict->second);
      reg.conflictBySource.emplace(c.SourceExtension, conflict->second);
      continue;
    }
    // A pair the engine converts itself stays claimed (so it still conflicts) but is
    // never offered.
    if (firstPartyHopCovers(c.SourceFormat, c.DestinationFormat)) continue;
    reg.bySource[c.SourceExtension].push_back(c);
    reg.byExtPair.insert_or_assign(converterHopExtKey(c.SourceExtension, c.DestinationExtension), std::move(c));
  }
  for (auto& [ext, list] : reg.bySource) {
    std::stable_sort(list.begin(), list.end(), [](const ConverterContribution& a, const ConverterContribution& b) {
      return std::tie(a.PluginID, a.ContributionID) < std::tie(b.PluginID, b.ContributionID);
    });
  }
  return reg;
}

}  // namespace

std::string normalizeExtension(std::string_view ext) {
  std::string out = base::ToLowerAscii(base::TrimUnicodeSpace(ext));
  if (!out.empty() && out.front() != '.') out.insert(out.begin(), '.');
  return out;
}

bool extensionCoversConverterFormat(std::string_view ext, std::string_view format_id) {
  std::string normal = normalizeExtension(ext);
  if (normal.empty()) return false;
  auto [format, found] = convert::FormatFor("x" + normal);
  if (found && format.str() == format_id) return true;
  return base::ToLowerAscii(std::string_view(normal).substr(1)) == base::ToLowerAscii(format_id);
}

bool firstPartyHopCovers(std::string_view source_format, std::string_view destination_format) {
  std::string from = formatFromConverterID(source_format);
  std::string to = formatFromConverterID(destination_format);
  if (from.empty() || to.empty()) return false;
  const std::shared_ptr<const std::vector<convert::Hop>> live = convert::LiveHops();
  return std::any_of(live->begin(), live->end(),
                     [&](const convert::Hop& h) { return h.From.str() == from && h.To.str() == to; });
}

std::vector<ConverterContribution> convertersFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                          const Document& manifest, const json::Value& read_scope,
                                                          const json::Value& output_scope) {
  std::vector<ConverterContribution> out;
  const Document* contributions = manifest.Get("contributions");
  const Document* items = contributions && contributions->AsObject() ? contributions->Get("converters") : nullptr;
  if (!items || !items->AsList()) return out;
  for (const Document& item : *items->AsList()) {
    if (!item.AsObject()) continue;
    ConverterContribution c;
    c.ContributionID = converterItemText(item, "id");
    c.SourceFormat = converterItemText(item, "source_format");
    c.DestinationFormat = converterItemText(item, "destination_format");
    if (c.ContributionID.empty() || c.SourceFormat.empty() || c.DestinationFormat.empty()) continue;
    // Only what the operator granted counts, not what the manifest asked for.
    std::string source_ext = grantExtensionForFormat(read_scope, c.SourceFormat);
    std::string destination_ext = grantExtensionForFormat(output_scope, c.DestinationFormat);
    if (source_ext.empty() || destination_ext.empty()) continue;
    c.PluginID = std::string(plugin_id);
    c.Title = converterItemText(item, "title");
    if (c.Title.empty()) c.Title = c.ContributionID;
    c.Entrypoint = converterItemText(item, "entrypoint");
    c.SourceExtension = normalizeExtension(source_ext);
    c.DestinationExtension = normalizeExtension(destination_ext);
    c.ContentDigest = std::string(content_digest);
    const Document* lossless = item.Get("lossless");
    c.Lossless = lossless && lossless->AsBool() && *lossless->AsBool();
    if (const Document* caps = item.Get("capabilities"); caps && caps->AsList()) {
      for (const Document& d : *caps->AsList()) {
        if (const std::string* t = d.AsText(); t && !t->empty()) c.Capabilities.push_back(*t);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<ConverterContribution>> ConverterContributionsForSource(RegistryReader* host,
                                                                           std::string_view path) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ConverterHopRegistry reg = ZAR_TRY(buildConverterHopRegistryLocked(*host));
  std::string ext = FileExtension(path);
  if (ext.empty()) return std::vector<ConverterContribution>{};
  if (auto conflict = reg.conflictBySource.find(ext); conflict != reg.conflictBySource.end()) {
    return Fail(conflict->second);
  }
  auto it = reg.bySource.find(ext);
  return it == reg.bySource.end() ? std::vector<ConverterContribution>{} : it->second;
}

Result<ConverterContribution> ResolvePluginConverterHop(RegistryReader* host, std::string_view source,
                                                        std::string_view destination) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ConverterHopRegistry reg = ZAR_TRY(buildConverterHopRegistryLocked(*host));
  std::string from = FileExtension(source);
  std::string to = FileExtension(destination);
  if (from.empty() || to.empty()) return pc::FailIssue("plugin.not_found", "no plugin converter hop for route");
  std::string key = converterHopExtKey(from, to);
  if (auto conflict = reg.conflictByExtPair.find(key); conflict != reg.conflictByExtPair.end()) {
    return Fail(conflict->second);
  }
  auto it = reg.byExtPair.find(key);
  if (it == reg.byExtPair.end()) return pc::FailIssue("plugin.not_found", "no plugin converter hop for route");
  return it->second;
}

}  // namespace zar::plugins::contrib
