// One conversion by a plugin hop: the call input with the source's public metadata and
// the start of its content, the guest's run in the release's worker, and the checks of
// the output blob it committed.
#include <utility>

#include "base/json_record.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/converters.h"
#include "plugins/contrib/guest_result.h"
#include "plugins/contrib/inspectors.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {

constexpr std::string_view kConverterCallSchema = "zar.plugin.converter-call/v1";
constexpr std::string_view kConverterResultSchema = "zar.plugin.converter-result/v1";
constexpr int64_t kConverterModuleBytes = 67108864;

bool sourceMatchesConverter(const files::Record& source, const ConverterContribution& hop) {
  std::string ext = normalizeExtension(source.Extension);
  return !ext.empty() && ext == normalizeExtension(hop.SourceExtension);
}

Status validateConverterCallInput(std::string_view root, std::string_view input) {
  Result<pc::schema::Document> doc = pc::schema::DecodeJSONDocument(input);
  if (!doc) return pc::FailIssue("plugin.invalid_input", "converter call input is not JSON");
  return pc::schema::Validate(root, kConverterCallSchema, *doc);
}

Status validateConverterResultOutput(std::string_view root, std::string_view output) {
  Result<pc::schema::Document> doc = pc::schema::DecodeJSONDocument(output);
  if (!doc) return pc::FailIssue("plugin.invalid_input", "guest converter output is not JSON");
  return pc::schema::Validate(root, kConverterResultSchema, *doc);
}

}  // namespace

Result<ConverterCallInput> buildConverterCallInput(ContributionCalls& host, const base::Context& ctx,
                                                   const ConverterContribution& hop, const files::Record& source) {
  if (!host.lookupGrant(hop.PluginID, hop.ContentDigest, "project.files.read-selected").Found) {
    return pc::FailIssue("plugin.capability_denied", "project.files.read-selected is not granted");
  }
  if (base::TrimUnicodeSpace(source.Path).empty()) return pc::FailIssue("plugin.invalid_input", "file path is required");
  json::Value::Object input{{"schema", json::Value(kConverterCallSchema)},
                            {"file", publicFileMetadata(source)},
                            {"source_format", json::Value(hop.SourceFormat)},
                            {"destination_format", json::Value(hop.DestinationFormat)}};
  ConverterCallInput out;
  // A prefix that could not be read leaves the call without content, never failed.
  std::optional<ContentPrefix> prefix = grantedContentPrefix(host, ctx, hop.PluginID, hop.ContentDigest, source);
  attachContentPrefix(input, out.Blobs, std::move(prefix));
  out.Input = ZAR_TRY(json::Encode(json::Value::MakeObject(std::move(input))));
  std::string root = ZAR_TRY(pc::schema::SourceRoot());
  ZAR_CHECK(validateConverterCallInput(root, out.Input));
  return out;
}

Result<ConverterOutput> extractConverterOutputBytes(std::string_view result, const pc::Blobs& blobs) {
  auto invalid = [](std::string detail) { return pc::FailIssue("plugin.invalid_input", std::move(detail)); };
  GuestOutput checked = ZAR_TRY(checkGuestResult(result, kMaxConverterResultBytes));
  if (!checked.Output.IsObject()) return invalid("guest result missing output");
  std::string root = ZAR_TRY(pc::schema::SourceRoot());
  ZAR_CHECK(validateConverterResultOutput(root, checked.Encoded));

  const json::Value* ref = checked.Output.Get("output");
  if (!ref || !ref->IsObject()) return invalid("converter result missing output blob reference");
  const json::Value* name = ref->Get("blob");
  if (!name || !name->IsString() || name->AsString() != "output") {
    return invalid("converter output blob must be named output");
  }
  const json::Value* bytes = ref->Get("bytes");
  std::optional<int64_t> want = bytes ? bytes->AsInt64() : std::nullopt;
  if (!want || *want < 0 || *want > kMaxConverterOutputBytes) return invalid("converter output bytes field is invalid");
  ConverterOutput out;
  if (const json::Value* media = ref->Get("media_type"); media && media->IsString()) out.MediaType = media->AsString();

  // checkGuestResult accepted the envelope, so it parses again.
  json::Value envelope = json::Parse(result).value_or(json::Value());
  const json::Value* entry = committedBlobEntry(envelope, "output");
  if (!entry) return invalid("converter result missing committed output blob");
  std::optional<int64_t> handle = committedBlobHandle(entry->Get("handle"));
  if (!handle) return invalid("converter output blob handle is invalid");
  auto payload = blobs.find(*handle);
  if (payload == blobs.end() || payload->second.empty()) return invalid("converter output blob payload is missing");
  if (static_cast<int64_t>(payload->second.size()) != *want) {
    return invalid("converter output bytes do not match blob size");
  }
  out.Bytes = payload->second;
  if (const json::Value* lossy = checked.Output.Get("lossy"); lossy && lossy->IsBool()) out.Lossy = lossy->AsBool();
  if (const json::Value* note = checked.Output.Get("note"); note && note->IsString()) out.Note = note->AsString();
  return out;
}

