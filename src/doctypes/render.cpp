#include "doctypes/render.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "base/timefmt.h"
#include "doctypes/crunch.h"
#include "doctypes/doc.h"
#include "doctypes/geometry.h"
#include "doctypes/markdown.h"
#include "doctypes/tmpl.h"
#include "files/docs/article.h"
#include "files/index/kinds.h"

namespace zar::doctypes {
namespace {

std::shared_mutex g_md_mu;
MarkdownConverter& converter() {
  static MarkdownConverter conv = ConvertMarkdown;
  return conv;
}

// Each path segment percent-encoded (RFC 3986 unreserved kept), so "#", "?", "%" and
// spaces in file names reach the server as part of the path.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string targetText(const BlockView& b, std::string_view key) {
  if (!b.Target) return {};
  if (key == "path") return b.Target->Path;
  if (key == "name") return b.Target->Name;
  if (key == "kind") return b.Target->Kind;
  if (key == "mime") return b.Target->Mime;
  return {};
}

}  // namespace

void SetMarkdownConverter(MarkdownConverter conv) {
  std::unique_lock lock(g_md_mu);
  converter() = conv ? std::move(conv) : MarkdownConverter(ConvertMarkdown);
}

std::string renderMarkdown(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  std::optional<std::string> html;
  {
    std::shared_lock lock(g_md_mu);
    if (converter()) html = converter()(t);
  }
  if (html) return std::move(*html);
  return "<p>" + EscapeHTML(t) + "</p>";
}

std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}

std::string filesPage(std::string_view path) { return "/files/" + std::string(base::TrimSpace(path)); }

