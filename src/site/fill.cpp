#include "site/fill.h"

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "doctypes/markdown.h"
#include "files/index/errors.h"
#include "files/index/kinds.h"

namespace zar::site {
namespace {

// A Markdown slot file above this is shown as its path, like an unreadable one; a
// template above it fails its page. Both are far larger than any hand-written page.
constexpr size_t kSlotFileLimit = size_t{4} << 20;

constexpr std::string_view kSlotMarker = "data-slot=\"";
constexpr std::string_view kBindMarker = "data-bind=\"";

// One marked element as the walk found it; every view points into the walked text.
struct element {
  std::string_view name;     // the marker's value (slots and binds)
  std::string_view open;     // "<" through the opening tag's ">"
  std::string_view content;  // between the tags
  std::string_view close;    // the closing tag as written
  std::string_view whole;    // open, content and close
};

// The walk every fill shares: finds each element carrying marker, in text order, and
// lets replace give its new text. Text it does not match is copied unchanged, and a
// replaced element is never searched again.
template <class Replace>
std::string walkElements(std::string_view text, std::string_view marker, bool named, Replace replace) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t m = text.find(marker, pos);
    if (m == std::string_view::npos) break;
    size_t after = m + marker.size();
    size_t lt = text.rfind('<', m);
    if (lt == std::string_view::npos || lt < pos) {
      out.append(text.substr(pos, after - pos));
      pos = after;
      continue;
    }
    size_t gt = text.find('>', m);
    if (gt == std::string_view::npos) break;
    std::string_view name;
    if (named) {
      size_t q = text.find('"', after);
      if (q == std::string_view::npos) break;
      name = text.substr(after, q - after);
    }
    std::string closing = "</" + htmlTagName(text.substr(lt + 1, m - lt - 1)) + ">";
    size_t c = indexFold(text.substr(gt + 1), closing);
    if (c == std::string_view::npos) {
      out.append(text.substr(pos, gt + 1 - pos));
      pos = gt + 1;
      continue;
    }
    size_t close_at = gt + 1 + c;
    size_t end = close_at + closing.size();
    element el{name, text.substr(lt, gt + 1 - lt), text.substr(gt + 1, close_at - gt - 1),
               text.substr(close_at, closing.size()), text.substr(lt, end - lt)};
    out.append(text.substr(pos, lt - pos));
    out += replace(el);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// The spans of every match of: white space, name, '="', anything but '"', '"'.
std::vector<std::pair<size_t, size_t>> attrSpans(std::string_view tag, std::string_view name) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = 0;
  while (i < tag.size()) {
    if (!isSpace(tag[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < tag.size() && isSpace(tag[j])) ++j;
    size_t v = j + name.size();
    if (tag.substr(j, name.size()) == name && v + 1 < tag.size() && tag[v] == '=' && tag[v + 1] == '"') {
      size_t q = tag.find('"', v + 2);
      if (q != std::string_view::npos) {
        spans.emplace_back(i, q + 1);
        i = q + 1;
        continue;
      }
    }
    // A match cannot start inside this run of white space either.
    i = j;
  }
  return spans;
}

std::string replaceSpans(std::string_view tag, const std::vector<std::pair<size_t, size_t>>& spans,
                         std::string_view with) {
  std::string out;
  size_t pos = 0;
  for (const auto& [b, e] : spans) {
    out.append(tag.substr(pos, b - pos));
    out.append(with);
    pos = e;
  }
  out.append(tag.substr(pos));
  return out;
}

// The last element of a slash path, trailing slashes ignored; "." when nothing is left.
std::string fileBase(std::string_view file) {
  while (!file.empty() && file.back() == '/') file.remove_suffix(1);
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file.empty() ? std::string(".") : std::string(file);
}

}  // namespace

std::string fillSlots(std::string_view text, const SlotMap& slots) {
  return walkElements(text, kSlotMarker, true, [&](const element& el) {
    auto it = slots.find(std::string(el.name));
    std::string out(el.open);
    if (it != slots.end()) out += it->second;
    out += el.close;
    return out;
  });
}

std::string overrideSlots(std::string_view text, const SlotMap& slots) {
  return walkElements(text, kSlotMarker, true, [&](const element& el) {
    auto it = slots.find(std::string(el.name));
    if (it == slots.end()) return std::string(el.whole);
    return std::string(el.open) + it->second + std::string(el.close);
  });
}

std::string fillEach(std::string_view text, std::string_view name, const std::vector<menuItem>& items) {
  std::string marker = "data-each=\"" + std::string(name) + "\"";
  return walkElements(text, marker, false, [&](const element& el) {
    std::string out;
    for (const menuItem& item : items) out += cloneEach(el.whole, item.Title, item.Href, item.Current);
    return out;
  });
}

std::string cloneEach(std::string_view element_text, std::string_view title, std::string_view href, bool current) {
  size_t gt = element_text.find('>');
  if (gt == std::string_view::npos) return {};
  std::string_view rest = element_text.substr(gt + 1);
  size_t close_at = rest.rfind("</");
  if (close_at == std::string_view::npos) return std::string(element_text);
  std::string open = stripAttr(element_text.substr(0, gt + 1), "data-each");
  if (htmlTagName(std::string_view(open).substr(1)) == "a") open = setAttr(open, "href", href);
  if (current) open = setAttr(open, "aria-current", "page");
  std::string_view content = rest.substr(0, close_at);
  std::string filled = content.find(kBindMarker) != std::string_view::npos
                           ? fillBinds(content, title, href, current)
                           : htmlEscape(title);
  return open + filled + std::string(rest.substr(close_at));
}

std::string fillBinds(std::string_view content, std::string_view title, std::string_view href, bool /*current*/) {
  return walkElements(content, kBindMarker, true, [&](const element& el) {
    std::string_view value;
    if (el.name == "href") {
      value = href;
    } else if (el.name == "title") {
      value = title;
    }
    return std::string(el.open) + htmlEscape(value) + std::string(el.close);
  });
}

std::string setAttr(std::string_view tag, std::string_view name, std::string_view value) {
  std::string attr = " " + std::string(name) + "=\"" + htmlEscape(value) + "\"";
  auto spans = attrSpans(tag, name);
  if (!spans.empty()) return replaceSpans(tag, spans, attr);
  std::string out(tag);
  if (base::HasSuffix(tag, "/>")) {
    out.insert(out.size() - 2, attr);
  } else if (base::HasSuffix(tag, ">")) {
    out.insert(out.size() - 1, attr);
  }
  return out;
}

std::string stripAttr(std::string_view tag, std::string_view name) {
  return replaceSpans(tag, attrSpans(tag, name), "");
}

std::string htmlTagName(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  size_t cut = t.find_first_of("\t\n\r />");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  return base::ToLowerString(t);
}

size_t indexFold(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  if (pattern.size() > text.size()) return std::string_view::npos;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && lower(text[i + k]) == lower(pattern[k])) ++k;
    if (k == pattern.size()) return i;
  }
  return std::string_view::npos;
}

