#include "doctypes/tmpl.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::doctypes {

namespace {

using Scopes = std::vector<const Slot*>;

const Slot& emptySlot() {
  static const Slot empty;
  return empty;
}

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool blankText(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

bool truthy(const Slot& s) {
  if (!s.List.empty() || !blankText(s.Text)) return true;
  for (const auto& [name, kid] : s.Kids)
    if (truthy(kid)) return true;
  return false;
}

const Slot& child(const Slot& s, std::string_view name) {
  auto it = s.Kids.find(name);
  return it == s.Kids.end() ? emptySlot() : it->second;
}

const Slot& lookup(const Scopes& scopes, std::string_view name) {
  name = base::TrimUnicodeSpace(name);
  if (name.empty()) return emptySlot();
  if (name == ".") return *scopes.back();
  std::vector<std::string> parts = base::Split(name, ".");
  const Slot* cur = nullptr;
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    auto found = (*it)->Kids.find(parts[0]);
    if (found != (*it)->Kids.end()) {
      cur = &found->second;
      break;
    }
  }
  if (!cur) return emptySlot();
  for (size_t i = 1; i < parts.size(); ++i) cur = &child(*cur, parts[i]);
  return *cur;
}

void writeField(std::string& out, const Slot& s) {
  if (s.Raw) {
    out += s.Text;
  } else if (!s.Text.empty()) {
    out += EscapeHTML(s.Text);
  } else if (s.List.size() == 1) {
    writeField(out, s.List[0]);
  }
}

// The inner text of a section named name in text, and where rendering resumes after
// its closing tag; none when the section has no end.
struct Section {
  std::string_view inner;
  size_t after;
};

std::optional<Section> cutSection(std::string_view text, std::string_view name) {
  std::string open_tag = "#" + std::string(name);
  std::string close_tag = "/" + std::string(name);
  int depth = 1;
  size_t pos = 0;
  for (;;) {
    size_t start = text.find(kOpen, pos);
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = text.find(kClose, start + kOpen.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view content = base::TrimUnicodeSpace(text.substr(start + kOpen.size(), end - start - kOpen.size()));
    pos = end + kClose.size();
    if (content == open_tag) {
      ++depth;
    } else if (content == close_tag) {
      if (depth == 1) return Section{text.substr(0, start), pos};
      --depth;
    }
  }
}

void applyWalk(std::string& out, std::string_view tmpl, Scopes& scopes) {
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t start = tmpl.find(kOpen, pos);
    if (start == std::string_view::npos) break;
    out.append(tmpl.substr(pos, start - pos));
    size_t end = tmpl.find(kClose, start + kOpen.size());
    if (end == std::string_view::npos) {
      out.append(tmpl.substr(start));
      return;
    }
    std::string_view content = base::TrimUnicodeSpace(tmpl.substr(start + kOpen.size(), end - start - kOpen.size()));
    pos = end + kClose.size();
    if (content.empty() || content.front() == '/') continue;  // nothing, or a stray closing tag
    if (content.front() != '#') {
      writeField(out, lookup(scopes, content));
      continue;
    }
    std::string_view name = base::TrimUnicodeSpace(content.substr(1));
    auto section = cutSection(tmpl.substr(pos), name);
    if (!section) continue;  // the opening tag is dropped; what follows renders as usual
    const Slot& found = lookup(scopes, name);
    if (!found.List.empty()) {
      for (const Slot& item : found.List) {
        scopes.push_back(&item);
        applyWalk(out, section->inner, scopes);
        scopes.pop_back();
      }
    } else if (truthy(found)) {
      scopes.push_back(&found);
      applyWalk(out, section->inner, scopes);
      scopes.pop_back();
    }
    pos += section->after;
  }
  if (pos < tmpl.size()) out.append(tmpl.substr(pos));
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Apply(std::string_view tmpl, const Slot& model) {
  std::string out;
  out.reserve(tmpl.size() + tmpl.size() / 2);
  Scopes scopes{&model};
  applyWalk(out, tmpl, scopes);
  return out;
}

Slot TextSlot(std::string text) { return Slot{.Text = std::move(text)}; }

Slot HTMLSlot(std::string html) { return Slot{.Text = std::move(html), .Raw = true}; }

Slot ListSlot(const std::vector<std::string>& items) {
  Slot s;
  for (const auto& item : items)
    if (!blankText(item)) s.List.push_back(TextSlot(item));
  return s;
}

}  // namespace zar::doctypes