std::string mediaURL(std::string_view path, const URLResolver* resolve) {
  if (resolve != nullptr && *resolve) {
    std::string url = (*resolve)(path);
    std::string_view trimmed = base::TrimSpace(url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (files::IsRenderable(path)) return "/api/v1/render/" + escapePath(path) + "?edge=1280";
  return "/api/v1/content/" + escapePath(path);
}

std::string thumbURL(std::string_view path) {
  if (files::IsRenderable(path)) return "/api/v1/thumb/" + escapePath(path);
  return mediaURL(path, nullptr);
}

std::string intervalDuration(std::string_view start, std::string_view end) {
  base::Time s, e;
  if (!parseUTC(start, s) || !parseUTC(end, e)) return {};
  auto span = e.Sub(s);
  if (span <= base::Duration::zero()) return "0m";
  int64_t mins = std::chrono::duration_cast<std::chrono::minutes>(span).count();
  int64_t h = mins / 60, m = mins % 60;
  char buf[64];
  if (h != 0 && m != 0) {
    std::snprintf(buf, sizeof buf, "%lldh %lldm", static_cast<long long>(h), static_cast<long long>(m));
  } else if (h != 0) {
    std::snprintf(buf, sizeof buf, "%lldh", static_cast<long long>(h));
  } else {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(m));
  }
  return buf;
}

std::string renderFile(const URLResolver* resolve, const BlockView& block) {
  std::string path = targetText(block, "path");
  if (path.empty()) path = block.File;
  std::string name = targetText(block, "name");
  if (name.empty()) name = baseName(path);
  std::string alt(base::TrimSpace(block.Alt));
  std::string caption(base::TrimSpace(block.Caption));
  std::string credit(base::TrimSpace(block.Credit));

  std::string out;
  if (!path.empty() && files::IsImage(path)) {
    const std::string& shown_alt = !alt.empty() ? alt : (!caption.empty() ? caption : name);
    out += "<figure class=\"zar-at-file\"><img src=\"" + EscapeHTML(mediaURL(path, resolve)) + "\" alt=\"" +
           EscapeHTML(shown_alt) + "\">";
    if (!caption.empty() || !credit.empty()) {
      out += "<figcaption>" + EscapeHTML(caption);
      if (!caption.empty() && !credit.empty()) out += ' ';
      out += EscapeHTML(credit) + "</figcaption>";
    }
    out += "</figure>";
    return out;
  }
  const std::string& label = !caption.empty() ? caption : (!name.empty() ? name : path);
  std::string href = base::TrimSpace(path).empty() ? std::string("#") : filesPage(path);
  out += "<a class=\"zar-at-file-link\" href=\"" + EscapeHTML(href) + "\">" + EscapeHTML(label);
  if (!credit.empty()) out += " <span>" + EscapeHTML(credit) + "</span>";
  out += "</a>";
  return out;
}

std::string RenderBodyWith(const Type* t, const URLResolver* resolve, const DocView& view) {
  if (t != nullptr && !t->BodyField.empty() && !t->HasBlocks()) return renderMarkdown(view.Body);
  std::string out;
  for (const BlockView& b : view.Blocks) {
    if (b.Type == "file") {
      out += renderFile(resolve, b);
    } else if (b.Type == "text") {
      out += "<div class=\"zar-at-md\">" + renderMarkdown(b.Text) + "</div>";
    } else {
      out += "<p class=\"zar-at-unknown\">" + EscapeHTML("Unknown block type " + b.Type) + "</p>";
    }
  }
  return out;
}

std::vector<Slot> intervalSlots(const std::vector<Interval>& intervals) {
  std::vector<Slot> out;
  out.reserve(intervals.size());
  for (const Interval& iv : intervals) {
    Slot s;
    s.Kids["start"] = TextSlot(iv.Start);
    s.Kids["end"] = TextSlot(iv.End);
    s.Kids["duration"] = TextSlot(intervalDuration(iv.Start, iv.End));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Slot> fileRefSlots(const std::string& root, std::string_view doc_path, const std::vector<FileRef>& refs,
                               const URLResolver* resolve) {
  std::vector<Slot> out;
  out.reserve(refs.size());
  for (const FileRef& ref : refs) {
    std::string resolved = files::ResolveArticleFile(root, doc_path, ref.File).value_or(ref.File);
    Slot s;
    s.Kids["file"] = TextSlot(ref.File);
    s.Kids["caption"] = TextSlot(ref.Caption);
    s.Kids["alt"] = TextSlot(ref.Alt);
    s.Kids["credit"] = TextSlot(ref.Credit);
    s.Kids["href"] = TextSlot(filesPage(resolved));
    BlockView b;
    b.File = resolved;
    b.Alt = ref.Alt;
    b.Caption = ref.Caption;
    b.Credit = ref.Credit;
    s.Kids["embed"] = HTMLSlot(renderFile(resolve, b));
    if (!resolved.empty() && files::IsImage(resolved)) {
      s.Kids["url"] = TextSlot(mediaURL(resolved, resolve));
      s.Kids["thumb"] = TextSlot(thumbURL(resolved));
      s.Kids["image"] = TextSlot("1");
    }
    out.push_back(std::move(s));
  }
  return out;
}

Slot ModelWith(const std::string& root, std::string_view path, const Type* t, const URLResolver* resolve,
               const Doc& doc, const DocView& view) {
  Slot m;
  m.Kids["title"] = TextSlot(doc.Title);
  m.Kids["excerpt"] = TextSlot(excerpt(doc, t, kExcerptRunes));
  m.Kids["href"] = TextSlot(filesPage(path));
  m.Kids["body"] = HTMLSlot(RenderBodyWith(t, resolve, view));
  if (t != nullptr) {
    for (const FieldDef& f : t->Fields) {
      if (f.Key == "title" || f.Key == "body") continue;
      auto it = doc.Fields.find(f.Key);
      static const FieldVal kEmpty;
      const FieldVal& v = it == doc.Fields.end() ? kEmpty : it->second;
      if (f.Kind == "string-list") {
        m.Kids[f.Key] = ListSlot(v.List);
      } else if (f.Kind == "intervals") {
        Slot list;
        list.List = intervalSlots(v.Intervals);
        m.Kids[f.Key] = std::move(list);
        IntervalRange r = IntervalBounds(v.Intervals);
        if (r.Found) {
          m.Kids["start"] = TextSlot(r.Start);
          m.Kids["end"] = TextSlot(r.End);
        }
      } else if (f.Kind == "file-list") {
        Slot list;
        list.List = fileRefSlots(root, path, v.Files, resolve);
        m.Kids[f.Key] = std::move(list);
      } else if (f.Kind == "geometry") {
        if (!v.Geometry.Empty()) {
          m.Kids["geom_type"] = TextSlot(v.Geometry.Type);
          m.Kids["lon"] = TextSlot(formatCoord(v.Geometry.CentroidLon));
          m.Kids["lat"] = TextSlot(formatCoord(v.Geometry.CentroidLat));
        }
      } else {
        m.Kids[f.Key] = TextSlot(v.Text);
      }
    }
  }
  std::string cover = Cover(root, path, doc);
  if (!cover.empty()) {
    Slot c;
    c.Kids["path"] = TextSlot(cover);
    c.Kids["url"] = TextSlot(mediaURL(cover, resolve));
    c.Kids["thumb"] = TextSlot(thumbURL(cover));
    m.Kids["cover"] = std::move(c);
  }
  return m;
}

}  // namespace zar::doctypes
