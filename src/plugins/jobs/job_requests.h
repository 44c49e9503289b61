// Jobs that action and event handlers ask for: a handler whose output is a job request
// ("zar.plugin.job-submit/v1") has the job submitted on its plugin's behalf, and its
// output becomes the receipt "zar.plugin.job-submit/v1.result" naming the job. Any other
// answer passes unchanged. Runs on the handler's thread after the guest has finished;
// takes no host lock itself (the submission takes its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/jobs/records.h"

namespace zar::plugins {
class JobsHost;
}

namespace zar::plugins::jobs {

// The top-level string member key of the JSON object doc; "" when doc is empty, not an
// object, lacks the key or holds another type there.
std::string jsonStringField(std::string_view doc, std::string_view key);
// The top-level number member key, truncated toward zero; 0 under the same conditions.
int64_t jsonNumberFieldRaw(std::string_view doc, std::string_view key);

// The submission a job request asks for, without plugin id and content digest: each
// missing value taken from fallback (the action's input; "" for none). Refuses a request
// without source path and digest, or with no positive unit count (except for
// "containers.extract-all", which its extraction step completes).
Result<PluginJobSubmitRequest> parseJobSubmitOutput(std::string_view request, std::string_view fallback);

// The job request in answer's output, when there is one: the output is an object whose
// schema is "zar.plugin.job-submit/v1". Its text, compact.
std::optional<std::string> jobRequestOf(std::string_view answer);

// The answer with its output replaced by the receipt of job; its other members kept.
Result<std::string> writeJobSubmitReceipt(std::string_view answer, const PluginJob& job);

// An action's answer: a job request is completed from the action's input, filled in by
// the extract-all step and submitted; the answer then carries the receipt.
Result<std::string> augmentActionResultWithJobSubmit(JobsHost* host, const base::Context& ctx,
                                                     std::string_view action_input, std::string_view answer,
                                                     std::string_view plugin_id, std::string_view content_digest);
// An event handler's answer: the same without the action's input and the extract-all
// step (the submission runs its own).
Result<std::string> augmentEventResultWithJobSubmit(JobsHost* host, const base::Context& ctx, std::string_view answer,
                                                    std::string_view plugin_id, std::string_view content_digest);

}  // namespace zar::plugins::jobs
