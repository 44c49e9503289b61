#include "plugins/runtime/host_answer.h"

#include <utility>

#include "plugincontract/guest/invoke.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugins::runtime {

namespace pc = zar::plugincontract;

namespace {

Result<HostCallAnswer> resultEnvelope(const json::Value* output, json::Value::Array blobs) {
  json::Value envelope = json::Value::MakeObject(
      {{"schema", json::Value(kHostResultSchema)},
       {"output", output && !output->IsNull() ? *output : json::Value::MakeObject()},
       {"blobs", json::Value::MakeArray(std::move(blobs))}});
  return HostCallAnswer{ZAR_TRY(pc::guest::MarshalHostEnvelope(envelope)), false};
}

}  // namespace

Result<HostCallAnswer> marshalHostResult(const json::Value* output) { return resultEnvelope(output, {}); }

Result<HostCallAnswer> marshalHostResultWithBlobPayloads(const json::Value* output, const json::Value::Array& blobs,
                                                         const pc::Blobs& payloads) {
  HostCallAnswer answer = ZAR_TRY(resultEnvelope(output, blobs));
  if (payloads.empty()) return answer;
  answer.Body = ZAR_TRY(pc::guest::AttachHostBlobPayloads(answer.Body, payloads));
  return answer;
}

Result<HostCallAnswer> marshalHostProblem(std::string_view code, std::string_view title, std::string_view detail) {
  json::Value envelope = json::Value::MakeObject({{"schema", json::Value(kHostProblemSchema)},
                                                  {"code", json::Value(code)},
                                                  {"title", json::Value(title)},
                                                  {"detail", json::Value(detail)},
                                                  {"retryable", json::Value(false)}});
  return HostCallAnswer{ZAR_TRY(pc::guest::MarshalHostEnvelope(envelope)), true};
}

std::string_view hostProblemTitle(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> titles[] = {
      {"plugin.conflict", "Conflict"},
      {"plugin.not_found", "Not found"},
      {"plugin.not_enabled", "Plugin not enabled"},
      {"plugin.quarantined", "Plugin quarantined"},
      {"plugin.unsupported", "Host operation not implemented"},
      {"plugin.invalid_input", "Invalid input"},
      {"plugin.limit_exceeded", "Limit exceeded"},
      {"plugin.capability_denied", "Capability not granted"},
  };
  for (const auto& [c, title] : titles) {
    if (c == code) return title;
  }
  return "Plugin error";
}

Result<HostCallAnswer> hostProblemFromError(const Error* err) {
  if (!err) return marshalHostProblem("plugin.internal", "Internal error", "unknown error");
  if (const auto* issue = err->As<pc::PackageIssue>()) {
    return marshalHostProblem(issue->Code, hostProblemTitle(issue->Code), issue->Detail);
  }
  return marshalHostProblem("plugin.internal", "Internal error", err->Message());
}

Result<HostCallAnswer> marshalHostResultObject(json::Value::Object members) {
  json::Value out = json::Value::MakeObject(std::move(members));
  return marshalHostResult(&out);
}

Result<HostCallAnswer> hostProblemFromStatus(const Status& st) { return hostProblemFromError(&st.error()); }

}  // namespace zar::plugins::runtime
