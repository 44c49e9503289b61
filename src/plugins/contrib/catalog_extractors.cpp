// Catalogue extractors: the usable ones, one resolved with its refusal, and one
// extraction call on a window of a source file.
#include "plugins/contrib/catalog_extractors.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/json_record.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugins/contrib/accept.h"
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
using pc::schema::Document;

namespace {

constexpr std::string_view kCatalogCallSchema = "zar.plugin.catalog-extract-call/v1";
constexpr std::string_view kCatalogResultSchema = "zar.plugin.catalog-extract-result/v1";
constexpr int64_t kCatalogModuleBytes = 67108864;

std::string catalogText(const Document& item, std::string_view member) {
  const Document* v = item.Get(member);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

int64_t catalogInt(const Document& item, std::string_view member) {
  const Document* v = item.Get(member);
  if (!v) return 0;
  if (const int64_t* i = v->AsInt()) return *i;
  if (const double* d = v->AsFloat()) return static_cast<int64_t>(*d);
  return 0;
}

bool catalogFlag(const Document& item, std::string_view member) {
  const Document* v = item.Get(member);
  const bool* b = v ? v->AsBool() : nullptr;
  return b && *b;
}

// The grants recorded for the entry's active release; none for an earlier one.
const std::vector<RegistryGrant>& catalogActiveGrants(const RegistryPlugin& entry) {
  static const std::vector<RegistryGrant> none;
  return entry.Grants && entry.Grants->ContentDigest == entry.ActiveContentDigest ? entry.Grants->Grants : none;
}

const RegistryGrant* catalogGrant(const RegistryPlugin& entry, std::string_view capability) {
  for (const RegistryGrant& g : catalogActiveGrants(entry)) {
    if (g.Capability == capability) return &g;
  }
  return nullptr;
}

// The non-empty strings of the scope's list, lower-cased.
std::set<std::string> catalogScopeList(const RegistryGrant& grant, std::string_view key) {
  std::set<std::string> out;
  auto it = grant.Scope.find(std::string(key));
  if (it == grant.Scope.end() || !it->second.IsArray()) return out;
  for (const json::Value& v : it->second.Elements()) {
    if (v.IsString() && !v.AsString().empty()) out.insert(base::ToLowerAscii(v.AsString()));
  }
  return out;
}

bool readGrantCoversExtensions(const RegistryPlugin& entry, const CatalogExtractorContribution& c) {
  const RegistryGrant* read = catalogGrant(entry, "project.files.read-selected");
  if (!read) return false;
  std::set<std::string> allowed = catalogScopeList(*read, "extensions");
  return std::all_of(c.Extensions.begin(), c.Extensions.end(),
                     [&](const std::string& e) { return allowed.count(base::ToLowerAscii(e)) > 0; });
}

bool extractorProvided(const RegistryPlugin& entry, std::string_view contribution_id) {
  const RegistryGrant* provide = catalogGrant(entry, "project.catalogs.provide");
  return provide && catalogScopeList(*provide, "extractor_ids").count(base::ToLowerAscii(contribution_id)) > 0;
}

std::unexpected<Error> unknownExtractor(std::string_view id) {
  return pc::FailIssue("plugin.not_found", "unknown catalog extractor " + std::string(id));
}

Result<CatalogExtractorContribution> resolveCatalogExtractorLocked(ContributionCalls& host, std::string_view plugin_id,
                                                                   std::string_view contribution_id)
    REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  const RegistryPlugin* entry = registryEntry(host.RegistryLocked(), plugin_id);
  if (!entry || !entry->Enabled || entry->DurableState != "enabled" || entry->Quarantine ||
      entry->ActiveContentDigest.empty() || !entry->Approval ||
      entry->Approval->ContentDigest != entry->ActiveContentDigest) {
    return unknownExtractor(contribution_id);
  }
  auto archive = host.archivePathFor(entry->ActiveContentDigest, *entry);
  if (!archive) return unknownExtractor(contribution_id);
  auto manifest = readInstalledManifest(*archive);
  if (!manifest) return unknownExtractor(contribution_id);
  ZAR_CHECK(activeGrantsCoverRequests(*entry, *manifest));
  for (CatalogExtractorContribution& c :
       catalogExtractorsFromManifest(plugin_id, entry->ActiveContentDigest, *manifest)) {
    if (c.ContributionID != contribution_id) continue;
    if (!extractorProvided(*entry, c.ContributionID)) {
      return pc::FailIssue("plugin.capability_denied", "project.catalogs.provide is not granted for this extractor");
    }
    if (!readGrantCoversExtensions(*entry, c)) {
      return pc::FailIssue("plugin.capability_denied",
                           "project.files.read-selected does not cover catalog extractor extensions");
    }
    return std::move(c);
  }
  return unknownExtractor(contribution_id);
}

Result<std::string> catalogCallDocument(const CatalogExtractRequest& req, std::string_view provider_id,
                                        size_t content_bytes) {
  const files::Record& s = req.Source;
  json::Value::Object doc{
      {"schema", json::Value(kCatalogCallSchema)},
      {"catalog_id", json::Value(req.CatalogID)},
      {"provider_id", json::Value(std::string(provider_id))},
      {"attempt_id", json::Value(req.AttemptID)},
      {"source", json::Value::MakeObject({{"volume", json::Value(s.Volume)},
                                          {"path", json::Value(s.Path)},
                                          {"hash", json::Value(s.Hash)},
                                          {"size", json::Value(s.Size)},
                                          {"modified", json::Value(base::FormatRfc3339Nano(s.Modified))}})},
      {"content", json::Value::MakeObject({{"blob", json::Value("content")},
                                           {"bytes", json::Value(static_cast<int64_t>(content_bytes))},
                                           {"offset", json::Value(req.ContentOffset)}})}};
  if (!req.Continuation.empty()) doc.emplace_back("continuation", json::Value(req.Continuation));
  return json::Encode(json::Value::MakeObject(std::move(doc)));
}

}  // namespace

