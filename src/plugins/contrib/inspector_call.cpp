// One inspector call on one indexed file: the call input with the file's public
// metadata and, when granted, the start of its content; the guest's run in the
// release's worker; the checks of its answer; and the row that stores it.
#include <utility>

#include "base/json_record.h"
#include "base/unicode.h"
#include "files/index/content.h"
#include "files/index/store.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/guest_result.h"
#include "plugins/contrib/inspectors.h"
#include "plugins/contrib/search_text.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/paths.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {

constexpr std::string_view kInspectorCallSchema = "zar.plugin.inspector-call/v1";
constexpr std::string_view kInspectorResultSchema = "zar.plugin.inspector-result/v1";

Status validateInspectorCallInput(std::string_view schema_root, std::string_view input) {
  Result<pc::schema::Document> doc = pc::schema::DecodeJSONDocument(input);
  if (!doc) return pc::FailIssue("plugin.invalid_input", "inspector call input is not JSON");
  return pc::schema::Validate(schema_root, kInspectorCallSchema, *doc);
}

Status validateInspectorResultOutput(std::string_view schema_root, std::string_view output) {
  Result<pc::schema::Document> doc = pc::schema::DecodeJSONDocument(output);
  if (!doc) return pc::FailIssue("plugin.invalid_input", "guest inspector output is not JSON");
  return pc::schema::Validate(schema_root, kInspectorResultSchema, *doc);
}

// The checked answer: the output of the result envelope, validated.
Result<json::Value> validateInspectorResult(std::string_view result) {
  GuestOutput checked = ZAR_TRY(checkGuestResult(result, kMaxInspectorResultBytes));
  std::string root = ZAR_TRY(pc::schema::SourceRoot());
  ZAR_CHECK(validateInspectorResultOutput(root, checked.Encoded));
  return std::move(checked.Output);
}

Status persistInspectorResult(ContributionsHost& host, const InspectorContribution& inspector,
                              const files::Record& file, const json::Value& output, files::Store* index) {
  files::PluginInspectorRecord row = inspectorRow(inspector, file);
  if (const json::Value* fields = output.Get("fields"); fields && fields->IsObject()) {
    for (const auto& [name, value] : fields->Members()) row.Fields.insert_or_assign(name, value);
  }
  if (const json::Value* text = output.Get("search_text"); text && text->IsString()) row.SearchText = text->AsString();
  row.Complete = true;
  auto write = [&](files::Store& store) {
    return inspector.RecordFields.empty() ? store.UpsertPluginInspector(row)
                                          : store.UpsertPluginInspectorProjected(inspector.RecordFields, row);
  };
  if (index) return write(*index);
  std::shared_ptr<files::Store> store = ZAR_TRY(files::Store::Open(FileIndexPath(host.ProjectRoot())));
  Status written = write(*store);
  Status closed = store->Close();
  if (!written) return written;
  return closed;
}

}  // namespace

files::PluginInspectorRecord inspectorRow(const InspectorContribution& inspector, const files::Record& file) {
  files::PluginInspectorRecord row;
  row.PluginID = inspector.PluginID;
  row.ContentDigest = inspector.ContentDigest;
  row.InspectorID = inspector.ContributionID;
  row.FilePath = file.Path;
  row.Size = file.Size;
  row.Modified = file.Modified;
  return row;
}

ContentPrefix readInspectorContentPrefix(ContributionCalls& host, const base::Context& ctx, const files::Record& file) {
  int64_t want = file.Size >= 1 && file.Size < kInspectorContentPrefixBytes ? file.Size : kInspectorContentPrefixBytes;
  auto window = hostapi::hostContentWindow(&host, ctx, file.Path, 0, want);
  if (!window) return {};
  ContentPrefix out;
  out.Truncated = window->Truncated || static_cast<int64_t>(window->Data.size()) < file.Size;
  out.Bytes = std::move(window->Data);
  return out;
}

void attachContentPrefix(json::Value::Object& input, plugincontract::Blobs& blobs,
                         std::optional<ContentPrefix> prefix) {
  if (!prefix || prefix->Bytes.empty()) return;
  input.emplace_back("content", json::Value::MakeObject({{"blob", json::Value("content")},
                                                         {"bytes", json::Value(static_cast<int64_t>(
                                                                       prefix->Bytes.size()))},
                                                         {"truncated", json::Value(prefix->Truncated)}}));
  blobs[1] = std::move(prefix->Bytes);
}

