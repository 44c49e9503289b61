#include "plugincontract/hostcall/hostcall.h"

#include <span>

#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugincontract/schema/tables.h"

namespace zar::plugincontract::hostcall {

namespace hostcallcheck {
namespace {

// One capability's operation table, host document and the names its texts use.
struct Capability {
  std::span<const schema::HostOperation> operations;
  std::string_view document;
  std::string_view name;
};

Status validateHostOperation(const Capability& capability, std::string_view root, std::string_view operation,
                             const jsonschema::Document* input) {
  const schema::HostOperation* row = nullptr;
  for (const schema::HostOperation& candidate : capability.operations) {
    if (candidate.Operation == operation) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    return FailIssue("plugin.unsupported", Sprintf("unknown %s operation %q", capability.name, operation));
  }
  static const jsonschema::Document kEmptyInput{jsonschema::Object{}};
  const jsonschema::Document& value = input != nullptr ? *input : kEmptyInput;
  auto compiled = schema::CompileSchemaDefinition(root, capability.document, row->InputDefinition);
  if (!compiled) {
    return Fail(Errorf("compile %s input %s: %w", capability.name, row->InputDefinition, compiled.error()));
  }
  if (auto checked = compiled->Validate(value); !checked) {
    return FailIssue("plugin.invalid_input", checked.error().Message());
  }
  return {};
}

}  // namespace
}  // namespace hostcallcheck

Status ValidateHttpClientHostOperation(std::string_view root, std::string_view operation,
                                       const jsonschema::Document* input) {
  return hostcallcheck::validateHostOperation({schema::kHTTPClientOperations, "zar.plugin.host.http/v1", "http.client"},
                                              root, operation, input);
}

Status ValidatePluginStateHostOperation(std::string_view root, std::string_view operation,
                                        const jsonschema::Document* input) {
  return hostcallcheck::validateHostOperation(
      {schema::kPluginStateOperations, "zar.plugin.host.state/v1", "plugin.state"}, root, operation, input);
}

}  // namespace zar::plugincontract::hostcall
