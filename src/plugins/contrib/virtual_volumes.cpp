// A plugin's virtual volume: its resolution, the checks of the engine's requests, the
// guest's list and read runs and the checks of their answers.
#include "plugins/contrib/virtual_volumes.h"

#include <charconv>
#include <mutex>
#include <utility>

#include "base/json_record.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/release.h"
#include "plugins/host/archives.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/host/registry.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
namespace vv = zar::virtualvolume;
using pc::schema::Document;

namespace {

constexpr int64_t kVirtualVolumeModuleBytes = 67108864;

std::unexpected<Error> invalidRequest() { return Fail(vv::ErrInvalidRequest); }

// The last element of path, "/" the only separator and trailing ones dropped.
std::string virtualBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string virtualText(const Document& item, std::string_view member) {
  const Document* v = item.Get(member);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

// Whether rel is its own cleaned form and holds no backslash.
bool virtualRelClean(std::string_view rel) {
  return !rel.empty() && rel.find('\\') == std::string_view::npos && base::Clean(rel) == rel;
}

struct VirtualInvocation {
  std::string Body;
  pc::Blobs Blobs;
};

Result<VirtualInvocation> invokeVirtualVolume(ContributionCalls& host, const base::Context& ctx,
                                              std::string_view entrypoint, std::string_view container,
                                              std::string_view request, const VirtualVolumeContribution& c) {
  host.ensureRuntime();
  ZAR_CHECK(host.startRuntimeWorkers(c.PluginID, c.ContentDigest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host.runtimePaths(c.PluginID, c.ContentDigest));
  if (paths.Module.empty()) {
    return pc::FailIssue("plugin.wasm_invalid", "virtual volume provider has no server module");
  }
  std::string module = ZAR_TRY(host.Runtime()->readModule(paths.Archive, paths.Module));
  if (static_cast<int64_t>(module.size()) > kVirtualVolumeModuleBytes ||
      !host.Runtime()->moduleRunnableFor(c.ContentDigest, module)) {
    return pc::FailIssue("plugin.wasm_invalid", "virtual volume provider module is not runnable");
  }
  runtime::CallEnvelope envelope = ZAR_TRY(runtime::marshalCallEnvelope(request, runtime::NewInvokeCallID(), {}));
  base::Context call_ctx = hostapi::withHostReadSelection(ctx, envelope.CallID, {std::string(container)});
  runtime::InvokeAudit audit = host.beginInvokeLogAudit(c.PluginID, c.ContentDigest, c.ContributionID);
  // The engine's browsing must not queue behind a long call: a busy worker answers at once.
  auto out = host.Runtime()->invokeWithPool(call_ctx, c.PluginID, c.ContentDigest, entrypoint, envelope.Envelope,
                                            host.hostCallHandler(), audit, {}, false, runtime::BusyWorker::Refuse);
  if (!out) return Fail(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxVirtualVolumeResultBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "virtual volume result exceeds output limit");
  }
  return VirtualInvocation{std::move(out->Body), std::move(out->OutputBlobs)};
}

// The output of a "zar.plugin.result/v1" answer; none when it is not one.
std::optional<json::Value> virtualAnswer(std::string_view body, json::Value* envelope_out = nullptr) {
  auto doc = json::Parse(body);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const json::Value* schema = doc->Get("schema");
  const json::Value* output = doc->Get("output");
  if (!schema || !schema->IsString() || schema->AsString() != "zar.plugin.result/v1" || !output ||
      !output->IsObject()) {
    return std::nullopt;
  }
  json::Value out = *output;
  if (envelope_out) *envelope_out = std::move(*doc);
  return out;
}

std::optional<std::string> virtualString(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (!m) return std::string();
  if (!m->IsString()) return std::nullopt;
  return m->AsString();
}

std::optional<int64_t> virtualInt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (!m) return 0;
  return m->AsInt64();
}

Result<std::string> encodeVirtualRequest(const auto& req) { return json::Encode(req); }

}  // namespace

bool VirtualVolumeContribution::accepts(std::string_view path) const {
  std::string name = base::ToLowerAscii(virtualBaseName(path));
  for (const std::string& ext : Extensions) {
    if (name.ends_with(base::ToLowerAscii(ext))) return true;
  }
  return false;
}

bool VirtualVolumeAccepts(const VirtualVolumeContribution& c, std::string_view path) { return c.accepts(path); }