std::vector<CatalogExtractorContribution> catalogExtractorsFromManifest(std::string_view plugin_id,
                                                                        std::string_view content_digest,
                                                                        const Document& manifest) {
  std::vector<CatalogExtractorContribution> out;
  const Document* contributions = manifest.Get("contributions");
  const Document* items =
      contributions && contributions->AsObject() ? contributions->Get("catalog_extractors") : nullptr;
  if (!items || !items->AsList()) return out;
  for (const Document& item : *items->AsList()) {
    if (!item.AsObject()) continue;
    const Document* accept = item.Get("accept");
    CatalogExtractorContribution c;
    c.ContributionID = catalogText(item, "id");
    if (c.ContributionID.empty() || !accept || !accept->AsObject()) continue;
    c.PluginID = std::string(plugin_id);
    c.Title = catalogText(item, "title");
    c.Entrypoint = catalogText(item, "entrypoint");
    if (const Document* exts = accept->Get("extensions"); exts && exts->AsList()) {
      for (const Document& d : *exts->AsList()) {
        if (const std::string* t = d.AsText(); t && !t->empty()) c.Extensions.push_back(*t);
      }
    }
    c.OutputSchema = catalogText(item, "output_schema");
    c.SchemaVersion = catalogInt(item, "output_schema_version");
    c.ProcessorVersion = catalogText(item, "processor_version");
    c.MaxSourceBytes = catalogInt(item, "max_source_bytes");
    c.EmitsItems = catalogFlag(item, "emits_items");
    c.EmitsPassages = catalogFlag(item, "emits_passages");
    if (const Document* fields = item.Get("display_fields"); fields && fields->AsList()) {
      for (const Document& f : *fields->AsList()) {
        if (!f.AsObject()) continue;
        c.DisplayFields.push_back({catalogText(f, "id"), catalogText(f, "label"), catalogText(f, "type")});
      }
    }
    c.ContentDigest = std::string(content_digest);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<CatalogExtractorContribution>> CatalogExtractorContributionsEnabled(ContributionCalls* host) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(host->ReloadRegistryLocked());
  std::vector<CatalogExtractorContribution> out;
  for (const RegistryPlugin& p : host->RegistryLocked().Plugins) {
    std::optional<ActiveRelease> release = eligibleReleaseLocked(*host, p);
    if (!release || !catalogGrant(p, "project.catalogs.provide")) continue;
    for (CatalogExtractorContribution& c :
         catalogExtractorsFromManifest(p.ID, release->ContentDigest, release->Manifest)) {
      if (extractorProvided(p, c.ContributionID) && readGrantCoversExtensions(p, c)) out.push_back(std::move(c));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.PluginID, a.ContributionID) < std::tie(b.PluginID, b.ContributionID);
  });
  return out;
}

Result<CatalogExtractorContribution> ResolveCatalogExtractorContribution(ContributionCalls* host,
                                                                         std::string_view plugin_id,
                                                                         std::string_view contribution_id) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  return resolveCatalogExtractorLocked(*host, base::TrimUnicodeSpace(plugin_id),
                                       base::TrimUnicodeSpace(contribution_id));
}

