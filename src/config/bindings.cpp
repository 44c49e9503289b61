#include "config/bindings.h"

#include <vector>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/lines.h"
#include "config/writer.h"

namespace zar::config {
namespace {

using base::HasPrefix;
using base::TrimSpace;

constexpr std::string_view kBindingsHeader = "[[multiplayer.bindings]]";
// The same bound as the other writers of config.toml.
constexpr size_t kConfigReadLimit = 8 << 20;

bool isHeader(std::string_view line) { return HasPrefix(TrimSpace(line), "["); }
bool isBindingsHeader(std::string_view line) { return TrimSpace(line) == kBindingsHeader; }

// The value of a volume = line with the prefix and every surrounding double quote removed.
std::string_view volumeValue(std::string_view trimmed) {
  std::string_view v = trimmed.substr(std::string_view("volume = ").size());
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

std::string joinLines(const std::vector<std::string>& lines) { return base::JoinStrings(lines, "\n"); }

Result<std::string> readExisting(const std::string& root) {
  return base::ReadFileLimited(ConfigPath(root), kConfigReadLimit);
}

}  // namespace

namespace internal {

std::string bindingText(const MultiplayerBinding& b) {
  std::string out = "\n";
  out += kBindingsHeader;
  out += "\nvolume = " + QuoteTOML(b.Volume) + "\n";
  if (!TrimSpace(b.Subpath).empty()) out += "subpath = " + QuoteTOML(b.Subpath) + "\n";
  out += "hub = " + QuoteTOML(b.Hub) + "\n";
  out += "room_id = " + QuoteTOML(b.RoomID) + "\n";
  if (b.Cursor != 0) out += "cursor = " + std::to_string(b.Cursor) + "\n";
  if (b.Paused) out += "paused = true\n";
  if (b.Closed) out += "closed = true\n";
  out += "\n";
  return out;
}

std::string appendMultiplayerBinding(std::string_view old, const MultiplayerBinding& b) {
  std::string_view trimmed = TrimSpace(old);
  std::string out;
  if (!trimmed.empty()) {
    out = std::string(trimmed);
    out += "\n";
  }
  if (trimmed.find("[multiplayer]") == std::string_view::npos) out += "\n[multiplayer]\n";
  out += bindingText(b);
  return out;
}

Result<std::string> patchBindingFlag(std::string_view text, std::string_view volume, std::string_view flag, bool on) {
  std::vector<std::string> lines = splitLines(text);
  const std::string want = "volume = " + QuoteTOML(volume);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isBindingsHeader(lines[i])) continue;
    size_t end = i + 1;
    while (end < lines.size() && !isHeader(lines[end])) ++end;
    bool match = false;
    for (size_t j = i + 1; j < end && !match; ++j) match = TrimSpace(lines[j]) == want;
    if (!match) continue;
    const std::string prefix = std::string(flag) + " = ";
    const std::string line = prefix + (on ? "true" : "false");
    for (size_t j = i + 1; j < end; ++j) {
      if (HasPrefix(TrimSpace(lines[j]), prefix)) {
        lines[j] = line;
        return joinLines(lines) + "\n";
      }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), line);
    return joinLines(lines) + "\n";
  }
  return Fail(Errorf("config: no multiplayer binding for volume %q", volume));
}

