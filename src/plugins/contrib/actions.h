// Actions: named operations a plugin's manifest declares and a user runs on demand.
// Every call resolves the plugin afresh from the registry, so the operator's changes
// apply from the next call on. What a release's archive holds cannot change under its
// digests, so its compiled input and output schemas are kept per release and the
// checks run outside the host lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugincontract/blobs/blobs.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/contribution_calls.h"

namespace zar::plugins {
class ContributionCalls;  // plugins/host/contribution_calls.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

// The most an action's input and a guest's result (and its re-encoded output) may hold.
inline constexpr size_t kMaxActionInputBytes = 1048576;
inline constexpr size_t kMaxActionResultBytes = 8388608;
// The playlist check sends at most this much of the file as its input blob.
inline constexpr int64_t kPlaylistBlobBytes = 262144;

// One action, resolved afresh from the active release's manifest for each call.
struct ActionContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;  // the id when the manifest has none
  std::string Entrypoint;
  std::string InputSchema;   // archive member path
  std::string OutputSchema;  // archive member path
  std::vector<std::string> Surfaces;
  std::string ContentDigest;
  bool ReadOnly = false;
  bool Idempotent = false;
  std::vector<std::string> Capabilities;
  // The stored archive of the release and the digest of its bytes, as resolved.
  std::string Archive;
  std::string ArchiveDigest;
};

// An action's input as it arrived ("{}" when none) and its parse, made once where the
// input enters and read by every step of the call. Parsed is absent when the text is
// not JSON; the input check then refuses it in its turn.
struct ActionInput {
  std::string Text;
  std::optional<json::Value> Parsed;
};
ActionInput ParseActionInput(std::optional<std::string_view> input);

struct ActionInvocation {
  std::string Result;  // the guest's "zar.plugin.result/v1" envelope
  std::string CallID;
};

// The first action of contributions.actions whose "id" is exactly action_id.
std::optional<ActionContribution> actionFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                     const plugincontract::schema::Document& manifest,
                                                     std::string_view action_id);

// Runs the action with input (none: "{}"). Inputs over 1 MiB are refused before the
// registry is read; the plugin must be enabled, approved and granted every capability
// it requests. Takes mu for the resolution only: the schema checks and the guest's run
// are outside it.
Result<ActionInvocation> PluginInvokeAction(ContributionCalls* host, const base::Context& ctx,
                                            std::string_view plugin_id, std::string_view action_id,
                                            const ActionInput& input);
Result<ActionInvocation> PluginInvokeAction(ContributionCalls* host, const base::Context& ctx,
                                            std::string_view plugin_id, std::string_view action_id,
                                            std::optional<std::string_view> input);
// Resolves the action (under mu) and validates input against its input schema.
Result<ActionContribution> ValidateActionInput(ContributionCalls* host, std::string_view plugin_id,
                                               std::string_view action_id, const ActionInput& input);
// Reloads the registry into the host, checks the plugin may run and finds the action.
// Expects mu held.
Result<ActionContribution> resolveActionContributionLocked(ContributionCalls& host, std::string_view plugin_id,
                                                           std::string_view action_id) REQUIRES(host.Mutex());
// The input against the action's input schema. Takes no lock.
Status validateActionInput(const ActionInput& input, const ActionContribution& action);
// Runs a resolved action on the release's primary worker. The caller must not hold mu.
Result<ActionInvocation> invokeAction(ContributionCalls& host, const base::Context& ctx, const ActionInput& input,
                                      const ActionContribution& action);
// The input blobs of the call: only the playlist check sends one, the start of the
// file its "path" names.
Result<plugincontract::Blobs> actionInvokeBlobs(ContributionCalls& host, const base::Context& ctx,
                                                const ActionInput& input, const ActionContribution& action);
// Checks the result envelope and validates its output against the output schema.
// Takes no lock.
Status validateActionResult(std::string_view result, const ActionContribution& action);

}  // namespace zar::plugins::contrib