std::string rewriteStylesheet(std::string_view text, std::string_view base) {
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
      out.append(s, pos, at - pos);
      out += to;
    }
    out.append(s, pos);
    return out;
  };
  std::string b(base);
  std::string to = "href=\"assets/" + b + "\"";
  std::string out = replace_all(std::string(text), "href=\"" + b + "\"", to);
  return replace_all(std::move(out), "href=\"./" + b + "\"", to);
}

std::string slotHTML(publisher& pub, const RenderDocFunc& render_doc, const files::SiteTreeNode& node,
                     const files::LayoutSlot& slot) {
  files::SiteTreeSlot content;
  if (auto it = node.Slots.find(slot.ID); it != node.Slots.end()) content = it->second;
  std::string type = base::ToLowerString(base::TrimUnicodeSpace(slot.Type));
  if (type == "text") return htmlEscape(content.Text);
  if (type == "files") {
    std::string out;
    if (content.Files) {
      for (const files::SiteTreeFileRef& ref : *content.Files) {
        out += "<a href=\"" + htmlEscape(pub.href(ref.File)) + "\">" + htmlEscape(fileBase(ref.File)) + "</a> ";
      }
    }
    return out;
  }
  const std::string& file = content.File;
  if (file.empty()) return {};
  std::string ext = base::LowerExt(file);
  if (ext == ".md") {
    auto abs = resolveAssetAbs(pub.root, file, pub.resolve);
    if (!abs) return htmlEscape(file);
    // Only a regular file is read: a named pipe would hold the page render forever.
    auto info = base::Stat(*abs);
    if (!info || !info->IsRegular()) return htmlEscape(file);
    auto text = base::ReadFileLimited(*abs, kSlotFileLimit);
    if (!text) return htmlEscape(file);
    return renderMarkdown(*text);
  }
  if (ext == ".article" || ext == ".note") {
    if (render_doc) {
      if (auto html = render_doc(file)) return std::move(*html);
    }
    return htmlEscape(file);
  }
  std::string link = pub.href(file);
  if (files::IsImage(file)) return "<img src=\"" + htmlEscape(link) + "\" alt=\"\">";
  return "<a href=\"" + htmlEscape(link) + "\">" + htmlEscape(fileBase(file)) + "</a>";
}

std::string renderMarkdown(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return {};
  if (auto html = doctypes::ConvertMarkdown(t)) return std::move(*html);
  return "<p>" + htmlEscape(t) + "</p>";
}

Result<std::string> readTemplate(std::string_view root, std::string_view file) {
  std::string abs = ZAR_TRY(resolveAssetAbs(root, file, nullptr));
  base::FileInfo info = ZAR_TRY(base::Stat(abs));
  if (info.IsDir()) return Fail(files::ErrIsDirectory);
  if (!info.IsRegular()) return Fail(files::ErrNotRegular);
  return base::ReadFileLimited(abs, kSlotFileLimit);
}

}  // namespace zar::site
