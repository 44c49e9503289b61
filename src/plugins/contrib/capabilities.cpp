#include "plugins/contrib/capabilities.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/accept.h"
#include "plugins/contrib/capability_selector.h"
#include "plugins/host/archives.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/registry.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
using pc::schema::Document;

namespace {

constexpr std::array<std::string_view, 43> kBuiltinPreviewExtensions{
    ".7z",  ".article", ".bmp",  ".canvas", ".csv",  ".doc",  ".flac", ".gif",  ".gz",       ".htm",  ".html",
    ".jpeg", ".jpg",    ".json", ".layout", ".m4a",  ".markdown", ".md", ".mkv", ".mov",      ".mp3",  ".mp4",
    ".msg", ".ogg",     ".pdf",  ".png",    ".ppt",  ".sid",  ".sitetree", ".svg", ".swf",    ".tar",  ".tgz",
    ".tsv", ".txt",     ".wav",  ".webm",   ".webp", ".xls",  ".xml",  ".yaml", ".yml",      ".zip"};
constexpr std::array<std::string_view, 12> kVideoExtensions{".mp4", ".m4v", ".mov", ".webm", ".mkv", ".ogv",
                                                            ".avi", ".wmv", ".flv", ".mpg", ".mpeg", ".3gp"};
constexpr std::array<std::string_view, 7> kPageExtensions{".pdf", ".png", ".bmp", ".gif", ".jpg", ".jpeg", ".webp"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string trimmedText(const Document& table, std::string_view member) {
  const Document* v = table.Get(member);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? std::string(base::TrimUnicodeSpace(*t)) : std::string();
}

std::string fileExtensionOf(const files::Record& file) { return base::ToLowerAscii(base::TrimUnicodeSpace(file.Extension)); }

OfferContribution builtinOffer(std::string_view slot, std::vector<std::string_view> extensions) {
  pc::jsonschema::List exts;
  for (std::string_view e : extensions) exts.emplace_back(std::string(e));
  OfferContribution o;
  o.PluginID = std::string(kHostOfferPluginID);
  o.ContributionID = std::string(slot);
  o.Slot = std::string(slot);
  o.Accept = Document(pc::jsonschema::Object{{"extensions", Document(std::move(exts))}});
  o.AcceptKey = capabilityAcceptKey(&o.Accept);
  o.ContentDigest = "builtin";
  return o;
}

// Whether some offer of the plugin for the slot accepts a file carrying only ext.
bool pluginOffersExtension(const std::vector<OfferContribution>& offers, std::string_view slot,
                           std::string_view plugin_id, std::string_view ext) {
  files::Record probe;
  probe.Extension = std::string(ext);
  for (const OfferContribution& o : offers) {
    if (o.PluginID == plugin_id && o.Slot == slot && acceptMatches(&o.Accept, probe)) return true;
  }
  return false;
}

}  // namespace

std::string capabilityAcceptKey(const Document* accept) {
  std::vector<std::string> parts;
  if (accept && accept->AsObject()) {
    std::string hv = trimmedText(*accept, "host_viewer");
    if (!hv.empty()) parts.push_back("host_viewer:" + base::ToLowerAscii(hv));
    for (auto [member, prefix] : {std::pair{"extensions", "ext:"}, std::pair{"media_types", "mt:"}}) {
      const Document* v = accept->Get(member);
      const auto* list = v ? v->AsList() : nullptr;
      if (!list) continue;
      for (const Document& d : *list) {
        if (const std::string* t = d.AsText(); t && !t->empty()) parts.push_back(prefix + base::ToLowerAscii(*t));
      }
    }
  }
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const std::string& p : parts) {
    if (!key.empty()) key += '|';
    key += p;
  }
  return key;
}

