#include "plugins/hostapi/vectors.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/unicode.h"
#include "plugins/host/services.h"
#include "plugins/hostapi/inputs.h"
#include "vectors/store.h"

namespace zar::plugins::hostapi {

namespace hostvectors {
namespace {

using runtime::HostCallAnswer;

const base::ContextKey vectorCallerCapabilitiesKey{"plugins.vectorCallerCapabilities"};

constexpr size_t kMaxIndexIDBytes = 80;
constexpr size_t kMaxQueryBytes = 512;

constexpr std::array<std::string_view, 11> kForwardedReads{
    "status", "models", "model-status", "similar", "classify", "labels",
    "label-status", "clusters", "graph", "graph-status", "related"};
constexpr std::array<std::string_view, 10> kForwardedManage{
    "create", "delete", "build", "stop", "classify-apply", "label-start", "label-apply",
    "model-add", "model-remove", "graph-build"};

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view op) {
  return std::find(set.begin(), set.end(), op) != set.end();
}

// The user capability a manage operation asks of the caller.
std::string_view requiredUserCapability(std::string_view operation) {
  if (operation == "model-add" || operation == "model-remove") return "models";
  if (operation == "label-apply" || operation == "classify-apply") return "write";
  return "vectors";
}

Result<HostCallAnswer> refused(std::string_view title, std::string_view detail) {
  return runtime::marshalHostProblem("plugin.invalid_input", title, detail);
}

// The request's "input" when an object, else an empty object.
json::Value inputOf(const json::Value& request) {
  const json::Value* input = request.Get("input");
  return input && input->IsObject() ? *input : json::Value::MakeObject();
}

Result<HostCallAnswer> bounded(const json::Value& output, std::string_view detail) {
  HostCallAnswer answer = ZAR_TRY(runtime::marshalHostResult(&output));
  if (answer.Body.size() > kMaxVectorAnswerBytes) {
    return runtime::marshalHostProblem("plugin.limit_exceeded", "Vector result too large", detail);
  }
  return answer;
}

template <class T>
Result<json::Value> listValue(const std::vector<T>& items) {
  if (items.empty()) return json::Value::MakeArray();
  return json::ToValue(items);
}

bool indexID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIndexIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

Result<HostCallAnswer> listIndexes(const EngineServices& services, const base::Context& ctx, const json::Value& input) {
  std::shared_ptr<VectorIndexReader> reader = services.vectorIndexes;
  if (!reader) {
    return runtime::marshalHostProblem("plugin.unsupported", "Vector indexes unavailable",
                                       "the index reader is not connected");
  }
  for (const auto& [name, value] : input.Members()) {
    if (name != "offset" && name != "limit") return refused("Invalid index query", "unknown field: " + name);
  }
  auto offset = hashPageNumber(&input, "offset", 0, 1000000);
  if (!offset) return refused("Invalid offset", "offset must be from 0 to 1000000");
  auto limit = hashPageNumber(&input, "limit", 25, 100);
  if (!limit || *limit == 0) return refused("Invalid limit", "limit must be from 1 to 100");
  auto indexes = reader->VectorIndexes(ctx);
  if (!indexes) return runtime::hostProblemFromError(&indexes.error());
  auto n = static_cast<int64_t>(indexes->size());
  std::vector<vectors::Meta> page;
  if (*offset < n) {
    page.assign(indexes->begin() + *offset, indexes->begin() + std::min(*offset + *limit, n));
  }
  json::Value output = json::Value::MakeObject(
      {{"indexes", ZAR_TRY(listValue(page))}, {"total", json::Value(n)}, {"offset", json::Value(*offset)}});
  return bounded(output, "reduce the page size");
}

Result<HostCallAnswer> searchIndex(const EngineServices& services, const base::Context& ctx, const json::Value& input) {
  std::shared_ptr<VectorSearchReader> reader = services.vectorSearch;
  if (!reader) {
    return runtime::marshalHostProblem("plugin.unsupported", "Vector search unavailable",
                                       "the search reader is not connected");
  }
  for (const auto& [name, value] : input.Members()) {
    if (name != "id" && name != "query" && name != "limit") {
      return refused("Invalid search query", "unknown field: " + name);
    }
  }
  const json::Value* id = input.Get("id");
  const json::Value* query = input.Get("query");
  std::string_view trimmed =
      query && query->IsString() ? base::TrimUnicodeSpace(query->AsString()) : std::string_view();
  if (!id || !id->IsString() || !indexID(id->AsString()) || trimmed.empty() || trimmed.size() > kMaxQueryBytes) {
    return refused("Invalid search query", "a valid index ID and a query of up to 512 bytes are required");
  }
  auto limit = hashPageNumber(&input, "limit", 25, 100);
  if (!limit || *limit == 0) return refused("Invalid limit", "limit must be from 1 to 100");
  auto hits = reader->SearchVectors(ctx, id->AsString(), trimmed, *limit);
  if (!hits) return runtime::hostProblemFromError(&hits.error());
  json::Value output = json::Value::MakeObject({{"hits", ZAR_TRY(listValue(*hits))}});
  return bounded(output, "reduce the page size");
}

}  // namespace
}  // namespace hostvectors

