#include "plugins/contrib/guest_result.h"

#include <charconv>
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

const json::Value* committedBlobEntry(const json::Value& envelope, std::string_view name) {
  const json::Value* list = envelope.IsObject() ? envelope.Get("blobs") : nullptr;
  if (!list || !list->IsArray()) return nullptr;
  for (const json::Value& e : list->Elements()) {
    const json::Value* n = e.IsObject() ? e.Get("name") : nullptr;
    if (n && n->IsString() && n->AsString() == name) return &e;
  }
  return nullptr;
}

std::optional<int64_t> committedBlobHandle(const json::Value* handle) {
  if (!handle) return std::nullopt;
  if (handle->IsNumber()) {
    std::optional<int64_t> n = handle->AsInt64();
    return n && *n > 0 ? n : std::nullopt;
  }
  if (!handle->IsString()) return std::nullopt;
  const std::string& t = handle->AsString();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n, 10);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace zar::plugins::contrib
