// One inspect or extract call of an executable contribution: the call input with the
// file's public metadata, its head and the start of its content, the guest's run in the
// release's single worker, and the checks of its answer before anything reaches the
// previews.
#include <utility>

#include "base/json_record.h"
#include "base/unicode.h"
#include "files/index/content.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/accept.h"
#include "plugins/contrib/executables.h"
#include "plugins/contrib/guest_result.h"
#include "plugins/host/contributions_host.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {

constexpr std::string_view kExecInspectCallSchema = "zar.plugin.executable-inspect-call/v1";
constexpr std::string_view kExecExtractCallSchema = "zar.plugin.executable-extract-call/v1";
constexpr std::string_view kExecInspectResultSchema = "zar.plugin.executable-inspect-result/v1";
constexpr std::string_view kExecExtractResultSchema = "zar.plugin.executable-extract-result/v1";
constexpr int64_t kExecModuleBytes = 67108864;

std::unexpected<Error> execInvalid(std::string detail) { return pc::FailIssue("plugin.invalid_input", std::move(detail)); }

// Encoded, decoded again and validated against its contract: what the guest is sent is
// exactly what the contract allows.
Status validateExecutableDocument(std::string_view schema, std::string_view text) {
  Result<pc::schema::Document> doc = pc::schema::DecodeJSONDocument(text);
  if (!doc) return execInvalid("executable document is not JSON");
  std::string root = ZAR_TRY(pc::schema::SourceRoot());
  return pc::schema::Validate(root, schema, *doc);
}

// The common part of both inputs: the read grant, then the content prefix when it
// could be read (a failed read sends the call without it).
Result<ExecutableCallInput> finishExecutableInput(ContributionsHost& host, const base::Context& ctx,
                                                  std::string_view schema, json::Value::Object input,
                                                  plugincontract::Blobs blobs, const ExecutableContribution& c,
                                                  const files::Record& record) {
  ExecutableCallInput out;
  out.Blobs = std::move(blobs);
  if (auto prefix = readExecutableContentPrefix(host, ctx, c.MaxSourceBytes, record)) {
    attachContentPrefix(input, out.Blobs, std::move(*prefix));
  }
  out.Input = ZAR_TRY(json::Encode(json::Value::MakeObject(std::move(input))));
  ZAR_CHECK(validateExecutableDocument(schema, out.Input));
  return out;
}

Status requireReadGrant(ContributionsHost& host, const ExecutableContribution& c) {
  if (!host.lookupGrant(c.PluginID, c.ContentDigest, "project.files.read-selected").Found) {
    return pc::FailIssue("plugin.capability_denied", "project.files.read-selected is not granted");
  }
  return {};
}

struct ExecInvocation {
  std::string Body;
  plugincontract::Blobs Blobs;
};

// The run shared by inspect and extract, on the release's one worker: a busy worker
// answers at once rather than queueing a preview behind a long call.
Result<ExecInvocation> invokeExecutable(ContributionsHost& host, const base::Context& ctx,
                                        const ExecutableCallInput& call, const ExecutableContribution& c,
                                        std::string_view raw_entrypoint, std::string_view which,
                                        const files::Record& record) {
  host.ensureRuntime();
  ZAR_CHECK(host.startRuntimeWorkers(c.PluginID, c.ContentDigest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host.runtimePaths(c.PluginID, c.ContentDigest));
  if (paths.Module.empty()) return pc::FailIssue("plugin.wasm_invalid", "executable plugin has no server module");
  std::string module = ZAR_TRY(host.Runtime()->readModule(paths.Archive, paths.Module));
  if (static_cast<int64_t>(module.size()) > kExecModuleBytes ||
      !host.Runtime()->moduleRunnableFor(c.ContentDigest, module)) {
    return pc::FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  }
  std::string entrypoint(base::TrimUnicodeSpace(raw_entrypoint));
  if (entrypoint.empty()) return execInvalid("executable has no " + std::string(which) + " entrypoint");
  runtime::CallEnvelope envelope =
      ZAR_TRY(runtime::marshalCallEnvelope(call.Input, runtime::NewInvokeCallID(), call.Blobs));
  runtime::InvokeAudit audit = host.beginInvokeLogAudit(c.PluginID, c.ContentDigest, c.ContributionID);
  base::Context call_ctx = hostapi::withHostReadSelection(ctx, envelope.CallID, {record.Path});
  auto out =
      host.Runtime()->invokeWithPool(call_ctx, c.PluginID, c.ContentDigest, entrypoint, envelope.Envelope,
                                     host.hostCallHandler(), audit, call.Blobs, false, runtime::BusyWorker::Refuse);
  if (!out) return Fail(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxExecutableResultBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "guest result exceeds max output size");
  }
  return ExecInvocation{std::move(out->Body), std::move(out->OutputBlobs)};
}

