#include "plugins/contrib/actions.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_record.h"
#include "base/unicode.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "plugincontract/archive/member_json.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugins/contrib/guest_result.h"
#include "plugins/contrib/release.h"
#include "plugins/host/archives.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/host/hooks.h"
#include "plugins/host/registry.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
using pc::schema::Document;

namespace {

std::string textOf(const Document& table, std::string_view member) {
  const Document* v = table.Get(member);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

bool flagOf(const Document& table, std::string_view member) {
  const Document* v = table.Get(member);
  const bool* b = v ? v->AsBool() : nullptr;
  return b && *b;
}

std::vector<std::string> textsOf(const Document& table, std::string_view member) {
  std::vector<std::string> out;
  const Document* v = table.Get(member);
  const auto* list = v ? v->AsList() : nullptr;
  if (!list) return out;
  for (const Document& d : *list) {
    if (const std::string* t = d.AsText(); t && !t->empty()) out.push_back(*t);
  }
  return out;
}

// The compiled schemas of the releases actions ran from, by content and archive digest:
// what a release's archive holds cannot change under them, so its members are read and
// compiled once rather than under the host lock at every call. Process-wide, since the
// key is the bytes themselves; a handful of releases is all a project runs at once.
class releaseSchemas {
 public:
  static releaseSchemas& instance() {
    static releaseSchemas schemas;
    return schemas;
  }

  Result<std::shared_ptr<pc::PackageSchemas>> of(const ActionContribution& action) {
    std::string key = action.ContentDigest + "\n" + action.ArchiveDigest;
    {
      std::lock_guard lock(mu_);
      if (auto it = byRelease_.find(key); it != byRelease_.end()) return it->second;
    }
    // Read outside the lock: two first calls may both read, and the first stored wins.
    std::shared_ptr<pc::PackageSchemas> read = ZAR_TRY(pc::PackageSchemas::Read(action.Archive));
    std::lock_guard lock(mu_);
    if (byRelease_.size() >= kMaxReleases) byRelease_.clear();
    return byRelease_.emplace(std::move(key), std::move(read)).first->second;
  }

 private:
  static constexpr size_t kMaxReleases = 64;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pc::PackageSchemas>> byRelease_;
};

Status validateAgainstMember(const ActionContribution& action, std::string_view schema_member,
                             const pc::schema::Document& data) {
  std::shared_ptr<pc::PackageSchemas> schemas = ZAR_TRY(releaseSchemas::instance().of(action));
  return schemas->Validate(schema_member, data);
}

}  // namespace

std::optional<ActionContribution> actionFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                     const Document& manifest, std::string_view action_id) {
  const Document* contributions = manifest.Get("contributions");
  const Document* actions = contributions && contributions->AsObject() ? contributions->Get("actions") : nullptr;
  const auto* list = actions ? actions->AsList() : nullptr;
  if (!list) return std::nullopt;
  for (const Document& el : *list) {
    if (!el.AsObject()) continue;
    std::string id = textOf(el, "id");
    if (id.empty() || id != action_id) continue;
    ActionContribution a;
    a.PluginID = std::string(plugin_id);
    a.ContributionID = id;
    a.Title = textOf(el, "title");
    if (a.Title.empty()) a.Title = id;
    a.Entrypoint = textOf(el, "entrypoint");
    a.InputSchema = textOf(el, "input_schema");
    a.OutputSchema = textOf(el, "output_schema");
    a.Surfaces = textsOf(el, "surfaces");
    a.ContentDigest = std::string(content_digest);
    a.ReadOnly = flagOf(el, "read_only");
    a.Idempotent = flagOf(el, "idempotent");
    a.Capabilities = textsOf(el, "capabilities");
    return a;
  }
  return std::nullopt;
}

