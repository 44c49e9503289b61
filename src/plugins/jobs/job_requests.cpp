#include "plugins/jobs/job_requests.h"

#include <cmath>

#include "base/json.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/jobs_host.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"

namespace zar::plugins::jobs {
namespace {

using plugincontract::FailIssue;

constexpr std::string_view kJobRequestSchema = "zar.plugin.job-submit/v1";

std::optional<json::Value> objectOf(std::string_view doc) {
  if (doc.empty()) return std::nullopt;
  Result<json::Value> v = json::Parse(doc);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

std::string stringMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Get(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// A number member truncated toward zero; 0 for another type and beyond 64 bits.
int64_t numberMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Get(key);
  if (!v || !v->IsNumber()) return 0;
  if (std::optional<int64_t> i = v->AsInt64()) return *i;
  double d = std::trunc(v->AsDouble());
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

std::string trimmedText(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The receipt: a record, so its members keep this order.
struct jobSubmitReceipt {
  std::string schema = "zar.plugin.job-submit/v1.result";
  std::string job_id;
  std::string state;
  std::string kind;
  JobProgress progress;
  static constexpr auto JsonFields() {
    using R = jobSubmitReceipt;
    return json::Fields(json::Field("schema", &R::schema), json::Field("job_id", &R::job_id),
                        json::Field("state", &R::state), json::Field("kind", &R::kind),
                        json::Field("progress", &R::progress));
  }
};

}  // namespace

std::string jsonStringField(std::string_view doc, std::string_view key) {
  std::optional<json::Value> o = objectOf(doc);
  return o ? stringMember(*o, key) : std::string();
}

int64_t jsonNumberFieldRaw(std::string_view doc, std::string_view key) {
  std::optional<json::Value> o = objectOf(doc);
  return o ? numberMember(*o, key) : 0;
}

Result<PluginJobSubmitRequest> parseJobSubmitOutput(std::string_view request, std::string_view fallback) {
  json::Value r = objectOf(request).value_or(json::Value::MakeObject());
  PluginJobSubmitRequest req;
  req.Kind = trimmedText(stringMember(r, "kind"));
  if (req.Kind.empty()) req.Kind = "noop";
  req.SourcePath = trimmedText(stringMember(r, "source_path"));
  if (req.SourcePath.empty()) req.SourcePath = trimmedText(jsonStringField(fallback, "path"));
  req.SourceSHA256 = trimmedText(stringMember(r, "source_sha256"));
  if (req.SourceSHA256.empty()) req.SourceSHA256 = trimmedText(jsonStringField(fallback, "source_sha256"));
  if (req.SourcePath.empty() || req.SourceSHA256.empty()) {
    return FailIssue("plugin.invalid_input", "job submit requires source_path and source_sha256");
  }
  req.UnitCount = numberMember(r, "unit_count");
  if (req.UnitCount < 1) req.UnitCount = jsonNumberFieldRaw(fallback, "unit_count");
  if (req.UnitCount < 1 && req.Kind != "containers.extract-all") {
    return FailIssue("plugin.invalid_input", "unit_count must be positive");
  }
  req.UnitDelayMs = numberMember(r, "unit_delay_ms");
  if (req.UnitDelayMs < 1) req.UnitDelayMs = jsonNumberFieldRaw(fallback, "unit_delay_ms");
  req.IdempotencyKey = trimmedText(stringMember(r, "idempotency_key"));
  if (req.IdempotencyKey.empty()) req.IdempotencyKey = trimmedText(jsonStringField(fallback, "idempotency_key"));
  if (const json::Value* params = r.Get("params"); params && !params->IsNull()) {
    req.Params = ZAR_TRY(json::Encode(*params));
  }
  return req;
}

std::optional<std::string> jobRequestOf(std::string_view answer) {
  std::optional<json::Value> doc = objectOf(answer);
  if (!doc) return std::nullopt;
  const json::Value* output = doc->Get("output");
  if (!output || !output->IsObject() || stringMember(*output, "schema") != kJobRequestSchema) return std::nullopt;
  Result<std::string> text = json::Encode(*output);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<std::string> writeJobSubmitReceipt(std::string_view answer, const PluginJob& job) {
  std::optional<json::Value> doc = objectOf(answer);
  if (!doc) return FailIssue("plugin.invalid_input", "guest result is not JSON");
  jobSubmitReceipt receipt;
  receipt.job_id = job.ID;
  receipt.state = job.State;
  receipt.kind = job.Kind;
  receipt.progress = job.Progress;
  std::string out = "{";
  for (const auto& [name, value] : doc->Members()) {
    if (out.size() > 1) out += ",";
    out += ZAR_TRY(json::Encode(json::Value(name)));
    out += ":";
    out += name == "output" ? ZAR_TRY(json::Encode(receipt)) : ZAR_TRY(json::Encode(value));
  }
  out += "}";
  return out;
}

Result<std::string> augmentActionResultWithJobSubmit(JobsHost* host, const base::Context& ctx,
                                                     std::string_view action_input, std::string_view answer,
                                                     std::string_view plugin_id, std::string_view content_digest) {
  std::optional<std::string> request = jobRequestOf(answer);
  if (!request) return std::string(answer);
  if (!host) return std::unexpected(PluginsNotLoaded());
  PluginJobSubmitRequest req = ZAR_TRY(parseJobSubmitOutput(*request, action_input));
  req.PluginID = std::string(plugin_id);
  req.ContentDigest = std::string(content_digest);
  ZAR_CHECK(ensureJobRunner(host)->steps()->enrichExtractAllJobSubmit(ctx, *host, req, action_input));
  // An action's job starts chains of its own, whatever called the action.
  base::Context fresh = base::WithValue(ctx, kHandledEventChain, EventChain{});
  PluginJob job = ZAR_TRY(PluginJobSubmit(host, fresh, std::move(req)));
  return writeJobSubmitReceipt(answer, job);
}

Result<std::string> augmentEventResultWithJobSubmit(JobsHost* host, const base::Context& ctx, std::string_view answer,
                                                    std::string_view plugin_id, std::string_view content_digest) {
  std::optional<std::string> request = jobRequestOf(answer);
  if (!request) return std::string(answer);
  if (!host) return std::unexpected(PluginsNotLoaded());
  PluginJobSubmitRequest req = ZAR_TRY(parseJobSubmitOutput(*request, {}));
  req.PluginID = std::string(plugin_id);
  req.ContentDigest = std::string(content_digest);
  PluginJob job = ZAR_TRY(PluginJobSubmit(host, WithoutJobRequestCaller(ctx), std::move(req)));
  return writeJobSubmitReceipt(answer, job);
}

}  // namespace zar::plugins::jobs
