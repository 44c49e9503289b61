// The plugin widget set: the one piece of process-wide mutable state of the package.
#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/unicode.h"
#include "doctypes/internal.h"
#include "doctypes/registry.h"

namespace zar::doctypes {
namespace {

std::shared_mutex& widgetMutex() {
  static std::shared_mutex mu;
  return mu;
}

// Guarded by widgetMutex(); replaced whole, never edited in place.
std::set<std::string, std::less<>>& widgetSet() {
  static std::set<std::string, std::less<>> ids;
  return ids;
}

}  // namespace

bool KnownWidget(std::string_view id) {
  static constexpr std::array<std::string_view, 9> kBuiltin = {
      "string", "text", "enum", "string-list", "intervals", "file-list", "file-ref", "geometry", "file-block"};
  if (std::find(kBuiltin.begin(), kBuiltin.end(), id) != kBuiltin.end()) return true;
  std::shared_lock lock(widgetMutex());
  return widgetSet().count(id) > 0;
}

void SetPluginWidgetIDs(const std::vector<std::string>& ids) {
  std::set<std::string, std::less<>> next;
  for (const std::string& id : ids) {
    std::string_view t = base::TrimUnicodeSpace(id);
    if (!t.empty()) next.emplace(t);
  }
  std::unique_lock lock(widgetMutex());
  widgetSet().swap(next);
}

std::vector<std::string> pluginWidgetSnapshot() {
  std::shared_lock lock(widgetMutex());
  return {widgetSet().begin(), widgetSet().end()};
}

}  // namespace zar::doctypes