Result<ActionContribution> resolveActionContributionLocked(ContributionCalls& host, std::string_view plugin_id,
                                                           std::string_view action_id) REQUIRES(host.Mutex()) {
  plugin_id = base::TrimUnicodeSpace(plugin_id);
  action_id = base::TrimUnicodeSpace(action_id);
  if (plugin_id.empty()) return pc::FailIssue("plugin.not_found", "unknown plugin");
  if (action_id.empty()) return pc::FailIssue("plugin.not_found", "unknown action");
  ActiveRelease release = ZAR_TRY(resolveActiveReleaseLocked(host, plugin_id));
  auto action = actionFromManifest(plugin_id, release.ContentDigest, release.Manifest, action_id);
  if (!action) return pc::FailIssue("plugin.not_found", "unknown action " + std::string(action_id));
  action->Archive = std::move(release.Archive);
  for (const RegistryRelease& r : release.Entry->Releases) {
    if (r.ContentDigest == release.ContentDigest && !r.Transports.empty()) {
      action->ArchiveDigest = r.Transports.front().ArchiveDigest;
      break;
    }
  }
  return *action;
}

ActionInput ParseActionInput(std::optional<std::string_view> input) {
  ActionInput out;
  out.Text = std::string(input ? *input : std::string_view("{}"));
  if (auto doc = json::Parse(out.Text)) out.Parsed = std::move(*doc);
  return out;
}

Status validateActionInput(const ActionInput& input, const ActionContribution& action) {
  std::string_view schema = base::TrimUnicodeSpace(action.InputSchema);
  if (schema.empty()) return pc::FailIssue("plugin.invalid_input", "action has no input_schema");
  if (!input.Parsed) {
    // Only a refusal reads the text again, for the schema reader's own account of it.
    auto decoded = pc::schema::DecodeJSONDocument(input.Text);
    return pc::FailIssue("plugin.invalid_input", decoded ? "action input is not JSON" : decoded.error().Message());
  }
  return validateAgainstMember(action, schema, pc::schema::DocumentFromJSON(*input.Parsed));
}

Result<ActionContribution> ValidateActionInput(ContributionCalls* host, std::string_view plugin_id,
                                               std::string_view action_id, const ActionInput& input) {
  if (!host) return Fail(PluginsNotLoaded());
  ActionContribution action;
  {
    base::MutexLock lock(host->Mutex());
    action = ZAR_TRY(resolveActionContributionLocked(*host, plugin_id, action_id));
  }
  ZAR_CHECK(validateActionInput(input, action));
  return action;
}

Result<pc::Blobs> actionInvokeBlobs(ContributionCalls& host, const base::Context& ctx, const ActionInput& input,
                                    const ActionContribution& action) {
  if (action.PluginID != "zar.playlist" || action.ContributionID != "check") return pc::Blobs{};
  const json::Value* doc = input.Parsed ? &*input.Parsed : nullptr;
  if (!doc || !doc->IsObject()) return pc::FailIssue("plugin.invalid_input", "action input is not JSON");
  const json::Value* pv = doc->Get("path");
  std::string path(pv && pv->IsString() ? base::TrimUnicodeSpace(pv->AsString()) : std::string_view());
  if (path.empty()) return pc::Blobs{};
  if (!path.starts_with('@')) {
    if (path.starts_with('/')) path.erase(0, 1);
    path = "@home/" + path;
  }
  auto window = hostapi::hostContentWindow(&host, ctx, path, 0, kPlaylistBlobBytes);
  if (!window) {
    if (window.error().Is(files::ErrNotFound)) return pc::FailIssue("plugin.not_found", "playlist file not found");
    return Fail(window.error());
  }
  if (window->Data.empty()) return pc::FailIssue("plugin.not_found", "playlist file is empty");
  pc::Blobs blobs;
  blobs[1] = std::move(window->Data);
  return blobs;
}

Status validateActionResult(std::string_view result, const ActionContribution& action) {
  GuestOutput checked = ZAR_TRY(checkGuestResult(result, kMaxActionResultBytes));
  std::string_view output_schema = base::TrimUnicodeSpace(action.OutputSchema);
  if (output_schema.empty()) return pc::FailIssue("plugin.invalid_input", "action has no output_schema");
  return validateAgainstMember(action, output_schema, pc::schema::DocumentFromJSON(checked.Output));
}