Status requireAccepted(const ExecutableContribution& c, const files::Record& record) {
  if (!acceptMatches(&c.Accept, record)) return execInvalid("file does not match executable accept rule");
  return {};
}

}  // namespace

Result<ContentPrefix> readExecutableContentPrefix(ContributionsHost& host, const base::Context& ctx,
                                                  int64_t max_source_bytes, const files::Record& record) {
  int64_t want = max_source_bytes > 0 ? max_source_bytes : kExecutableDefaultSourceBytes;
  if (want > kExecutableMaxSourceBytes) want = kExecutableMaxSourceBytes;
  if (record.Size > 0 && record.Size < want) want = record.Size;
  files::Content window = ZAR_TRY(hostapi::hostContentWindow(&host, ctx, record.Path, 0, want));
  ContentPrefix out;
  out.Truncated = window.Truncated || record.Size > static_cast<int64_t>(window.Data.size());
  out.Bytes = std::move(window.Data);
  return out;
}

Result<ExecutableCallInput> buildExecutableInspectCallInput(ContributionsHost& host, const base::Context& ctx,
                                                            std::string_view head, const ExecutableContribution& c,
                                                            const files::Record& record) {
  ZAR_CHECK(requireReadGrant(host, c));
  if (base::TrimUnicodeSpace(record.Path).empty()) return execInvalid("file path is required");
  json::Value::Object input{{"schema", json::Value(kExecInspectCallSchema)}, {"file", publicFileMetadata(record)}};
  plugincontract::Blobs blobs;
  if (!head.empty()) {
    std::string_view sent = head.substr(0, static_cast<size_t>(kExecutableHeadBytes));
    input.emplace_back("head", json::Value::MakeObject({{"blob", json::Value("head")},
                                                        {"bytes", json::Value(static_cast<int64_t>(sent.size()))}}));
    blobs[2] = std::string(sent);
  }
  return finishExecutableInput(host, ctx, kExecInspectCallSchema, std::move(input), std::move(blobs), c, record);
}

Result<ExecutableCallInput> buildExecutableExtractCallInput(ContributionsHost& host, const base::Context& ctx,
                                                            std::string_view entry, std::string_view representation,
                                                            const ExecutableContribution& c,
                                                            const files::Record& record) {
  ZAR_CHECK(requireReadGrant(host, c));
  if (base::TrimUnicodeSpace(entry).empty() || base::TrimUnicodeSpace(representation).empty()) {
    return execInvalid("entry and representation are required");
  }
  json::Value::Object input{{"schema", json::Value(kExecExtractCallSchema)},
                            {"file", publicFileMetadata(record)},
                            {"entry", json::Value(entry)},
                            {"representation", json::Value(representation)}};
  return finishExecutableInput(host, ctx, kExecExtractCallSchema, std::move(input), {}, c, record);
}

Result<executable::Manifest> validateExecutableInspectResult(std::string_view result) {
  GuestOutput checked = ZAR_TRY(checkGuestResult(result, kMaxExecutableResultBytes));
  ZAR_CHECK(validateExecutableDocument(kExecInspectResultSchema, checked.Encoded));
  if (!checked.Output.IsObject()) return execInvalid("guest executable inspect output must be an object");
  const json::Value* preview = checked.Output.Get("preview");
  if (!preview) return execInvalid("executable inspect result missing preview");
  std::string encoded = ZAR_TRY(json::Encode(*preview));
  auto manifest = executable::UnmarshalManifest(encoded);
  if (!manifest) return execInvalid("executable inspect preview is not valid JSON");
  if (manifest->Schema != executable::kManifestSchema) {
    return execInvalid("executable inspect preview schema must be zar.executable-preview.v1");
  }
  return std::move(*manifest);
}

