// The executable contributions of the enabled releases: read from their manifests,
// cached as one ordered registry per registry etag, matched against files, and listed
// as providers, operator players and claimed extensions.
#include "plugins/contrib/executables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "executable/player_slot.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/accept.h"
#include "plugins/contrib/manifest_fields.h"
#include "plugins/contrib/release.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/registry.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
using pc::schema::Document;

namespace {

ExecutableContribution executableFromItem(std::string_view plugin_id, std::string_view content_digest,
                                          const Document& manifest, const Document& item, std::string id) {
  ExecutableContribution c;
  c.PluginID = std::string(plugin_id);
  c.ContributionID = std::move(id);
  c.Title = manifestText(&item, "title");
  if (c.Title.empty()) c.Title = c.ContributionID;
  const Document* accept = item.Get("accept");
  c.Accept = accept && accept->AsObject() ? *accept : Document(pc::jsonschema::Object{});
  if (const Document* sigs = item.Get("signatures"); sigs && sigs->AsList()) {
    for (const Document& s : *sigs->AsList()) {
      std::string magic = manifestText(&s, "magic");
      if (!s.AsObject() || magic.empty()) continue;
      c.Signatures.push_back({manifestWholeNumber(&s, "offset"), std::move(magic)});
    }
  }
  c.InspectEntrypoint = manifestText(&item, "inspect_entrypoint");
  c.ExtractEntrypoint = manifestText(&item, "extract_entrypoint");
  c.RuntimeProfile = manifestText(&item, "runtime_profile");
  c.RuntimeTransport = manifestText(&item, "runtime_transport");
  c.MaxSourceBytes = manifestWholeNumber(&item, "max_source_bytes");
  c.PlayerID = manifestText(&item, "player_id");
  if (const Document* list = item.Get("player_checklist"); list && list->AsObject()) {
    PlayerChecklist checklist;
    if (const Document* files = list->Get("files"); files && files->AsList()) {
      for (const Document& f : *files->AsList()) {
        if (const std::string* t = f.AsText(); t && !t->empty()) checklist.Files.push_back(*t);
      }
    }
    checklist.MaxFiles = manifestWholeNumber(list, "max_files");
    checklist.MaxBytes = manifestWholeNumber(list, "max_bytes");
    c.PlayerChecklist = std::move(checklist);
  }
  c.DumpInstallHint = manifestText(&item, "dump_install_hint");
  c.RuntimeRoot = manifestText(&item, "runtime_root");
  c.FocusDocument = manifestText(&item, "focus_document");
  c.PreviewDocument = manifestText(&item, "preview_document");
  if (const Document* autostart = item.Get("preview_autostart")) {
    c.PreviewAutostartSet = true;
    if (const bool* b = autostart->AsBool(); b && !*b) c.PreviewAutostart = false;
  }
  c.PreviewControls = manifestText(&item, "preview_controls");
  c.BrowserEntry = manifestText(&item, "browser_entry");
  if (c.BrowserEntry.empty()) c.BrowserEntry = manifestText(manifest.Get("browser"), "entry");
  c.Priority = manifestWholeNumber(&item, "priority");
  c.ContentDigest = std::string(content_digest);
  return c;
}

// The extension of path's last element from its last ".", lower-cased; "" without one.
std::string execPathExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char ch = path[i - 1];
    if (ch == '/' || ch == '\\') return {};
    if (ch == '.') return base::ToLowerAscii(path.substr(i - 1));
  }
  return {};
}

bool signatureMatches(const ExecutableSignature& s, std::string_view head) {
  if (s.Offset < 0 || s.Magic.empty()) return false;
  uint64_t end = static_cast<uint64_t>(s.Offset) + s.Magic.size();
  return end <= head.size() && head.compare(static_cast<size_t>(s.Offset), s.Magic.size(), s.Magic) == 0;
}

std::vector<std::string> acceptExtensions(const ExecutableContribution& c) {
  std::vector<std::string> out;
  const Document* list = c.Accept.Get("extensions");
  if (!list || !list->AsList()) return out;
  for (const Document& d : *list->AsList()) {
    if (const std::string* t = d.AsText(); t && !t->empty()) out.push_back(*t);
  }
  return out;
}

std::vector<std::string> playerMissing(const ContributionsHost& host, const ExecutableContribution& c) {
  if (!c.PlayerChecklist) return executable::PlayerDumpMissing(host.ProjectRoot(), c.PlayerID, {}, 0, 0);
  return executable::PlayerDumpMissing(host.ProjectRoot(), c.PlayerID, c.PlayerChecklist->Files, c.PlayerChecklist->MaxFiles,
                                       c.PlayerChecklist->MaxBytes);
}

}  // namespace

std::string ExecutableContribution::ProviderID() const { return "plugin:" + PluginID + ":" + ContributionID; }

