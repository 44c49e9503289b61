#include "plugins/contrib/inspector_timeouts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "files/index/record.h"
#include "plugins/contrib/inspectors.h"

namespace zar::plugins::contrib {
namespace {

// 4096 entries of a few hundred bytes each, with room to spare.
constexpr size_t kMaxTimeoutsFileBytes = 8 << 20;

std::string timeoutKey(const InspectorContribution& inspector, const files::Record& file) {
  return inspector.PluginID + '\n' + inspector.ContentDigest + '\n' + inspector.ContributionID + '\n' + file.Path +
         '\n' + std::to_string(file.Size) + '\n' + std::to_string(file.Modified.UnixNano());
}

// The remembered keys, oldest first; none when the file is absent or unreadable.
std::vector<std::string> readTimeouts(std::string_view root) {
  std::vector<std::string> out;
  auto text = base::ReadFileLimited(inspectorTimeoutsPath(root), kMaxTimeoutsFileBytes);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->IsArray()) return out;
  for (const json::Value& v : doc->Elements()) {
    if (v.IsString()) out.push_back(v.AsString());
  }
  return out;
}

}  // namespace

std::string inspectorTimeoutsPath(std::string_view root) {
  return base::Join(std::string(root), ".zevarizov/plugins/inspector-timeouts.json");
}

InspectorTimeouts::InspectorTimeouts(std::string root) : root_(std::move(root)) {
  for (std::string& k : readTimeouts(root_)) keys_.insert(std::move(k));
}

bool InspectorTimeouts::TimedOutOnUnchanged(const InspectorContribution& inspector, const files::Record& file) const {
  return keys_.contains(timeoutKey(inspector, file));
}

Status InspectorTimeouts::Remember(const InspectorContribution& inspector, const files::Record& file) {
  const std::string key = timeoutKey(inspector, file);
  keys_.insert(key);
  // Read afresh: another process may have added its own since this scan began.
  std::vector<std::string> keys = readTimeouts(root_);
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return {};
  keys.push_back(key);
  if (keys.size() > kMaxInspectorTimeouts) keys.erase(keys.begin(), keys.end() - kMaxInspectorTimeouts);
  json::Value list = json::Value::MakeArray();
  for (std::string& k : keys) list.Push(json::Value(std::move(k)));
  std::string text = ZAR_TRY(json::Encode(list));
  return base::WriteFileAtomic(inspectorTimeoutsPath(root_), text);
}

}  // namespace zar::plugins::contrib
