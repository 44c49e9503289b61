#include "plugins/contrib/guest_result.h"

#include <utility>

#include "base/json_record.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugins::contrib {

Result<GuestOutput> checkGuestResult(std::string_view result, size_t max_output_bytes) {
  namespace pc = zar::plugincontract;
  auto doc = json::Parse(result);
  if (!doc || !doc->IsObject()) return pc::FailIssue("plugin.invalid_input", "guest result is not JSON");
  const json::Value* schema = doc->Get("schema");
  if (!schema || !schema->IsString() || schema->AsString() != kGuestResultSchema) {
    return pc::FailIssue("plugin.invalid_input", "guest result schema must be zar.plugin.result/v1");
  }
  const json::Value* output = doc->Get("output");
  if (!output) return pc::FailIssue("plugin.invalid_input", "guest result missing output");
  GuestOutput out;
  out.Encoded = ZAR_TRY(json::Encode(*output));
  if (out.Encoded.size() > max_output_bytes) {
    return pc::FailIssue("plugin.limit_exceeded", "guest output exceeds max size");
  }
  out.Output = *output;
  return out;
}

}  // namespace zar::plugins::contrib
