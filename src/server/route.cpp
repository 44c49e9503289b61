#include "server/route.h"

namespace zar::server {

std::string Route::Pattern() const {
  if (Method.empty()) return std::string(Path);
  std::string pattern(Method);
  pattern += ' ';
  pattern += Path;
  return pattern;
}

std::string_view Route::Feature() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kRequireFeature) return g.Arg;
  }
  return {};
}

std::vector<std::string_view> Route::Capabilities() const {
  std::vector<std::string_view> caps;
  auto add = [&caps](std::string_view cap) {
    for (auto c : caps) {
      if (c == cap) return;
    }
    caps.push_back(cap);
  };
  for (const auto& g : Guards) {
    switch (g.Kind) {
      case GuardKind::kProtect:
      case GuardKind::kPluginProtect:
        add(g.Arg);
        break;
      case GuardKind::kPluginMutate:
        add("plugins.manage");
        break;
      case GuardKind::kProtectExecutableRun:
        add("execute");
        break;
      case GuardKind::kProtectExecutableCheckpointStore:
        add("write");
        add("read");
        add("execute");
        break;
      default:
        break;
    }
  }
  return caps;
}

bool Route::Mutates() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kMutate || g.Kind == GuardKind::kPluginMutate ||
        g.Kind == GuardKind::kProtectExecutableCheckpointStore) {
      return true;
    }
  }
  return false;
}

bool Route::Authenticates() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kProtect || g.Kind == GuardKind::kPluginProtect ||
        g.Kind == GuardKind::kPluginMutate || g.Kind == GuardKind::kProtectExecutableCheckpointStore) {
      return true;
    }
  }
  return false;
}

}  // namespace zar::server
