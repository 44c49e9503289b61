#include "plugins/hostapi/index_lists.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <variant>

#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/record.h"
#include "files/query/duplicates.h"
#include "files/query/media_library.h"
#include "plugins/host/services.h"
#include "plugins/hostapi/inputs.h"

namespace zar::plugins::hostapi {

namespace indexlists {
namespace {

using runtime::HostCallAnswer;

constexpr size_t kMaxExcludedVolumes = 32;
constexpr size_t kMaxVolumeIDBytes = 128;

Result<HostCallAnswer> refused(std::string_view title, std::string_view detail) {
  return runtime::marshalHostProblem("plugin.invalid_input", title, detail);
}

bool padded(std::string_view s) { return base::TrimUnicodeSpace(s).size() != s.size(); }

// The request's "input" when it is an object; null for anything else, which counts as
// an empty input.
const json::Value* inputOf(const json::Value& request) {
  const json::Value* input = request.Get("input");
  return input && input->IsObject() ? input : nullptr;
}

// A list as JSON, an empty array rather than null when it has no entries.
template <class T>
Result<json::Value> listValue(const std::vector<T>& items) {
  if (items.empty()) return json::Value::MakeArray();
  return json::ToValue(items);
}

// The result envelope of output, or the "Index page too large" problem past 4 MiB.
Result<HostCallAnswer> boundedResult(const json::Value& output, std::string_view too_large_detail) {
  HostCallAnswer answer = ZAR_TRY(runtime::marshalHostResult(&output));
  if (answer.Body.size() > kMaxIndexAnswerBytes) {
    return runtime::marshalHostProblem("plugin.limit_exceeded", "Index page too large", too_large_detail);
  }
  return answer;
}

// "^[a-z0-9][a-z0-9-]{0,31}$"
bool mediaVolumeID(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-'))) return false;
  }
  return true;
}

// The paging and exclusions both listings read the same way; a refusal is the answer.
struct pageInput {
  int64_t offset = 0;
  int64_t limit = 25;
  std::vector<std::string> excluded;
};

std::variant<pageInput, Result<HostCallAnswer>> readPage(const json::Value* input) {
  pageInput page;
  auto offset = hashPageNumber(input, "offset", 0, 1000000);
  if (!offset) return refused("Invalid offset", "offset must be an integer from 0 to 1000000");
  auto limit = hashPageNumber(input, "limit", 25, 100);
  if (!limit || *limit == 0) return refused("Invalid limit", "limit must be an integer from 1 to 100");
  auto excluded = hashPageExcludes(input ? input->Get("exclude_volumes") : nullptr);
  if (!excluded) return refused("Invalid excluded volumes", "exclude_volumes must contain up to 32 volume IDs");
  page.offset = *offset;
  page.limit = *limit;
  page.excluded = std::move(*excluded);
  return page;
}

struct textFilter {
  std::string_view name;
  size_t max;
};
constexpr std::array<textFilter, 7> kMediaTextFilters{{{"kind", 16},
                                                       {"ext", 32},
                                                       {"volume", 128},
                                                       {"folder", 1024},
                                                       {"q", 256},
                                                       {"sort", 16},
                                                       {"order", 8}}};

bool mediaInputMember(std::string_view name) {
  if (name == "offset" || name == "limit" || name == "exclude_volumes") return true;
  return std::any_of(kMediaTextFilters.begin(), kMediaTextFilters.end(),
                     [&](const textFilter& f) { return f.name == name; });
}

std::string textMember(const json::Value* input, std::string_view name) {
  const json::Value* v = input ? input->Get(name) : nullptr;
  return v && v->IsString() ? v->AsString() : std::string();
}

}  // namespace
}  // namespace indexlists

std::optional<std::vector<std::string>> hashPageExcludes(const json::Value* value) {
  if (!value || value->IsNull()) return std::vector<std::string>{};
  if (!value->IsArray() || value->Size() > indexlists::kMaxExcludedVolumes) return std::nullopt;
  std::vector<std::string> ids;
  for (const json::Value& e : value->Elements()) {
    if (!e.IsString()) return std::nullopt;
    const std::string& id = e.AsString();
    if (id.empty() || id.size() > indexlists::kMaxVolumeIDBytes || indexlists::padded(id)) return std::nullopt;
    ids.push_back(id);
  }
  return ids;
}

Result<runtime::HostCallAnswer> dispatchProjectIndexHashGroupsHostCall(const EngineServices& services,
                                                                       const base::Context& ctx,
                                                                       std::string_view operation,
                                                                       const json::Value& request) {
  using namespace indexlists;
  if (operation != "list") {
    return runtime::marshalHostProblem("plugin.unsupported", "Unsupported index operation", operation);
  }
  std::shared_ptr<HashGroupsReader> reader = services.hashGroups;
  if (!reader) {
    return runtime::marshalHostProblem("plugin.unsupported", "Index unavailable",
                                       "the Engine index reader is not connected");
  }
  auto read = readPage(inputOf(request));
  if (auto* problem = std::get_if<Result<HostCallAnswer>>(&read)) return std::move(*problem);
  pageInput page = std::get<pageInput>(std::move(read));

  auto groups = reader->HashGroups(ctx, page.excluded);
  if (!groups) return runtime::hostProblemFromError(&groups.error());
  auto n = static_cast<int64_t>(groups->size());
  int64_t start = std::min(page.offset, n);
  int64_t end = std::min(start + page.limit, n);
  std::vector<files::DupGroup> slice(std::make_move_iterator(groups->begin() + start),
                                     std::make_move_iterator(groups->begin() + end));
  json::Value::Object out{{"groups", ZAR_TRY(listValue(slice))}, {"total", json::Value(n)},
                          {"offset", json::Value(start)}};
  if (end < n) out.emplace_back("next_offset", json::Value(end));
  return boundedResult(json::Value::MakeObject(std::move(out)), "reduce limit or exclude volumes");
}

