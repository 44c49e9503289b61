// Actions: named operations a plugin's manifest declares and a user runs on demand.
// Nothing is cached: every call re-reads the registry, the stored archive, its
// manifest, its schemas and its guest module, so the operator's changes apply from the
// next call on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugincontract/blobs/blobs.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugins {
class Host;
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
};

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
// it requests. Takes mu for resolution and validation, never across the guest's run.
Result<ActionInvocation> PluginInvokeAction(Host* host, const base::Context& ctx, std::string_view plugin_id,
                                            std::string_view action_id, std::optional<std::string_view> input);
// Resolves the action and validates input against its input schema, under mu.
Result<ActionContribution> ValidateActionInput(Host* host, std::string_view plugin_id, std::string_view action_id,
                                               std::string_view input);
// Reloads the registry into the host, checks the plugin may run and finds the action.
// Expects mu held.
Result<ActionContribution> resolveActionContributionLocked(Host& host, std::string_view plugin_id,
                                                           std::string_view action_id);
// Expects mu held.
Status validateActionInputLocked(Host& host, std::string_view input, const ActionContribution& action);
// Runs a resolved action on the release's primary worker. The caller must not hold mu.
Result<ActionInvocation> invokeAction(Host& host, const base::Context& ctx, std::string_view input,
                                      const ActionContribution& action);
// The input blobs of the call: only the playlist check sends one, the start of the
// file its "path" names.
Result<plugincontract::Blobs> actionInvokeBlobs(Host& host, const base::Context& ctx, std::string_view input,
                                                const ActionContribution& action);
// Checks the result envelope and validates its output against the output schema.
// Takes mu itself.
Status validateActionResultLocked(Host& host, std::string_view result, const ActionContribution& action);

}  // namespace zar::plugins::contrib