Result<ActionInvocation> invokeAction(ContributionCalls& host, const base::Context& ctx, const ActionInput& input,
                                      const ActionContribution& action) {
  if (!input.Parsed) return pc::FailIssue("plugin.invalid_input", "action input is not JSON");
  host.ensureRuntime();
  ZAR_CHECK(host.startRuntimeWorkers(action.PluginID, action.ContentDigest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host.runtimePaths(action.PluginID, action.ContentDigest));
  if (paths.Module.empty()) return pc::FailIssue("plugin.wasm_invalid", "action plugin has no server module");
  // The verdict is kept per content digest: the module is read again only until then.
  std::optional<bool> runnable = host.Runtime()->cachedModuleRunnable(action.ContentDigest);
  if (!runnable) {
    std::string module = ZAR_TRY(host.Runtime()->readModule(paths.Archive, paths.Module));
    runnable = host.Runtime()->moduleRunnableFor(action.ContentDigest, module);
  }
  if (!*runnable) return pc::FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  std::string entrypoint(base::TrimUnicodeSpace(action.Entrypoint));
  if (entrypoint.empty()) return pc::FailIssue("plugin.invalid_input", "action has no entrypoint");
  std::string call_id = runtime::NewInvokeCallID();
  pc::Blobs blobs = ZAR_TRY(actionInvokeBlobs(host, ctx, input, action));
  runtime::CallEnvelope envelope = ZAR_TRY(runtime::marshalCallEnvelope(input.Text, *input.Parsed, call_id, blobs));
  runtime::InvokeAudit audit = host.beginInvokeLogAudit(action.PluginID, action.ContentDigest, action.ContributionID);
  base::Context call_ctx = hostapi::withHostReadSelection(
      ctx, envelope.CallID, hostapi::hostReadSelectionPathsFromParsedInput(*input.Parsed));
  // A release has one worker for actions: a second call while one runs is told at once
  // rather than left waiting on a call that may run for its whole deadline.
  auto out =
      host.Runtime()->invokeWithPool(call_ctx, action.PluginID, action.ContentDigest, entrypoint, envelope.Envelope,
                                     host.hostCallHandler(), audit, blobs, false, runtime::BusyWorker::Refuse);
  if (!out) return Fail(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxActionResultBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "guest result exceeds max output size");
  }
  ZAR_CHECK(validateActionResult(out->Body, action));
  std::string result = ZAR_TRY(host.CurrentLifecycleHooks()->augmentActionResultWithJobSubmit(
      ctx, action.PluginID, action.ContentDigest, action.ContributionID, input.Text, out->Body));
  return ActionInvocation{std::move(result), std::move(envelope.CallID)};
}

Result<ActionInvocation> PluginInvokeAction(ContributionCalls* host, const base::Context& ctx,
                                            std::string_view plugin_id, std::string_view action_id,
                                            const ActionInput& input) {
  if (!host) return Fail(PluginsNotLoaded());
  if (input.Text.size() > kMaxActionInputBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "action input exceeds max payload size");
  }
  ActionContribution action = ZAR_TRY(ValidateActionInput(host, plugin_id, action_id, input));
  return invokeAction(*host, ctx, input, action);
}

Result<ActionInvocation> PluginInvokeAction(ContributionCalls* host, const base::Context& ctx,
                                            std::string_view plugin_id, std::string_view action_id,
                                            std::optional<std::string_view> input) {
  if (!host) return Fail(PluginsNotLoaded());
  std::string_view body = input ? *input : std::string_view("{}");
  // The bound comes before the parse, so an oversized input is never read.
  if (body.size() > kMaxActionInputBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "action input exceeds max payload size");
  }
  return PluginInvokeAction(host, ctx, plugin_id, action_id, ParseActionInput(body));
}

}  // namespace zar::plugins::contrib
