#include "plugins/hostapi/read_selection.h"

#include <memory>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::plugins::hostapi {

namespace {

struct hostReadSelectionBinding {
  std::string callID;
  std::set<std::string, std::less<>> paths;
};

const base::ContextKey kReadSelectionKey{"plugins.hostReadSelection"};

}  // namespace

std::optional<std::string> canonicalHostReadPath(std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Rel.empty()) return std::nullopt;
  return files::FormatZarPath(parsed->Volume, parsed->Rel);
}

base::Context withHostReadSelection(const base::Context& ctx, std::string_view call_id,
                                    const std::vector<std::string>& paths) {
  hostReadSelectionBinding binding;
  binding.callID = std::string(base::TrimUnicodeSpace(call_id));
  for (const std::string& p : paths) {
    if (auto canonical = canonicalHostReadPath(p)) binding.paths.insert(std::move(*canonical));
  }
  return base::WithValue(ctx, kReadSelectionKey, std::move(binding));
}

bool hostReadSelectionAllows(const base::Context& ctx, std::string_view call_id, std::string_view path) {
  const auto* binding = ctx.Value<hostReadSelectionBinding>(kReadSelectionKey);
  if (!binding || binding->callID.empty()) return false;
  if (base::TrimUnicodeSpace(call_id) != binding->callID) return false;
  auto canonical = canonicalHostReadPath(path);
  return canonical && binding->paths.contains(*canonical);
}

std::vector<std::string> hostReadSelectionPathsFromActionInput(std::string_view input) {
  auto doc = json::Parse(input);
  if (!doc) return {};
  return hostReadSelectionPathsFromParsedInput(*doc);
}

std::vector<std::string> hostReadSelectionPathsFromParsedInput(const json::Value& input) {
  std::vector<std::string> out;
  const json::Value* doc = &input;
  if (!doc->IsObject()) return out;
  if (const json::Value* p = doc->Get("path"); p && p->IsString()) out.push_back(p->AsString());
  if (const json::Value* list = doc->Get("paths"); list && list->IsArray()) {
    for (const json::Value& e : list->Elements()) {
      if (e.IsString()) out.push_back(e.AsString());
    }
  }
  return out;
}

}  // namespace zar::plugins::hostapi