Result<ExecutableExtractOutput> extractExecutableOutputBytes(std::string_view result,
                                                             const plugincontract::Blobs& blobs) {
  GuestOutput checked = ZAR_TRY(checkGuestResult(result, kMaxExecutableResultBytes));
  ZAR_CHECK(validateExecutableDocument(kExecExtractResultSchema, checked.Encoded));
  if (!checked.Output.IsObject()) return execInvalid("guest executable extract output must be an object");
  const json::Value* ref = checked.Output.Get("output");
  if (!ref || !ref->IsObject()) return execInvalid("guest executable extract output missing output blob ref");
  const json::Value* name = ref->Get("blob");
  if (!name || !name->IsString() || name->AsString() != "output") {
    return execInvalid("guest executable extract output blob must be output");
  }
  const json::Value* bytes = ref->Get("bytes");
  std::optional<int64_t> want = bytes && bytes->IsNumber() ? bytes->AsInt64() : std::nullopt;
  if (!want || *want < 0 || *want > kMaxExecutableOutputBytes) {
    return execInvalid("guest executable extract output bytes field is invalid");
  }
  // checkGuestResult accepted the envelope, so it parses again.
  json::Value envelope = json::Parse(result).value_or(json::Value());
  const json::Value* entry = committedBlobEntry(envelope, "output");
  if (!entry) return execInvalid("executable result missing committed output blob");
  std::optional<int64_t> handle = committedBlobHandle(entry->Get("handle"));
  if (!handle) return execInvalid("executable extract output blob handle is invalid");
  // An empty blob counts as missing, so an extraction never yields an empty file.
  auto payload = blobs.find(*handle);
  if (payload == blobs.end() || payload->second.empty()) {
    return execInvalid("executable extract output blob payload is missing");
  }
  if (static_cast<int64_t>(payload->second.size()) != *want) {
    return execInvalid("guest executable extract output bytes do not match blob size");
  }
  ExecutableExtractOutput out;
  out.Bytes = payload->second;
  if (const json::Value* file = ref->Get("suggested_filename"); file && file->IsString()) {
    out.SuggestedFilename = file->AsString();
  }
  if (const json::Value* media = ref->Get("media_type"); media && media->IsString()) out.MediaType = media->AsString();
  return out;
}

Result<executable::Manifest> PluginInspectExecutable(ContributionsHost* host, const base::Context& ctx,
                                                     std::string_view head, const ExecutableContribution& c,
                                                     const files::Record& record) {
  if (!host) return Fail(PluginsNotLoaded());
  ZAR_CHECK(requireAccepted(c, record));
  ExecutableCallInput call = ZAR_TRY(buildExecutableInspectCallInput(*host, ctx, head, c, record));
  ExecInvocation run = ZAR_TRY(invokeExecutable(*host, ctx, call, c, c.InspectEntrypoint, "inspect", record));
  executable::Manifest manifest = ZAR_TRY(validateExecutableInspectResult(run.Body));
  // Whatever the guest wrote, a preview names the contribution that made it.
  manifest.Provider.ID = c.ProviderID();
  manifest.Provider.Title = c.Title;
  return manifest;
}

Result<ExecutableExtractOutput> PluginExtractExecutable(ContributionsHost* host, const base::Context& ctx,
                                                        std::string_view entry, std::string_view representation,
                                                        const ExecutableContribution& c, const files::Record& record) {
  if (!host) return Fail(PluginsNotLoaded());
  ZAR_CHECK(requireAccepted(c, record));
  ExecutableCallInput call = ZAR_TRY(buildExecutableExtractCallInput(*host, ctx, entry, representation, c, record));
  ExecInvocation run = ZAR_TRY(invokeExecutable(*host, ctx, call, c, c.ExtractEntrypoint, "extract", record));
  return extractExecutableOutputBytes(run.Body, run.Blobs);
}

}  // namespace zar::plugins::contrib