std::vector<ExecutableContribution> executablesFromManifest(std::string_view plugin_id,
                                                            std::string_view content_digest,
                                                            const Document& manifest) {
  std::vector<ExecutableContribution> out;
  const auto* list = contributionItems(manifest, "executable");
  if (!list) return out;
  for (const Document& item : *list) {
    if (!item.AsObject()) continue;
    std::string id = manifestText(&item, "id");
    if (id.empty()) continue;
    if (auto c = executableFromManifest(plugin_id, content_digest, manifest, id)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<ExecutableContribution> executableFromManifest(std::string_view plugin_id,
                                                             std::string_view content_digest,
                                                             const Document& manifest,
                                                             std::string_view contribution_id) {
  const auto* list = contributionItems(manifest, "executable");
  if (!list) return std::nullopt;
  for (const Document& item : *list) {
    if (!item.AsObject()) continue;
    std::string id = manifestText(&item, "id");
    if (!id.empty() && id == contribution_id) {
      return executableFromItem(plugin_id, content_digest, manifest, item, std::move(id));
    }
  }
  return std::nullopt;
}

bool executableExtensionMatch(std::string_view path, const ExecutableContribution& c, const files::Record& record) {
  if (!record.Path.empty() || !record.Extension.empty()) return acceptMatches(&c.Accept, record);
  std::string ext = execPathExtension(path);
  if (ext.empty()) return false;
  for (const std::string& want : acceptExtensions(c)) {
    if (base::ToLowerAscii(want) == ext) return true;
  }
  return false;
}

}  // namespace zar::plugins::contrib

namespace zar::plugins {

std::optional<contrib::ExecutableContribution> ExecutableRegistry::match(std::string_view path, std::string_view head,
                                                                         const files::Record& record) const {
  const contrib::ExecutableContribution* fallback = nullptr;
  for (const contrib::ExecutableContribution& c : ordered) {
    // A signature is stronger evidence than a name: it wins over an earlier extension.
    for (const contrib::ExecutableSignature& s : c.Signatures) {
      if (contrib::signatureMatches(s, head)) return c;
    }
    if (!fallback && contrib::executableExtensionMatch(path, c, record)) fallback = &c;
  }
  if (fallback) return *fallback;
  return std::nullopt;
}

}  // namespace zar::plugins

namespace zar::plugins::contrib {

Result<std::shared_ptr<const ExecutableRegistry>> buildExecutableRegistryLocked(ContributionsHost& host)
    REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  if (host.Contributions().execRegCache && host.Contributions().execRegETag == host.RegistryLocked().ETag) return host.Contributions().execRegCache;
  auto reg = std::make_shared<ExecutableRegistry>();
  for (const RegistryPlugin& p : host.RegistryLocked().Plugins) {
    std::optional<ActiveRelease> release = eligibleReleaseLocked(host, p);
    if (!release) continue;
    for (ExecutableContribution& c : executablesFromManifest(p.ID, release->ContentDigest, release->Manifest)) {
      reg->ordered.push_back(std::move(c));
    }
  }
  host.Contributions().execRegCache = reg;
  host.Contributions().execRegETag = host.RegistryLocked().ETag;
  return host.Contributions().execRegCache;
}

Result<ExecutableContribution> MatchExecutableContribution(ContributionsHost* host, std::string_view path,
                                                           std::string_view head, const files::Record& record) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  std::shared_ptr<const ExecutableRegistry> reg = ZAR_TRY(buildExecutableRegistryLocked(*host));
  std::optional<ExecutableContribution> found = reg->match(path, head, record);
  if (!found) return pc::FailIssue("plugin.not_found", "no plugin executable provider for file");
  return std::move(*found);
}

Result<ExecutableOccupancy> ExecutableOccupancyCapabilities(ContributionsHost* host) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  std::shared_ptr<const ExecutableRegistry> reg = ZAR_TRY(buildExecutableRegistryLocked(*host));
  ExecutableOccupancy out;
  std::set<std::string> extensions;
  std::set<std::string> players;
  for (const ExecutableContribution& c : reg->ordered) {
    out.Providers.push_back({c.ProviderID(), c.PluginID, c.ContributionID, c.RuntimeProfile});
    for (const std::string& ext : acceptExtensions(c)) {
      std::string e = base::ToLowerAscii(base::TrimUnicodeSpace(ext));
      if (!e.empty()) extensions.insert(std::move(e));
    }
    if (c.RuntimeProfile != "operator-player" || c.PlayerID.empty() || !players.insert(c.PlayerID).second) continue;
    ExecutablePlayerInfo info;
    info.Slot.ID = c.PlayerID;
    info.Slot.PluginID = c.PluginID;
    info.Slot.RuntimeProfile = c.RuntimeProfile;
    info.Slot.Missing = playerMissing(*host, c);
    info.Slot.PlayerPresent = info.Slot.Missing.empty();
    info.Slot.DumpInstallHint = c.DumpInstallHint;
    if (c.PlayerChecklist) {
      info.ChecklistFiles = c.PlayerChecklist->Files;
      info.MaxChecklistBytes = c.PlayerChecklist->MaxBytes;
    }
    out.Players.push_back(std::move(info));
  }
  out.Extensions.assign(extensions.begin(), extensions.end());
  return out;
}

Result<OperatorPlayerResolution> ResolveOperatorPlayer(ContributionsHost* host, std::string_view player_id) {
  if (!host) return Fail(PluginsNotLoaded());
  std::string id(base::TrimUnicodeSpace(player_id));
  // Refused before any lock or file read: a probing id costs nothing.
  if (!executable::PlayerIDValid(id)) return pc::FailIssue("plugin.not_found", "unknown player");
  base::MutexLock lock(host->Mutex());
  std::shared_ptr<const ExecutableRegistry> reg = ZAR_TRY(buildExecutableRegistryLocked(*host));
  for (const ExecutableContribution& c : reg->ordered) {
    if (c.RuntimeProfile != "operator-player" || c.PlayerID != id) continue;
    OperatorPlayerResolution out;
    out.ID = id;
    out.PluginID = c.PluginID;
    out.RuntimeProfile = c.RuntimeProfile;
    if (c.PlayerChecklist) out.Checklist = *c.PlayerChecklist;
    out.Missing = playerMissing(*host, c);
    out.PlayerPresent = out.Missing.empty();
    out.DumpInstallHint = c.DumpInstallHint;
    return out;
  }
  return pc::FailIssue("plugin.not_found", "unknown player");
}

}  // namespace zar::plugins::contrib
