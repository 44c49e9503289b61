#include "config/chords.h"

#include <array>

#include "base/strings.h"
#include "config/config.h"

namespace zar::config {
namespace {

using base::TrimSpace;

std::string alias(std::string part) {
  if (part == "esc") return "escape";
  if (part == "opt" || part == "option") return "alt";
  if (part == "cmd" || part == "command" || part == "super") return "meta";
  if (part == "ctl" || part == "control") return "ctrl";
  if (part == "return") return "enter";
  if (part == "backslash") return "\\";
  return part;
}

constexpr std::array<std::string_view, 5> kModifiers = {"alt", "ctrl", "meta", "mod", "shift"};

}  // namespace

Result<std::string> NormalizeChord(std::string_view chord) {
  std::string_view trimmed = TrimSpace(chord);
  if (trimmed.empty()) return std::string();
  std::string lower = base::ToLowerAscii(trimmed);
  bool plus_key = lower.ends_with("++") || lower.ends_with("+plus");
  std::string_view rest = trimmed;
  // "ctrl++" names the plus key; without the cut the split would see an empty part.
  if (lower.ends_with("++")) rest.remove_suffix(2);

  std::array<bool, kModifiers.size()> present{};
  std::string key;
  for (const std::string& raw : base::Split(rest, "+")) {
    std::string part(TrimSpace(base::ToLowerAscii(raw)));
    if (part.empty()) return Fail(Errorf("config: empty token in shortcut %q", trimmed));
    part = alias(std::move(part));
    bool modifier = false;
    for (size_t i = 0; i < kModifiers.size(); ++i) {
      if (part == kModifiers[i]) {
        present[i] = true;
        modifier = true;
      }
    }
    if (modifier) continue;
    if (!key.empty()) return Fail(Errorf("config: shortcut %q has more than one key", trimmed));
    key = std::move(part);
  }
  if (key.empty() && plus_key) key = "plus";
  if (key.empty()) return Fail(Errorf("config: shortcut %q has no key", trimmed));
  std::string out;
  for (size_t i = 0; i < kModifiers.size(); ++i) {
    if (!present[i]) continue;
    out += kModifiers[i];
    out += '+';
  }
  return out + key;
}

std::pair<std::string, std::string> Keys::Resolved() const {
  std::string layout = TrimSpace(LayoutCycle).empty() ? std::string(kDefaultLayoutCycle) : LayoutCycle;
  std::string shot = TrimSpace(Screenshot).empty() ? std::string(kDefaultScreenshot) : Screenshot;
  return {std::move(layout), std::move(shot)};
}

std::string Keys::Get(std::string_view id) const {
  if (id == "layoutCycle") return Resolved().first;
  if (id == "screenshot") return Resolved().second;
  return {};
}

}  // namespace zar::config