Result<CatalogExtraction> PluginInvokeCatalogExtractor(ContributionCalls* host, const base::Context& ctx,
                                                       std::string_view content, const CatalogExtractRequest& req) {
  if (!host) return Fail(PluginsNotLoaded());
  const CatalogExtractorContribution& provider = req.Provider;
  const int64_t size = req.Source.Size;
  const auto length = static_cast<int64_t>(content.size());
  if (size < 0 || size > provider.MaxSourceBytes || req.ContentOffset < 0 || req.ContentOffset > size ||
      content.empty() || length > kMaxCatalogContentBytes || req.ContentOffset + length > size) {
    return pc::FailIssue("plugin.limit_exceeded", "catalog source window exceeds provider limits");
  }
  CatalogExtractorContribution current =
      ZAR_TRY(ResolveCatalogExtractorContribution(host, provider.PluginID, provider.ContributionID));
  if (current.ContentDigest != provider.ContentDigest) {
    return pc::FailIssue("plugin.digest_stale", "catalog provider digest changed");
  }
  std::string provider_id = provider.PluginID + "/" + provider.ContributionID;
  std::string ext = base::ToLowerAscii(FileExtension(req.Source.Path));
  bool ext_ok = std::any_of(provider.Extensions.begin(), provider.Extensions.end(),
                            [&](const std::string& e) { return !ext.empty() && base::ToLowerAscii(e) == ext; });
  if (!ext_ok || req.CatalogID.empty() || req.AttemptID.empty() || req.ProviderID != provider_id) {
    return pc::FailIssue("plugin.invalid_input", "catalog extraction call does not match provider or source");
  }
  std::string input = ZAR_TRY(catalogCallDocument(req, provider_id, content.size()));
  std::string root = ZAR_TRY(pc::schema::SourceRoot());
  pc::schema::Document call_doc = ZAR_TRY(pc::schema::DecodeJSONDocument(input));
  ZAR_CHECK(pc::schema::Validate(root, kCatalogCallSchema, call_doc));

  host->ensureRuntime();
  ZAR_CHECK(host->startRuntimeWorkers(provider.PluginID, provider.ContentDigest, 2));
  runtime::RuntimePaths paths = ZAR_TRY(host->runtimePaths(provider.PluginID, provider.ContentDigest));
  if (paths.Module.empty()) return pc::FailIssue("plugin.wasm_invalid", "catalog provider has no server module");
  std::string module = ZAR_TRY(host->Runtime()->readModule(paths.Archive, paths.Module));
  if (static_cast<int64_t>(module.size()) > kCatalogModuleBytes ||
      !host->Runtime()->moduleRunnableFor(provider.ContentDigest, module)) {
    return pc::FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  }
  pc::Blobs blobs{{1, std::string(content)}};
  runtime::CallEnvelope envelope = ZAR_TRY(runtime::marshalCallEnvelope(input, runtime::NewInvokeCallID(), blobs));
  runtime::InvokeAudit audit =
      host->beginInvokeLogAudit(provider.PluginID, provider.ContentDigest, provider.ContributionID);
  base::Context call_ctx = hostapi::withHostReadSelection(ctx, envelope.CallID, {req.Source.Path});
  auto out = host->Runtime()->invokeWithPool(call_ctx, provider.PluginID, provider.ContentDigest,
                                             base::TrimUnicodeSpace(provider.Entrypoint), envelope.Envelope,
                                             host->hostCallHandler(), audit, blobs, true);
  if (!out) return Fail(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxCatalogResultBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "catalog provider result exceeds max output size");
  }
  auto parsed = json::Parse(out->Body);
  if (!parsed) return Fail(Error("catalog provider result is not JSON: " + parsed.error().Message()));
  if (!parsed->IsObject()) return Fail(Error("catalog provider result is not JSON: not an object"));
  pc::schema::Document result_doc = ZAR_TRY(pc::schema::DecodeJSONDocument(out->Body));
  ZAR_CHECK(pc::schema::Validate(root, kCatalogResultSchema, result_doc));
  const json::Value* attempt = parsed->Get("attempt_id");
  if (!attempt || !attempt->IsString() || attempt->AsString() != req.AttemptID) {
    return pc::FailIssue("plugin.invalid_input", "catalog provider result attempt ID does not match call");
  }
  return CatalogExtraction{std::move(out->Body), std::move(envelope.CallID)};
}

}  // namespace zar::plugins::contrib