std::vector<OfferContribution> offersFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                  const Document& manifest) {
  std::vector<OfferContribution> out;
  const Document* contributions = manifest.Get("contributions");
  const Document* offers = contributions && contributions->AsObject() ? contributions->Get("offers") : nullptr;
  const auto* list = offers ? offers->AsList() : nullptr;
  if (!list) return out;
  for (const Document& el : *list) {
    if (!el.AsObject()) continue;
    std::string id = trimmedText(el, "id");
    std::string slot = trimmedText(el, "slot");
    const Document* accept = el.Get("accept");
    if (id.empty() || slot.empty() || !accept || !accept->AsObject()) continue;
    OfferContribution o;
    o.PluginID = std::string(plugin_id);
    o.ContributionID = std::move(id);
    o.Slot = std::move(slot);
    o.Accept = *accept;
    o.AcceptKey = capabilityAcceptKey(accept);
    o.ContentDigest = std::string(content_digest);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<OfferContribution> builtinFilesPreviewOffers(const files::Record& file) {
  std::string ext = fileExtensionOf(file);
  if (ext.empty() || !among(kBuiltinPreviewExtensions, ext)) return {};
  return {builtinOffer("files.preview", {ext})};
}

std::vector<OfferContribution> builtinCapabilityOffers(std::string_view slot, const files::Record& file) {
  std::string ext = fileExtensionOf(file);
  if (slot == "files.preview") return builtinFilesPreviewOffers(file);
  if (ext.empty()) return {};
  if (slot == "media.video" && among(kVideoExtensions, ext)) return {builtinOffer(slot, {ext})};
  if (slot == "media.page") {
    if (among(kPageExtensions, ext)) return {builtinOffer(slot, {ext})};
    if (ext == ".tif" || ext == ".tiff") return {builtinOffer(slot, {".tif", ".tiff"})};
  }
  return {};
}

std::vector<OfferContribution> enabledOffersLocked(ContributionsHost& host) REQUIRES(host.Mutex()) {
  std::vector<OfferContribution> out;
  auto reg = loadRegistry(host.ProjectRoot());
  if (!reg) return out;
  host.AdoptRegistryLocked(std::move(*reg));
  for (const RegistryPlugin& p : host.RegistryLocked().Plugins) {
    if (!p.Enabled || p.DurableState != "enabled" || p.Quarantine) continue;
    if (p.ActiveContentDigest.empty() || !p.Approval || p.Approval->ContentDigest != p.ActiveContentDigest) continue;
    auto archive = host.archivePathFor(p.ActiveContentDigest, p);
    if (!archive) continue;
    auto manifest = readInstalledManifest(*archive);
    if (!manifest) continue;
    for (OfferContribution& o : offersFromManifest(p.ID, p.ActiveContentDigest, *manifest)) out.push_back(std::move(o));
  }
  return out;
}

std::vector<CapabilityOccupant> occupantsForPathLocked(ContributionsHost& host, std::string_view slot,
                                                       const files::Record& file) REQUIRES(host.Mutex()) {
  slot = base::TrimUnicodeSpace(slot);
  if (slot.empty()) return {};
  std::vector<OfferContribution> offers = builtinCapabilityOffers(slot, file);
  for (OfferContribution& o : enabledOffersLocked(host)) {
    if (o.Slot == slot && acceptMatches(&o.Accept, file)) offers.push_back(std::move(o));
  }
  if (offers.empty()) return {};
  std::string key = offers.front().AcceptKey;
  if (slot == "files.preview") {
    if (std::string ext = fileExtensionOf(file); !ext.empty()) key = "ext:" + ext;
  }
  std::string selected;
  if (host.Contributions().capabilitySelector) {
    for (const CapabilitySelection& s : host.Contributions().capabilitySelector->Selections) {
      if (s.Slot == slot && s.AcceptKey == key) {
        selected = s.PluginID;
        break;
      }
    }
  }
  std::stable_sort(offers.begin(), offers.end(), [](const OfferContribution& a, const OfferContribution& b) {
    return std::tie(a.PluginID, a.ContributionID) < std::tie(b.PluginID, b.ContributionID);
  });
  std::vector<CapabilityOccupant> out;
  for (const OfferContribution& o : offers) {
    out.push_back({o.PluginID, o.ContributionID, o.ContentDigest, o.Slot, key,
                   !selected.empty() && o.PluginID == selected});
  }
  return out;
}

Result<CapabilityLookupView> PluginCapabilityLookup(ContributionsHost* host, const base::Context& ctx,
                                                    std::string_view slot, std::string_view path) {
  if (!host) return Fail(PluginsNotLoaded());
  slot = base::TrimUnicodeSpace(slot);
  path = base::TrimUnicodeSpace(path);
  if (slot.empty() || path.empty()) return pc::FailIssue("plugin.invalid_input", "slot and path are required");
  if (!knownCapabilitySlot(slot)) return pc::FailIssue("plugin.invalid_input", "unknown capability slot");
  if (!host->Services().fileRecord) {
    return pc::FailIssue("plugin.precondition_failed", "file metadata reader not configured");
  }
  files::Record file = ZAR_TRY(host->Services().fileRecord->File(ctx, path));

  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(loadCapabilitySelectorLocked(*host));
  CapabilityLookupView view;
  view.Slot = std::string(slot);
  view.Path = std::string(path);
  view.Occupants = occupantsForPathLocked(*host, slot, file);
  if (!view.Occupants.empty()) view.AcceptKey = view.Occupants.front().AcceptKey;
  for (const CapabilitySelection& s : host->Contributions().capabilitySelector->Selections) {
    if (s.Slot == slot && s.AcceptKey == view.AcceptKey) {
      view.SelectedPluginID = s.PluginID;
      break;
    }
  }
  if (view.Occupants.size() == 1) {
    view.Filled = true;
  } else if (!view.SelectedPluginID.empty()) {
    view.Filled = std::any_of(view.Occupants.begin(), view.Occupants.end(),
                              [&](const CapabilityOccupant& o) { return o.PluginID == view.SelectedPluginID; });
  }
  return view;
}

Result<CapabilityLookupView> PluginCapabilitySelect(ContributionsHost* host, std::string_view slot,
                                                    std::string_view accept_key, std::string_view plugin_id) {
  if (!host) return Fail(PluginsNotLoaded());
  slot = base::TrimUnicodeSpace(slot);
  accept_key = base::TrimUnicodeSpace(accept_key);
  plugin_id = base::TrimUnicodeSpace(plugin_id);
  if (slot.empty() || accept_key.empty() || plugin_id.empty()) {
    return pc::FailIssue("plugin.invalid_input", "slot, accept_key, and plugin_id are required");
  }
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(loadCapabilitySelectorLocked(*host));
  bool may = false;
  if (slot == "files.preview" && accept_key.size() > 3 && accept_key.starts_with("ext:")) {
    std::string_view ext = accept_key.substr(4);
    if (plugin_id == kHostOfferPluginID) {
      files::Record probe;
      probe.Extension = std::string(ext);
      may = !builtinFilesPreviewOffers(probe).empty();
    } else {
      may = pluginOffersExtension(enabledOffersLocked(*host), slot, plugin_id, ext);
    }
  }
  if (!may) {
    for (const OfferContribution& o : enabledOffersLocked(*host)) {
      if (o.Slot == slot && o.AcceptKey == accept_key && o.PluginID == plugin_id) {
        may = true;
        break;
      }
    }
  }
  if (!may) return pc::FailIssue("plugin.not_found", "plugin does not offer the slot and accept rule");
  ZAR_CHECK(setCapabilitySelection(*host, slot, accept_key, plugin_id));
  CapabilityLookupView view;
  view.Slot = std::string(slot);
  view.AcceptKey = std::string(accept_key);
  view.SelectedPluginID = std::string(plugin_id);
  view.Filled = true;
  return view;
}

Result<runtime::HostCallAnswer> dispatchProjectCapabilitiesHostCall(ContributionsHost& host, const base::Context& ctx,
                                                                    std::string_view operation,
                                                                    const json::Value& request) {
  if (operation != "lookup") {
    return runtime::marshalHostProblem("plugin.unsupported", "Host operation not implemented",
                                       "project.capabilities." + std::string(operation) + " is not supported");
  }
  const json::Value* input = request.Get("input");
  auto text = [&](std::string_view name) -> std::string_view {
    const json::Value* v = input && input->IsObject() ? input->Get(name) : nullptr;
    return v && v->IsString() ? base::TrimUnicodeSpace(v->AsString()) : std::string_view();
  };
  std::string_view slot = text("slot");
  std::string_view path = text("path");
  if (slot.empty() || path.empty()) {
    return runtime::marshalHostProblem("plugin.invalid_input", "Invalid input", "slot and path are required");
  }
  auto view = PluginCapabilityLookup(&host, ctx, slot, path);
  if (!view) return runtime::hostProblemFromError(&view.error());
  // Only "filled" leaves the host, and the answer carries no blobs list.
  std::string body = "{\"schema\":\"" + std::string(runtime::kHostResultSchema) + "\",\"output\":{\"filled\":" +
                     (view->Filled ? "true" : "false") + "}}";
  return runtime::HostCallAnswer{std::move(body), false};
}

}  // namespace zar::plugins::contrib
