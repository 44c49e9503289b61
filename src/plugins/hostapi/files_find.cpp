#include "plugins/hostapi/files_find.h"

#include <string>
#include <utility>

#include "base/unicode.h"
#include "files/index/record.h"
#include "files/query/listing.h"
#include "plugins/host/services.h"
#include "plugins/hostapi/inputs.h"

namespace zar::plugins::hostapi {

namespace {

using runtime::HostCallAnswer;

constexpr size_t kMaxQueryBytes = 256;

Result<HostCallAnswer> invalid(std::string_view title, std::string_view detail) {
  return runtime::marshalHostProblem("plugin.invalid_input", title, detail);
}

// White space at either end, the Unicode spaces included.
bool untrimmedEnds(std::string_view q) { return base::TrimUnicodeSpace(q).size() != q.size(); }

// "^[a-z0-9][a-z0-9-]{0,31}$"
bool volumeID(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

json::Value foundFile(const files::Record& rec) {
  return json::Value::MakeObject({{"path", json::Value(rec.Path)},
                                  {"name", json::Value(rec.Name)},
                                  {"extension", json::Value(rec.Extension)},
                                  {"size", json::Value(rec.Size)},
                                  {"kind", json::Value(rec.Kind)}});
}

}  // namespace

Result<HostCallAnswer> dispatchProjectFilesFindHostCall(const EngineServices& services,
                                                        const base::Context& ctx,
                                                        std::string_view operation, const json::Value& request) {
  if (operation != "search") {
    return runtime::marshalHostProblem("plugin.unsupported", "Unsupported file operation", operation);
  }
  std::shared_ptr<FileSearchReader> search = services.fileSearch;
  if (!search) {
    return runtime::marshalHostProblem("plugin.unsupported", "File index unavailable",
                                       "the file search reader is not connected");
  }
  const json::Value* input = request.Get("input");
  if (!input || !input->IsObject()) return invalid("Invalid file query", "input is required");
  for (const auto& [name, value] : input->Members()) {
    if (name != "q" && name != "limit" && name != "offset" && name != "volume") {
      return invalid("Invalid file query", "unknown field: " + name);
    }
  }
  const json::Value* q = input->Get("q");
  if (!q || !q->IsString() || q->AsString().empty() || q->AsString().size() > kMaxQueryBytes ||
      untrimmedEnds(q->AsString())) {
    return invalid("Invalid file query", "q must contain 1 to 256 characters");
  }
  std::string volume;
  if (const json::Value* v = input->Get("volume"); v && v->IsString() && !v->AsString().empty()) {
    if (!volumeID(v->AsString())) return invalid("Invalid volume", "volume must be a project volume ID");
    volume = v->AsString();
  }
  auto offset = hashPageNumber(input, "offset", 0, 1000000);
  if (!offset) return invalid("Invalid offset", "offset must be an integer from 0 to 1000000");
  auto limit = hashPageNumber(input, "limit", 25, 100);
  if (!limit || *limit == 0) return invalid("Invalid limit", "limit must be an integer from 1 to 100");

  files::BrowseOpts opts;
  opts.Offset = static_cast<int>(*offset);
  opts.Limit = static_cast<int>(*limit);
  opts.Volume = std::move(volume);
  opts.Count = true;
  auto listing = search->Search(ctx, q->AsString(), opts);
  if (!listing) return runtime::hostProblemFromError(&listing.error());
  json::Value::Array found;
  found.reserve(listing->Files.size());
  for (const files::Record& rec : listing->Files) found.push_back(foundFile(rec));
  json::Value output = json::Value::MakeObject({{"files", json::Value::MakeArray(std::move(found))},
                                                {"total", json::Value(listing->TotalFiles)},
                                                {"offset", json::Value(*offset)}});
  return runtime::marshalHostResult(&output);
}

}  // namespace zar::plugins::hostapi
