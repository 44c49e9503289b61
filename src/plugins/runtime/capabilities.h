// The capabilities a guest's host call may name. Fixed when the program is built, before
// any host exists; read-only, so safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace zar::plugins::runtime {

inline constexpr std::array<std::string_view, 14> hostCallCapabilities{
    "project.files.read-selected", "project.files.find",       "project.files.write",
    "project.files.create-output", "project.capabilities",     "project.media.page",
    "project.media.video",         "plugin.state",             "browser.bridge",
    "http.client",                 "project.index.hash-groups", "project.index.media-list",
    "project.vectors.read",        "project.vectors.manage",
};

// Whether id is one of hostCallCapabilities (exact match).
constexpr bool isHostCallCapability(std::string_view id) {
  for (std::string_view c : hostCallCapabilities) {
    if (c == id) return true;
  }
  return false;
}

}  // namespace zar::plugins::runtime