base::Context WithVectorCallerCapabilities(const base::Context& ctx, const std::vector<std::string>& capabilities) {
  // A copy: the caller's list may change after the request started its invocations.
  return base::WithValue(ctx, hostvectors::vectorCallerCapabilitiesKey, std::vector<std::string>(capabilities));
}

bool vectorCallerAllowed(const base::Context& ctx, std::string_view operation) {
  const auto* caps = ctx.Value<std::vector<std::string>>(hostvectors::vectorCallerCapabilitiesKey);
  if (!caps) return true;
  std::string_view need = hostvectors::requiredUserCapability(operation);
  return std::find(caps->begin(), caps->end(), need) != caps->end();
}

Result<runtime::HostCallAnswer> dispatchProjectVectorsReadHostCall(const EngineServices& services,
                                                                   const base::Context& ctx,
                                                                   std::string_view operation,
                                                                   const json::Value& request) {
  json::Value input = hostvectors::inputOf(request);
  if (operation == "list") return hostvectors::listIndexes(services, ctx, input);
  if (operation == "search") return hostvectors::searchIndex(services, ctx, input);
  return dispatchVectorOperation(services, ctx, "project.vectors.read", operation, input);
}

Result<runtime::HostCallAnswer> dispatchProjectVectorsManageHostCall(const EngineServices& services,
                                                                     const base::Context& ctx,
                                                                     std::string_view operation,
                                                                     const json::Value& request) {
  return dispatchVectorOperation(services, ctx, "project.vectors.manage", operation, hostvectors::inputOf(request));
}

Result<runtime::HostCallAnswer> dispatchVectorOperation(const EngineServices& services,
                                                        const base::Context& ctx,
                                                        std::string_view capability, std::string_view operation,
                                                        const json::Value& input) {
  using namespace hostvectors;
  bool manage = capability == "project.vectors.manage";
  bool known = manage ? among(kForwardedManage, operation) : among(kForwardedReads, operation);
  if (!known) return runtime::marshalHostProblem("plugin.unsupported", "Unsupported vector operation", operation);
  if (manage && !vectorCallerAllowed(ctx, operation)) {
    return runtime::marshalHostProblem("plugin.capability_denied", "User capability required",
                                       "the current user cannot perform this vector operation");
  }
  // The engine fills the three vector slots when it opens; a host without an engine
  // leaves them empty, and each answer then says its reader or service is not connected.
  std::shared_ptr<VectorOperation> service = services.vectorOperation;
  if (!service) {
    return runtime::marshalHostProblem("plugin.unsupported", "Vector service unavailable",
                                       "the vector operation service is not connected");
  }
  auto encoded = json::Encode(input);
  if (!input.IsObject() || !encoded || encoded->size() > kMaxVectorInputBytes) {
    return refused("Invalid vector input", "input must be a JSON object of at most 64 KiB");
  }
  auto result = service->VectorPluginOperation(ctx, operation, input);
  if (!result) return runtime::hostProblemFromError(&result.error());
  json::Value output = json::Value::MakeObject({{"result", std::move(*result)}});
  return bounded(output, "narrow the query");
}

}  // namespace zar::plugins::hostapi