Result<runtime::HostCallAnswer> dispatchProjectIndexMediaListHostCall(const EngineServices& services,
                                                                      const base::Context& ctx,
                                                                      std::string_view operation,
                                                                      const json::Value& request) {
  using namespace indexlists;
  if (operation != "list") {
    return runtime::marshalHostProblem("plugin.unsupported", "Unsupported index operation", operation);
  }
  std::shared_ptr<MediaIndexReader> reader = services.mediaIndex;
  if (!reader) {
    return runtime::marshalHostProblem("plugin.unsupported", "Index unavailable",
                                       "the media index reader is not connected");
  }
  const json::Value* input = inputOf(request);
  if (input) {
    for (const auto& [name, value] : input->Members()) {
      if (!mediaInputMember(name)) return refused("Invalid index query", "unknown field: " + name);
    }
  }
  auto read = readPage(input);
  if (auto* problem = std::get_if<Result<HostCallAnswer>>(&read)) return std::move(*problem);
  pageInput page = std::get<pageInput>(std::move(read));

  for (const textFilter& f : kMediaTextFilters) {
    const json::Value* v = input ? input->Get(f.name) : nullptr;
    if (!v) continue;
    if (!v->IsString() || v->AsString().size() > f.max || padded(v->AsString())) {
      return refused("Invalid index query", "filter is invalid or too long");
    }
  }
  std::string kind = textMember(input, "kind");
  if (files::ParseMediaKind(kind).empty()) return refused("Invalid index query", "filter is invalid or too long");
  std::string ext = textMember(input, "ext");
  if (!ext.empty() && !files::ResolveMediaFormat(ext)) {
    return refused("Invalid format", "format is not in the host media catalog");
  }
  std::string sort = textMember(input, "sort");
  if (!sort.empty() && sort != "name" && sort != "size" && sort != "created" && sort != "modified" && sort != "ext") {
    return refused("Invalid sort", sort);
  }
  std::string order = textMember(input, "order");
  if (!order.empty() && order != "asc" && order != "desc") return refused("Invalid order", order);
  std::string volume = textMember(input, "volume");
  if (!volume.empty() && !mediaVolumeID(volume)) return refused("Invalid volume", volume);
  std::string folder = textMember(input, "folder");
  if (!folder.empty() && !files::ParseZarPath(folder)) return refused("Invalid folder", "folder must be a project path");

  files::MediaOpts opts;
  opts.Volume = std::move(volume);
  opts.ExcludeVolumes = std::move(page.excluded);
  opts.Kind = std::move(kind);
  opts.Ext = std::move(ext);
  opts.Folder = std::move(folder);
  opts.Query = textMember(input, "q");
  opts.Offset = static_cast<int>(page.offset);
  opts.Limit = static_cast<int>(page.limit);
  opts.Sort = std::move(sort);
  opts.Order = std::move(order);
  auto listing = reader->MediaIndex(ctx, opts);
  if (!listing) return runtime::hostProblemFromError(&listing.error());

  json::Value::Array volumes;
  if (std::shared_ptr<MediaVolumeReader> volume_reader = services.mediaVolumes) {
    auto configured = volume_reader->MediaVolumes();
    if (!configured) return runtime::hostProblemFromError(&configured.error());
    for (const MediaVolume& v : *configured) {
      volumes.push_back(json::Value::MakeObject({{"id", json::Value(v.ID)}, {"name", json::Value(v.Name)}}));
    }
  }
  json::Value output = json::Value::MakeObject({
      {"volumes", json::Value::MakeArray(std::move(volumes))},
      {"kind", json::Value(listing->Kind)},
      {"folder", json::Value(listing->Folder)},
      {"ext", json::Value(listing->Ext)},
      {"q", json::Value(listing->Query)},
      {"kinds", ZAR_TRY(listValue(listing->Kinds))},
      {"formats", ZAR_TRY(listValue(listing->Formats))},
      {"folders", ZAR_TRY(listValue(listing->Folders))},
      {"files", ZAR_TRY(listValue(listing->Files))},
      {"totalFiles", json::Value(listing->TotalFiles)},
      {"offset", json::Value(std::max(listing->Offset, 0))},
      {"truncated", json::Value(listing->Truncated)},
  });
  return boundedResult(output, "reduce the page size or filter the query");
}

}  // namespace zar::plugins::hostapi
