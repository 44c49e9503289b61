// The answers to a guest's host calls: host result and host problem envelopes, with the
// flag that makes the invocation send a problem as a host_problem frame. Every
// capability handler builds its answer with these. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/blobs/blobs.h"

namespace zar::plugins::runtime {

inline constexpr std::string_view kHostResultSchema = "zar.plugin.host.result/v1";
inline constexpr std::string_view kHostRequestSchema = "zar.plugin.host.request/v1";
inline constexpr std::string_view kHostProblemSchema = "zar.plugin.host.problem/v1";

// One encoded answer envelope. Problem is set for a host problem.
struct HostCallAnswer {
  std::string Body;
  bool Problem = false;
};

// {"schema": host result, "output": output (null: {}), "blobs": []}.
Result<HostCallAnswer> marshalHostResult(const json::Value* output);
// marshalHostResult of an object of members.
Result<HostCallAnswer> marshalHostResultObject(json::Value::Object members);
// The same with blobs as the "blobs" list and payloads attached as
// "_zar_host_blob_payloads" (left out when there are none).
Result<HostCallAnswer> marshalHostResultWithBlobPayloads(const json::Value* output, const json::Value::Array& blobs,
                                                         const plugincontract::Blobs& payloads);
// A host problem with retryable false; Problem is always set.
Result<HostCallAnswer> marshalHostProblem(std::string_view code, std::string_view title, std::string_view detail);
// The problem an error stands for: its PackageIssue's code and detail with the code's
// title, else "plugin.internal" "Internal error" with the error's text ("unknown error"
// for none).
Result<HostCallAnswer> hostProblemFromError(const Error* err);
// hostProblemFromError of a failed status.
Result<HostCallAnswer> hostProblemFromStatus(const Status& st);
// The title a host problem of code carries.
std::string_view hostProblemTitle(std::string_view code);

}  // namespace zar::plugins::runtime