Result<VirtualVolumeContribution> ResolveVirtualVolumeContribution(ContributionCalls* host,
                                                                   std::string_view plugin_id) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(host->ReloadRegistryLocked());
  const RegistryPlugin* entry = nullptr;
  for (const RegistryPlugin& p : host->RegistryLocked().Plugins) {
    if (p.ID == plugin_id) {
      entry = &p;
      break;
    }
  }
  if (!entry) return pc::FailIssue("plugin.not_found", "unknown virtual volume plugin");
  if (entry->Quarantine) return pc::FailIssue("plugin.quarantined", "virtual volume provider is quarantined");
  if (!entry->Enabled || entry->DurableState != "enabled") {
    return pc::FailIssue("plugin.not_enabled", "virtual volume provider is not enabled");
  }
  if (entry->ActiveContentDigest.empty() || !entry->Approval ||
      entry->Approval->ContentDigest != entry->ActiveContentDigest) {
    return pc::FailIssue("plugin.precondition_failed", "virtual volume provider has no approved release");
  }
  std::string archive = ZAR_TRY(host->archivePathFor(entry->ActiveContentDigest, *entry));
  Document manifest = ZAR_TRY(readInstalledManifest(archive));
  ZAR_CHECK(activeGrantsCoverRequests(*entry, manifest));
  bool read_granted = false;
  if (entry->Grants && entry->Grants->ContentDigest == entry->ActiveContentDigest) {
    for (const RegistryGrant& g : entry->Grants->Grants) read_granted |= g.Capability == "project.files.read-selected";
  }
  if (!read_granted) return pc::FailIssue("plugin.capability_denied", "project.files.read-selected is not granted");

  const Document* contributions = manifest.Get("contributions");
  const Document* items = contributions && contributions->AsObject() ? contributions->Get("virtual_volumes") : nullptr;
  const Document* found = nullptr;
  if (items && items->AsList()) {
    for (const Document& item : *items->AsList()) {
      if (item.AsObject() && virtualText(item, "id") == "default") {
        found = &item;
        break;
      }
    }
  }
  if (!found) return pc::FailIssue("plugin.not_found", "plugin has no default virtual volume contribution");
  VirtualVolumeContribution c;
  c.PluginID = std::string(plugin_id);
  c.ContentDigest = entry->ActiveContentDigest;
  c.ListEntrypoint = virtualText(*found, "list_entrypoint");
  c.ReadEntrypoint = virtualText(*found, "read_entrypoint");
  if (const Document* exts = found->Get("extensions"); exts && exts->AsList()) {
    for (const Document& d : *exts->AsList()) {
      if (const std::string* t = d.AsText(); t && !t->empty()) c.Extensions.push_back(*t);
    }
  }
  if (c.Extensions.empty()) {
    return pc::FailIssue("plugin.invalid_input", "virtual volume provider has no accepted extensions");
  }
  return c;
}

Status validateVirtualContainer(std::string_view source, std::string_view container) {
  auto src = files::ParseZarPath(source);
  auto box = files::ParseZarPath(container);
  if (!src || !box || src->Volume != box->Volume) return invalidRequest();
  const std::string& rel = box->Rel;
  if (rel.empty() || rel.find('\\') != std::string::npos) return invalidRequest();
  std::string_view rest = rel;
  if (!src->Rel.empty()) {
    std::string prefix = src->Rel;
    if (prefix.back() == '/') prefix.pop_back();
    prefix.push_back('/');
    if (!rel.starts_with(prefix)) return invalidRequest();
    rest.remove_prefix(prefix.size());
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos) return invalidRequest();
  return {};
}

