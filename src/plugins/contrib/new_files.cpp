// New-file starters: the file types the executables of contributing plugins accept,
// each with its starting content from the plugin's archive ("starter/<ext>.json").
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/unicode.h"
#include "plugincontract/archive/archive.h"
#include "plugins/contrib/executables.h"
#include "plugins/contrib/manifest_fields.h"
#include "plugins/contrib/release.h"
#include "plugins/contrib/widgets.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::contrib {

using plugincontract::schema::Document;

namespace {

std::string normalExtension(std::string_view ext) { return base::ToLowerAscii(base::TrimUnicodeSpace(ext)); }

}  // namespace

std::string starterMemberFor(std::string_view extension) {
  std::string ext = normalExtension(extension);
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext.empty()) ext = "playlist";
  return "starter/" + ext + ".json";
}

bool extensionInAccept(const Document& accept, std::string_view extension) {
  for (const std::string& e : manifestTexts(&accept, "extensions")) {
    if (base::EqualFoldAscii(e, extension)) return true;
  }
  return false;
}

Result<std::string> readStarterMember(const std::string& archive, std::string_view extension) {
  return plugincontract::readZIPMemberBounded(archive, starterMemberFor(extension), kMaxStarterBytes);
}

Result<std::vector<NewFileContribution>> newFilesFromRegistryLocked(RegistryReader& host) REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  std::vector<NewFileContribution> out;
  std::set<std::string> listed;
  for (const RegistryPlugin& entry : host.RegistryLocked().Plugins) {
    auto release = eligibleReleaseLocked(host, entry);
    if (!release) continue;
    for (const ExecutableContribution& c : executablesFromManifest(entry.ID, release->ContentDigest, release->Manifest)) {
      for (const std::string& raw : manifestTexts(&c.Accept, "extensions")) {
        std::string ext = normalExtension(raw);
        if (ext.empty() || listed.contains(ext)) continue;
        // An extension whose starter does not read stays free for a later plugin.
        if (!readStarterMember(release->Archive, ext)) continue;
        std::string label(base::TrimUnicodeSpace(c.Title));
        out.push_back({ext, label.empty() ? c.ContributionID : label, entry.ID});
        listed.insert(std::move(ext));
      }
    }
  }
  return out;
}

Result<std::optional<std::string>> StarterForExtension(RegistryReader* host, std::string_view extension) {
  std::string ext = normalExtension(extension);
  if (ext.empty()) return std::optional<std::string>();
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(host->ReloadRegistryLocked());
  for (const RegistryPlugin& entry : host->RegistryLocked().Plugins) {
    auto release = eligibleReleaseLocked(*host, entry);
    if (!release) continue;
    for (const ExecutableContribution& c : executablesFromManifest(entry.ID, release->ContentDigest, release->Manifest)) {
      if (!extensionInAccept(c.Accept, ext)) continue;
      std::string bytes = ZAR_TRY(readStarterMember(release->Archive, ext));
      return std::optional<std::string>(std::move(bytes));
    }
  }
  return std::optional<std::string>();
}

}  // namespace zar::plugins::contrib
