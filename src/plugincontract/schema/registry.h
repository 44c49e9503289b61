// The contract schema registry: every plugin document's JSON Schema by identifier,
// read from a development tree when one is in use and from the copy embedded in the
// executable otherwise, compiled and applied to decoded documents. The tables are
// constant; every function here is safe to call from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

namespace zar::plugincontract::schema {

using jsonschema::Document;

// One registry row: a schema identifier and its file, relative to the schema folder.
struct SchemaFile {
  std::string_view Identifier;
  std::string_view File;
};

// The address the HTTP documents are registered under, followed by their file name. The
// host never resolves; documents refer to one another by this exact base.
inline constexpr std::string_view kHTTPBaseAddress = "https://contracts.zar.invalid/contracts/plugins/v1/schemas/";

// Where a checkout keeps the schema documents, relative to its root, and the file whose
// presence marks such a checkout.
inline constexpr std::string_view kSchemaFolder = "docs/repository/contracts/plugins/v1/schemas";
inline constexpr std::string_view kDevelopmentTreeMarker =
    "docs/repository/contracts/plugins/v1/schemas/registry.schema.json";
// The environment variable that names a development checkout whose schema documents
// replace the embedded ones, file by file.
inline constexpr std::string_view kDevelopmentTreeVariable = "ZAR_PLUGIN_SCHEMA_TREE";
// The embedded copies live under this prefix, followed by the table's file name.
inline constexpr std::string_view kEmbeddedSchemaPrefix = "assets/schemas/";

// The contract documents: each identifier to its file in the schema folder.
inline constexpr std::array<SchemaFile, 42> kContractSchemas{{
    {"zar.plugin/v1", "manifest.schema.json"},
    {"zar.plugin.inventory/v1", "inventory.schema.json"},
    {"zar.plugin.signature/v1", "signature.schema.json"},
    {"zar.plugin.trust-store/v1", "trust-store.schema.json"},
    {"zar.plugin.registry/v1", "registry.schema.json"},
    {"zar.plugin.grants/v1", "grants.schema.json"},
    {"zar.plugin.state/v1", "plugin-state.schema.json"},
    {"zar.plugin.contribution/v1", "contribution.schema.json"},
    {"zar.plugin.call/v1", "call.schema.json"},
    {"zar.plugin.result/v1", "result.schema.json"},
    {"zar.plugin.problem/v1", "problem.schema.json"},
    {"zar.plugin.host.request/v1", "host-request.schema.json"},
    {"zar.plugin.host.result/v1", "host-result.schema.json"},
    {"zar.plugin.host.problem/v1", "host-problem.schema.json"},
    {"zar.plugin.manifest.zar-state/v1", "zar-state.schema.json"},
    {"zar.plugin.host.state/v1", "plugin-state-host.schema.json"},
    {"zar.plugin.host.http/v1", "http-client-host.schema.json"},
    {"zar.plugin.inspector-call/v1", "inspector-call.schema.json"},
    {"zar.plugin.inspector-result/v1", "inspector-result.schema.json"},
    {"zar.plugin.converter-call/v1", "converter-call.schema.json"},
    {"zar.plugin.converter-result/v1", "converter-result.schema.json"},
    {"zar.plugin.executable-inspect-call/v1", "executable-inspect-call.schema.json"},
    {"zar.plugin.executable-inspect-result/v1", "executable-inspect-result.schema.json"},
    {"zar.plugin.executable-extract-call/v1", "executable-extract-call.schema.json"},
    {"zar.plugin.executable-extract-result/v1", "executable-extract-result.schema.json"},
    {"zar.plugin.project-event/v1", "project-event.schema.json"},
    {"zar.plugin.event-call/v1", "event-call.schema.json"},
    {"zar.plugin.event-result/v1", "event-result.schema.json"},
    {"zar.plugin.service-call/v1", "service-call.schema.json"},
    {"zar.plugin.service-result/v1", "service-result.schema.json"},
    {"zar.plugin.catalog-extract-call/v1", "catalog-extract-call.schema.json"},
    {"zar.plugin.catalog-extract-result/v1", "catalog-extract-result.schema.json"},
    {"zar.plugin.host.metadata/v1", "metadata-host.schema.json"},
    {"zar.plugin.worker.frame/v1", "worker-frame.schema.json"},
    {"zar.browser-bridge/v1", "browser-message.schema.json"},
    {"zar.plugin.catalog/v1", "catalog.schema.json"},
    {"zar.plugin.about/v1", "about.schema.json"},
    {"zar.plugin.static-player.manifest/v1", "static-player.manifest.schema.json"},
    {"zar.plugin.jobs/v1", "jobs.schema.json"},
    {"zar.plugin.job-submit/v1", "job-submit.schema.json"},
    {"zar.plugin.capability-selector/v1", "capability-selector.schema.json"},
    {"zar.plugin.capability-lookup/v1", "capability-lookup.schema.json"},
}};

// The HTTP documents, registered under kHTTPBaseAddress followed by the file.
inline constexpr std::array<SchemaFile, 32> kHTTPSchemas{{
    {"zar.plugin.http.common/v1", "http/http-common.schema.json"},
    {"zar.plugin.http.plugins-list/v1", "http/plugins-list.schema.json"},
    {"zar.plugin.http.plugins-get/v1", "http/plugins-get.schema.json"},
    {"zar.plugin.http.plugins-stage/v1", "http/plugins-stage.schema.json"},
    {"zar.plugin.http.plugins-stage-get/v1", "http/plugins-stage-get.schema.json"},
    {"zar.plugin.http.plugins-install/v1", "http/plugins-install.schema.json"},
    {"zar.plugin.http.plugins-approve/v1", "http/plugins-approve.schema.json"},
    {"zar.plugin.http.plugins-grants/v1", "http/plugins-grants.schema.json"},
    {"zar.plugin.http.plugins-enable/v1", "http/plugins-enable.schema.json"},
    {"zar.plugin.http.plugins-disable/v1", "http/plugins-disable.schema.json"},
    {"zar.plugin.http.plugins-update/v1", "http/plugins-update.schema.json"},
    {"zar.plugin.http.plugins-rollback/v1", "http/plugins-rollback.schema.json"},
    {"zar.plugin.http.plugins-quarantine/v1", "http/plugins-quarantine.schema.json"},
    {"zar.plugin.http.plugins-release-delete/v1", "http/plugins-release-delete.schema.json"},
    {"zar.plugin.http.plugins-state-delete/v1", "http/plugins-state-delete.schema.json"},
    {"zar.plugin.http.plugins-health/v1", "http/plugins-health.schema.json"},
    {"zar.plugin.http.plugins-logs/v1", "http/plugins-logs.schema.json"},
    {"zar.plugin.http.plugins-action/v1", "http/plugins-action.schema.json"},
    {"zar.plugin.http.plugins-operation/v1", "http/plugins-operation.schema.json"},
    {"zar.plugin.http.plugins-inspector-results/v1", "http/plugins-inspector-results.schema.json"},
    {"zar.plugin.http.plugins-inspector-rebuild/v1", "http/plugins-inspector-rebuild.schema.json"},
    {"zar.plugin.http.plugins-trust-store/v1", "http/plugins-trust-store.schema.json"},
    {"zar.plugin.http.plugins-trust-store-add-key/v1", "http/plugins-trust-store-add-key.schema.json"},
    {"zar.plugin.http.plugins-trust-store-revoke/v1", "http/plugins-trust-store-revoke.schema.json"},
    {"zar.plugin.http.plugins-stage-refresh/v1", "http/plugins-stage-refresh.schema.json"},
    {"zar.plugin.http.plugins-jobs/v1", "http/plugin-jobs-list.schema.json"},
    {"zar.plugin.http.plugins-job/v1", "http/plugin-job.schema.json"},
    {"zar.plugin.http.plugins-job-submit/v1", "http/plugin-job-submit.schema.json"},
    {"zar.plugin.http.plugins-job-cancel/v1", "http/plugin-job-cancel.schema.json"},
    {"zar.plugin.http.plugins-job-events/v1", "http/plugin-jobs-events.schema.json"},
    {"zar.plugin.http.plugin-capabilities-lookup/v1", "http/plugin-capabilities-lookup.schema.json"},
    {"zar.plugin.http.plugin-capabilities-select/v1", "http/plugin-capabilities-select.schema.json"},
}};

// Request bodies: each identifier selects the definition "requestBody" of an HTTP document.
inline constexpr std::array<SchemaFile, 17> kRequestBodySchemas{{
    {"zar.plugin.http.plugins-install.request/v1", "http/plugins-install.schema.json"},
    {"zar.plugin.http.plugins-approve.request/v1", "http/plugins-approve.schema.json"},
    {"zar.plugin.http.plugins-grants.request/v1", "http/plugins-grants.schema.json"},
    {"zar.plugin.http.plugins-enable.request/v1", "http/plugins-enable.schema.json"},
    {"zar.plugin.http.plugins-disable.request/v1", "http/plugins-disable.schema.json"},
    {"zar.plugin.http.plugins-update.request/v1", "http/plugins-update.schema.json"},
    {"zar.plugin.http.plugins-rollback.request/v1", "http/plugins-rollback.schema.json"},
    {"zar.plugin.http.plugins-quarantine.request/v1", "http/plugins-quarantine.schema.json"},
    {"zar.plugin.http.plugins-state-delete.request/v1", "http/plugins-state-delete.schema.json"},
    {"zar.plugin.http.plugins-action.request/v1", "http/plugins-action.schema.json"},
    {"zar.plugin.http.plugins-operation.request/v1", "http/plugins-operation.schema.json"},
    {"zar.plugin.http.plugins-inspector-rebuild.request/v1", "http/plugins-inspector-rebuild.schema.json"},
    {"zar.plugin.http.plugins-trust-store-add-key.request/v1", "http/plugins-trust-store-add-key.schema.json"},
    {"zar.plugin.http.plugins-trust-store-revoke.request/v1", "http/plugins-trust-store-revoke.schema.json"},
    {"zar.plugin.http.plugins-stage-refresh.request/v1", "http/plugins-stage-refresh.schema.json"},
    {"zar.plugin.http.plugins-job-submit.request/v1", "http/plugin-job-submit.schema.json"},
    {"zar.plugin.http.plugin-capabilities-select.request/v1", "http/plugin-capabilities-select.schema.json"},
}};

// Embedded documents that no identifier registers and no operation reads; they are
// carried for the tools that describe those formats.
inline constexpr std::array<std::string_view, 7> kUnregisteredSchemaFiles{
    "cli-catalog.schema.json",
    "history.schema.json",
    "release.schema.json",
    "http/plugins-catalog.schema.json",
    "http/plugins-settings-get.schema.json",
    "http/plugins-settings-put.schema.json",
    "http/plugins-stage-remote.schema.json",
};

// The root of the development checkout whose schema documents are used, or the empty
// text when the embedded copies alone are used; the error is always empty. Only a
// development build (walking up from its own source folder) or the variable
// kDevelopmentTreeVariable, naming a checkout that carries the marker, selects a tree:
// the working directory of a run is never searched, so a project folder cannot replace
// the schemas that guard packages, the registry and the trust store.
Result<std::string> SourceRoot();

// A compiler with every contract and HTTP document registered; root is what SourceRoot gave.
Result<jsonschema::Compiler> NewCompiler(std::string_view root);

// The compiled schema of a contract, HTTP or request-body identifier.
Result<jsonschema::Schema> CompileSchema(std::string_view root, std::string_view identifier);

// The compiled definition "<identifier>#/$defs/<definition>" of a contract document, such
// as one host operation's input; kept compiled like CompileSchema's schemas while no
// development tree is in use. An identifier outside the contract table gives
// "unknown schema id %q"; a missing definition, the compiler's error.
Result<jsonschema::Schema> CompileSchemaDefinition(std::string_view root, std::string_view identifier,
                                                   std::string_view definition);

// No error when value satisfies the schema of identifier; otherwise the compile error
// or the validator's description. Callers give the failure the code of their format.
Status Validate(std::string_view root, std::string_view identifier, const Document& value);

}  // namespace zar::plugincontract::schema