Result<vv::ListResult> PluginListVirtualVolume(ContributionCalls* host, const base::Context& ctx,
                                               const VirtualVolumeContribution& c, const vv::ListRequest& req) {
  if (!host) return Fail(PluginsNotLoaded());
  ZAR_CHECK(vv::ValidateListRequest(req));
  if (!c.accepts(req.Container)) return invalidRequest();
  ZAR_CHECK(validateVirtualContainer(req.Source, req.Container));
  std::string request = ZAR_TRY(encodeVirtualRequest(req));
  VirtualInvocation run = ZAR_TRY(invokeVirtualVolume(*host, ctx, c.ListEntrypoint, req.Container, request, c));
  std::optional<json::Value> output = virtualAnswer(run.Body);
  if (!output) return invalidRequest();
  const json::Value* children = output->Get("children");
  if (children && !children->IsNull() && !children->IsArray()) return invalidRequest();
  const json::Value* truncated = output->Get("truncated");
  if (truncated && !truncated->IsBool()) return invalidRequest();
  size_t count = children && children->IsArray() ? children->Size() : 0;
  if (static_cast<int64_t>(count) > vv::ChildrenLimit(req.Caps) || (truncated && truncated->AsBool())) {
    return Fail(vv::ErrCapExceeded);
  }

  // The container's name as written: a guest names its children under the file it was
  // given, whatever the letter case the extension test ignored.
  std::string prefix = virtualBaseName(req.Container) + "/";
  std::string_view parent = req.ParentRel;
  while (!parent.empty() && parent.front() == '/') parent.remove_prefix(1);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (!parent.empty()) prefix += std::string(parent) + "/";

  vv::ListResult out;
  for (size_t i = 0; i < count; i++) {
    const json::Value& e = children->Elements()[i];
    if (!e.IsObject()) return invalidRequest();
    std::optional<std::string> name = virtualString(e, "name");
    std::optional<std::string> rel = virtualString(e, "rel");
    std::optional<std::string> kind = virtualString(e, "kind");
    std::optional<std::string> mime = virtualString(e, "mime");
    std::optional<int64_t> size = virtualInt(e, "size");
    if (!name || !rel || !kind || !mime || !size || name->empty() || rel->empty() || *size < 0) {
      return invalidRequest();
    }
    if (*kind != vv::kChildFile && *kind != vv::kChildContainer) return invalidRequest();
    if (!rel->starts_with(prefix)) return invalidRequest();
    std::string_view rest = std::string_view(*rel).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos || rest != *name || !virtualRelClean(*rel)) return invalidRequest();
    out.Children.push_back(vv::Child{std::move(*name), std::move(*rel), std::move(*kind), *size, std::move(*mime)});
  }
  return out;
}

Result<vv::ReadResult> PluginReadVirtualVolume(ContributionCalls* host, const base::Context& ctx,
                                               const VirtualVolumeContribution& c, const vv::ReadRequest& req) {
  if (!host) return Fail(PluginsNotLoaded());
  ZAR_CHECK(vv::ValidateReadRequest(req));
  if (!c.accepts(req.Container)) return invalidRequest();
  ZAR_CHECK(validateVirtualContainer(req.Source, req.Container));
  const std::string& child = req.ChildRel;
  if (!virtualRelClean(child) || child.starts_with("../") || child == ".." || child.starts_with("/")) {
    return invalidRequest();
  }
  std::string request = ZAR_TRY(encodeVirtualRequest(req));
  VirtualInvocation run = ZAR_TRY(invokeVirtualVolume(*host, ctx, c.ReadEntrypoint, req.Container, request, c));
  json::Value envelope;
  std::optional<json::Value> output = virtualAnswer(run.Body, &envelope);
  if (!output) return invalidRequest();
  std::optional<std::string> blob = virtualString(*output, "blob");
  std::optional<std::string> mime = virtualString(*output, "mime");
  std::optional<int64_t> size = virtualInt(*output, "size");
  const json::Value* blobs = envelope.Get("blobs");
  if (!blob || !mime || !size || (blobs && !blobs->IsNull() && !blobs->IsArray())) return invalidRequest();
  size_t listed = blobs && blobs->IsArray() ? blobs->Size() : 0;
  if (*size == 0 && blob->empty() && listed == 0) return vv::ReadResult{std::string(), std::move(*mime), 0};

  for (size_t i = 0; i < listed; i++) {
    const json::Value& e = blobs->Elements()[i];
    std::optional<std::string> name = e.IsObject() ? virtualString(e, "name") : std::nullopt;
    std::optional<std::string> handle = e.IsObject() ? virtualString(e, "handle") : std::nullopt;
    if (!name || *name != *blob || !handle || handle->empty()) continue;
    // The first entry of the blob's name with a handle decides.
    int64_t h = 0;
    auto [end, ec] = std::from_chars(handle->data(), handle->data() + handle->size(), h, 10);
    if (ec != std::errc() || end != handle->data() + handle->size() || h <= 0) return invalidRequest();
    auto payload = run.Blobs.find(h);
    std::optional<int64_t> bytes = virtualInt(e, "bytes");
    if (payload == run.Blobs.end() || !bytes) return invalidRequest();
    auto length = static_cast<int64_t>(payload->second.size());
    if (length != *bytes || length != *size || length > kMaxVirtualVolumeBlobBytes) return invalidRequest();
    return vv::ReadResult{std::move(payload->second), std::move(*mime), length};
  }
  return invalidRequest();
}

}  // namespace zar::plugins::contrib