namespace {

// Whether a pool call was refused before it reached a worker: the one worker was busy
// when the wait ended, or no worker was left to wait for.
bool neverRan(const Error& err) {
  const auto* issue = err.As<pc::PackageIssue>();
  if (!issue) return false;
  return (issue->Code == "plugin.limit_exceeded" && issue->Detail == "worker already has an active invoke") ||
         (issue->Code == "plugin.precondition_failed" && issue->Detail == "worker not running");
}

}  // namespace

Result<ConverterOutput> InvokeConverterOutput(ContributionCalls* host, const base::Context& ctx,
                                              const ConverterContribution& hop, const files::Record& source) {
  if (!host) return Fail(PluginsNotLoaded());
  if (!sourceMatchesConverter(source, hop)) {
    return pc::FailIssue("plugin.invalid_input", "file extension does not match converter source hop");
  }
  ConverterCallInput call = ZAR_TRY(buildConverterCallInput(*host, ctx, hop, source));
  host->ensureRuntime();
  ZAR_CHECK(host->startRuntimeWorkers(hop.PluginID, hop.ContentDigest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host->runtimePaths(hop.PluginID, hop.ContentDigest));
  if (paths.Module.empty()) return pc::FailIssue("plugin.wasm_invalid", "converter plugin has no server module");
  std::string module = ZAR_TRY(host->Runtime()->readModule(paths.Archive, paths.Module));
  if (static_cast<int64_t>(module.size()) > kConverterModuleBytes ||
      !host->Runtime()->moduleRunnableFor(hop.ContentDigest, module)) {
    return pc::FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  }
  std::string entrypoint(base::TrimUnicodeSpace(hop.Entrypoint));
  if (entrypoint.empty()) return pc::FailIssue("plugin.invalid_input", "converter has no entrypoint");
  runtime::CallEnvelope envelope =
      ZAR_TRY(runtime::marshalCallEnvelope(call.Input, runtime::NewInvokeCallID(), call.Blobs));
  runtime::InvokeAudit audit = host->beginInvokeLogAudit(hop.PluginID, hop.ContentDigest, hop.ContributionID);
  base::Context call_ctx = hostapi::withHostReadSelection(ctx, envelope.CallID, {source.Path});
  // Conversions through one release share its worker: a call waits for the one before.
  auto invoke = [&] {
    return host->Runtime()->invokeWithPool(call_ctx, hop.PluginID, hop.ContentDigest, entrypoint, envelope.Envelope,
                                           host->hostCallHandler(), audit, call.Blobs, false,
                                           runtime::BusyWorker::Wait);
  };
  auto out = invoke();
  // The worker this call waited for was ended meanwhile (its own call cut or lost), so
  // this call never ran: it starts a new worker, as a call that found none would have.
  if (!out && neverRan(out.error()) && !ctx.Done()) {
    ZAR_CHECK(host->startRuntimeWorkers(hop.PluginID, hop.ContentDigest, 1));
    out = invoke();
  }
  if (!out) return Fail(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxConverterResultBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "guest result exceeds max output size");
  }
  return extractConverterOutputBytes(out->Body, out->OutputBlobs);
}

}  // namespace zar::plugins::contrib