Result<std::string> patchBindingCursor(std::string_view text, std::string_view volume, int64_t cursor) {
  std::vector<std::string> lines = splitLines(text);
  bool inside = false;
  std::ptrdiff_t match = -1, cursor_at = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (match < 0) {
      if (t == kBindingsHeader) {
        inside = true;
        cursor_at = -1;
        continue;
      }
      if (!inside) continue;
      if (HasPrefix(t, "[")) {
        inside = false;
      } else if (HasPrefix(t, "volume = ") && volumeValue(t) == volume) {
        match = static_cast<std::ptrdiff_t>(i);
      } else if (HasPrefix(t, "cursor = ")) {
        cursor_at = static_cast<std::ptrdiff_t>(i);
      }
      continue;
    }
    // Any header ends the matching entry: a cursor key of a following table
    // (or of the next entry) must never be mistaken for this entry's.
    if (HasPrefix(t, "[") || HasPrefix(t, "volume = ")) break;
    if (HasPrefix(t, "cursor = ")) cursor_at = static_cast<std::ptrdiff_t>(i);
  }
  if (match < 0) return Fail(Errorf("config: no multiplayer binding for volume %q", volume));
  const std::string line = "cursor = " + std::to_string(cursor);
  if (cursor_at >= 0) {
    lines[static_cast<size_t>(cursor_at)] = line;
  } else {
    size_t at = static_cast<size_t>(match) + 1;
    while (at < lines.size() && !TrimSpace(lines[at]).empty() && !isHeader(lines[at])) ++at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
  }
  std::string out = joinLines(lines);
  if (out.empty() || out.back() != '\n') out += "\n";
  return out;
}

std::pair<std::string, int> removeMultiplayerBindings(std::string_view text, std::string_view volume) {
  std::vector<std::string> lines = splitLines(text);
  std::vector<std::string> kept;
  int dropped = 0;
  for (size_t i = 0; i < lines.size();) {
    if (!isBindingsHeader(lines[i])) {
      kept.push_back(lines[i++]);
      continue;
    }
    size_t end = i + 1;
    while (end < lines.size() && !isHeader(lines[end])) ++end;
    std::string_view entry_volume;
    for (size_t j = i + 1; j < end; ++j) {
      std::string_view t = TrimSpace(lines[j]);
      if (HasPrefix(t, "volume = ")) entry_volume = volumeValue(t);
    }
    if (volume.empty() || entry_volume == volume) {
      ++dropped;
    } else {
      kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
    }
    i = end;
  }
  if (dropped == 0) return {std::string(text), 0};
  std::string out = joinLines(kept);
  if (!out.empty()) out += "\n";
  return {out, dropped};
}

}  // namespace internal

Status SetIdentityFolder(const std::string& root, std::string_view folder) {
  std::string_view trimmed = TrimSpace(folder);
  if (trimmed.empty()) return Fail("config: identity folder path is empty");
  if (!base::IsAbs(trimmed)) return Fail(Errorf("config: identity folder %q must be an absolute path", trimmed));
  return SetString(root, "multiplayer", "identity_folder", base::Clean(trimmed));
}

Status SaveMultiplayerBinding(const std::string& root, const MultiplayerBinding& binding) {
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, true));
  std::string text = ZAR_TRY(ReadConfigText(root));
  return ReplaceConfigFile(root, internal::appendMultiplayerBinding(text, binding));
}

Status SetMultiplayerBindingFlag(const std::string& root, std::string_view volume, std::string_view flag, bool on) {
  if (flag != "paused" && flag != "closed") return Fail(Errorf("config: invalid multiplayer flag %q", flag));
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  std::string text = ZAR_TRY(readExisting(root));
  std::string patched = ZAR_TRY(internal::patchBindingFlag(text, volume, flag, on));
  return ReplaceConfigFile(root, patched);
}

Status UpdateMultiplayerCursor(const std::string& root, std::string_view volume, int64_t cursor) {
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  std::string text = ZAR_TRY(readExisting(root));
  std::string patched = ZAR_TRY(internal::patchBindingCursor(text, volume, cursor));
  return ReplaceConfigFile(root, patched);
}

Result<int> RemoveMultiplayerBindings(const std::string& root, std::string_view volume) {
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  auto text = readExisting(root);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return 0;
    return Fail(text.error());
  }
  auto [patched, removed] = internal::removeMultiplayerBindings(*text, volume);
  if (removed == 0) return 0;
  ZAR_CHECK(ReplaceConfigFile(root, patched));
  return removed;
}

}  // namespace zar::config
