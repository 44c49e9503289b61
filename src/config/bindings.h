// Writers of the multiplayer bindings in config.toml: one [[multiplayer.bindings]]
// entry per bound folder, addressed by its volume id, plus [multiplayer]
// identity_folder. Like the rest of the line-patching writer they edit the text
// line by line under the configuration lock, so comments and layout survive.
// Thread-safe (the lock serialises every writer of the file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"

namespace zar::config {

// Sets [multiplayer] identity_folder to the cleaned absolute folder.
Status SetIdentityFolder(const std::string& root, std::string_view folder);
// Appends one binding entry (creating [multiplayer] when the file has none).
Status SaveMultiplayerBinding(const std::string& root, const MultiplayerBinding& binding);
// Sets flag ("paused" or "closed") of volume's binding to on.
Status SetMultiplayerBindingFlag(const std::string& root, std::string_view volume, std::string_view flag, bool on);
// Sets cursor of volume's binding.
Status UpdateMultiplayerCursor(const std::string& root, std::string_view volume, int64_t cursor);
// Removes volume's bindings (every binding when volume is empty); answers how many.
Result<int> RemoveMultiplayerBindings(const std::string& root, std::string_view volume);

namespace internal {
// The text of one new entry, between an empty line before and after.
std::string bindingText(const MultiplayerBinding& b);
// old with the binding appended.
std::string appendMultiplayerBinding(std::string_view old, const MultiplayerBinding& b);
// text with flag set in volume's entry.
Result<std::string> patchBindingFlag(std::string_view text, std::string_view volume, std::string_view flag, bool on);
// text with cursor set in volume's entry.
Result<std::string> patchBindingCursor(std::string_view text, std::string_view volume, int64_t cursor);
// text without volume's entries (all when empty), and how many were dropped.
std::pair<std::string, int> removeMultiplayerBindings(std::string_view text, std::string_view volume);
}  // namespace internal

}  // namespace zar::config