std::optional<ContentPrefix> grantedContentPrefix(ContributionCalls& host, const base::Context& ctx,
                                                  std::string_view plugin_id, std::string_view content_digest,
                                                  const files::Record& file) {
  GrantLookup read = host.lookupGrant(plugin_id, content_digest, "project.files.read-selected");
  if (!read.Found) return std::nullopt;
  // The grant's extension scope bounds what a call carries exactly as it bounds what
  // the guest may ask for: a file outside it goes without its content.
  json::Value scope = anyMapObject(read.Scope);
  if (!hostapi::grantExtensionAllowed(read.Capability, &scope, hostapi::hostPathExtension(file.Path))) {
    return std::nullopt;
  }
  return readInspectorContentPrefix(host, ctx, file);
}

Result<InspectorCallInput> buildInspectorCallInput(ContributionsHost& host, const base::Context& ctx,
                                                   const InspectorContribution& inspector, const files::Record& file) {
  if (!host.lookupGrant(inspector.PluginID, inspector.ContentDigest, "project.metadata.read").Found) {
    return pc::FailIssue("plugin.capability_denied", "project.metadata.read is not granted");
  }
  if (base::TrimUnicodeSpace(file.Path).empty()) return pc::FailIssue("plugin.invalid_input", "file path is required");
  json::Value::Object input{{"schema", json::Value(kInspectorCallSchema)}, {"file", publicFileMetadata(file)}};
  InspectorCallInput out;
  std::optional<ContentPrefix> prefix =
      grantedContentPrefix(host, ctx, inspector.PluginID, inspector.ContentDigest, file);
  attachContentPrefix(input, out.Blobs, std::move(prefix));
  out.Input = ZAR_TRY(json::Encode(json::Value::MakeObject(std::move(input))));
  std::string root = ZAR_TRY(pc::schema::SourceRoot());
  ZAR_CHECK(validateInspectorCallInput(root, out.Input));
  return out;
}

Result<InspectorInvocation> invokeInspector(ContributionsHost& host, const base::Context& ctx,
                                            const InspectorContribution& inspector, const files::Record& file,
                                            files::Store* index) {
  InspectorCallInput call = ZAR_TRY(buildInspectorCallInput(host, ctx, inspector, file));
  host.ensureRuntime();
  ZAR_CHECK(host.startRuntimeWorkers(inspector.PluginID, inspector.ContentDigest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host.runtimePaths(inspector.PluginID, inspector.ContentDigest));
  if (paths.Module.empty()) return pc::FailIssue("plugin.wasm_invalid", "inspector plugin has no server module");
  std::string module = ZAR_TRY(host.Runtime()->readModule(paths.Archive, paths.Module));
  if (static_cast<int64_t>(module.size()) > kInspectorModuleBytes ||
      !host.Runtime()->moduleRunnableFor(inspector.ContentDigest, module)) {
    return pc::FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  }
  std::string entrypoint(base::TrimUnicodeSpace(inspector.Entrypoint));
  if (entrypoint.empty()) return pc::FailIssue("plugin.invalid_input", "inspector has no entrypoint");
  runtime::CallEnvelope envelope =
      ZAR_TRY(runtime::marshalCallEnvelope(call.Input, runtime::NewInvokeCallID(), call.Blobs));
  runtime::InvokeAudit audit =
      host.beginInvokeLogAudit(inspector.PluginID, inspector.ContentDigest, inspector.ContributionID);
  base::Context call_ctx = hostapi::withHostReadSelection(ctx, envelope.CallID, {file.Path});
  // Scans and rebuilds of one release share its one worker: a call that finds it busy
  // is told at once, and the file stays incomplete for a later run.
  auto out = host.Runtime()->invokeWithPool(call_ctx, inspector.PluginID, inspector.ContentDigest, entrypoint,
                                            envelope.Envelope, host.hostCallHandler(), audit, call.Blobs, false,
                                            runtime::BusyWorker::Refuse);
  if (!out) return Fail(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxInspectorResultBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "guest result exceeds max output size");
  }
  json::Value output = ZAR_TRY(validateInspectorResult(out->Body));
  ZAR_CHECK(persistInspectorResult(host, inspector, file, output, index));
  const json::Value* text = output.Get("search_text");
  refreshSearchFTS(host, ctx, text && text->IsString() ? std::string_view(text->AsString()) : std::string_view(),
                   inspector, file);
  return InspectorInvocation{std::move(out->Body), std::move(envelope.CallID)};
}

}  // namespace zar::plugins::contrib
