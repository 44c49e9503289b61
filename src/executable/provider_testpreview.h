// The one built-in provider, `test-preview`: a fixture format (".tprev", or a head that
// starts with "ZAR-TEST-PREVIEW" and a line feed) whose mode byte makes the provider
// answer a manifest, a warning or each kind of problem, so every inspection, extraction
// and launch path can be driven without a plugin. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "executable/registry.h"

namespace zar::executable {

inline constexpr std::string_view kTestPreviewID = "test-preview";
inline constexpr std::string_view kTestPreviewVersion = "test-build-1";
inline constexpr std::string_view kTestPreviewMagic = "ZAR-TEST-PREVIEW\n";
inline constexpr std::string_view kTestPreviewEntry = "test:entry:0";
inline constexpr std::string_view kTestPreviewProfile = "test-launch";

// The provider's registry record.
ProviderDef TestPreviewProvider();

}  // namespace zar::executable
